#pragma once
// Usage metrics of the desktop program.

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::metrics {

struct Options;

// Reads the metrics settings and manages the metrics state.
void init(shell::App& app);
// The same with other options (a test's analytics endpoint, say); the version and the
// spawner are the program's own.
void init(shell::App& app, Options options);
// Records the launch and sends what is due.
void on_launch(shell::App& app);

}  // namespace tarnveil_desktop_lib::metrics
