/*
 * Holds what the metrics calls share: members fixed at construction, which need no lock, and two
 * separately locked parts, the consent store and the key of the last failed signing.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "ovek/guarded.hpp"
#include "tarnveil_metrics/metrics.hpp"

namespace tarnveil_desktop_lib::metrics {

class MetricsState {
 public:
  MetricsState(events::Context context, Endpoint endpoint, SpawnDetached spawn, store::MetricsStore store)
      : context(std::move(context)), endpoint(std::move(endpoint)), spawn(std::move(spawn)),
        store(std::move(store)) {}

  const events::Context context;
  const Endpoint endpoint;
  const SpawnDetached spawn;

  ovek::Guarded<store::MetricsStore> store;

  // Released before the store's lock is taken; the two aren't held together.
  std::mutex attempt_lock;
  std::optional<std::string> last_failed_key;  // guarded by attempt_lock
};

}  // namespace tarnveil_desktop_lib::metrics
