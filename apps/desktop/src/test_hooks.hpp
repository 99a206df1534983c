#pragma once
// Test builds only: suites that drive the real program answer its file dialogs and stand in
// for its system tools through the environment.
//   TARNVEIL_TEST_DIALOGS       a folder: "plan" holds one answer per dialog, taken from the
//                               top ("path <absolute path>" or "cancel"; none left answers as
//                               cancel); "log" gets one JSON line per request
//   TARNVEIL_TEST_OPEN_TOOL     the program that opens a file or folder
//   TARNVEIL_TEST_REVEAL_TOOL   the program asked to show a file in the file manager

#ifdef TARNVEIL_TEST_BUILD

#include <memory>

#include "shell/dialogs.hpp"
#include "signing.hpp"

namespace tarnveil_desktop_lib::test_hooks {

// The planned dialogs, or null when TARNVEIL_TEST_DIALOGS is not set.
std::shared_ptr<shell::FileDialogs> planned_dialogs();
// Replaces the tool paths that the environment names.
void apply_tools(signing::Services& services);

}  // namespace tarnveil_desktop_lib::test_hooks

#endif
