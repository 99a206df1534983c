#pragma once
// Usage metrics of the desktop program.

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::metrics {

// Reads the metrics settings and manages the metrics state.
void init(shell::App& app);
// Records the launch and sends what is due.
void on_launch(shell::App& app);

}  // namespace tarnveil_desktop_lib::metrics
