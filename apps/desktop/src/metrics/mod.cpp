#include "metrics/mod.hpp"

namespace tarnveil_desktop_lib::metrics {

// The metrics service lands with its own module; start-up already calls it here.
void init(shell::App&) {}
void on_launch(shell::App&) {}

}  // namespace tarnveil_desktop_lib::metrics
