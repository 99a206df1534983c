/*
 * Starts the desktop program: run fills a builder with plugins, shared state, the setup hook and
 * the command dispatcher, then builds the context and gives both to the shell. Options set by
 * allow_automation reach the shell only through g_options, which run reads once, so that call must
 * come first. A context or shell failure ends the process with status 101.
 */
#include "lib.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app_menu.hpp"
#include "card_settings.hpp"
#include "registry.hpp"
#include "context.hpp"
#include "dnie_core/mock.hpp"
#include "metrics/mod.hpp"
#include "shell/dialogs.hpp"
#include "shell/log.hpp"
#include "state.hpp"
#include "test_hooks.hpp"
#include "token_extension.hpp"

namespace tarnveil_desktop_lib {

namespace {
shell::RunOptions g_options;
}

#ifdef TARNVEIL_TEST_BUILD
void allow_automation() {
  g_options.automation = true;
  g_options.inspector = true;
}
#endif

void show_window_fallback(shell::Window window) {
  try {
    // The detached thread outlives this call, so it owns the window by move.
    std::thread([window = std::move(window)] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto visible = window.is_visible();
      // Only a successful "visible" answer stops here; when the query itself fails, the window is
      // shown anyway.
      if (visible && *visible) return;
      if (auto shown = window.show(); !shown)
        shell::log::warn(kLogTarget, "could not show the main window: " + shown.error());
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

namespace {
std::expected<void, std::string> setup(shell::App& app) {
  metrics::init(app);
  // Needs the state that init manages in the line before; without it on_launch finds nothing and
  // records nothing.
  metrics::on_launch(app);
  card_settings::report_problems();
  token_extension::register_in_background();
#ifdef TARNVEIL_TEST_BUILD
  if (auto planned = test_hooks::planned_dialogs()) app.set_dialogs(std::move(planned));
#endif
  if (auto main = app.get_window("main")) show_window_fallback(*main);
  return {};
}
}  // namespace

void run() {
  auto builder = shell::Builder::default_builder();
  builder.plugin(shell::dialog_plugin());
  builder.plugin(updater_plugin());
  builder.on_menu_event([](shell::App& app, std::string_view id) {
    app_menu::on_menu_event(app, id);
  });
  builder.manage(std::make_shared<CardHandle>(
      std::make_unique<dnie_core::mock::MockCard>(dnie_core::mock::MockCard::create())));
  builder.manage(std::make_shared<PendingUpdate>());
  builder.manage(std::make_shared<LastSignedPdf>());
  builder.setup(setup);
  builder.invoke_handler(commands::dispatch);
  builder.options(g_options);

  shell::Context ctx = context::build_on_thread(context::generated_context);
  if (auto ran = std::move(builder).run(std::move(ctx)); !ran) {
    // Ends as a failed start-up context does: one line, status 101, nothing dumped.
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
    // _Exit does not flush stdio, so all output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

}  // namespace tarnveil_desktop_lib
