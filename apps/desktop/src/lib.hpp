#pragma once
// The desktop program's start-up.

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace tarnveil_desktop_lib {

// Builds the shell and runs it; returns when the event loop ends.
void run();

// Shows `window` three seconds from now unless it is visible by then; returns at once.
void show_window_fallback(shell::Window window);

inline constexpr const char* kLogTarget = "tarnveil_desktop_lib";

#ifdef TARNVEIL_TEST_BUILD
// Test builds: let WebKit's WebDriver drive the program and turn on the inspector.
void allow_automation();
#endif

}  // namespace tarnveil_desktop_lib
