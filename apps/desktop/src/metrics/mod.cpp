#include "metrics/mod.hpp"

#include "tarnveil_metrics/metrics.hpp"

namespace tarnveil_desktop_lib::metrics {

void init(shell::App& app) { init(app, Options{}); }

void init(shell::App& app, Options options) {
  options.app_version = app.context().package.version;
  // Uploads wait on the network: detached on the blocking pool, never on a thread of the
  // asynchronous runtime.
  options.spawn = [&app](std::function<void()> job) { app.runtime().spawn_blocking_detached(std::move(job)); };
  app.manage(init(std::move(options)));
}

void on_launch(shell::App& app) {
  if (auto state = app.state<MetricsState>()) on_launch(*state);
}

}  // namespace tarnveil_desktop_lib::metrics
