#pragma once
// Test builds only: suites that drive the real program answer its file dialogs through the
// environment.
//   TARNVEIL_TEST_DIALOGS       a folder: "plan" holds one answer per dialog, taken from the
//                               top ("path <absolute path>" or "cancel"; none left answers as
//                               cancel); "log" gets one JSON line per request

#ifdef TARNVEIL_TEST_BUILD

#include <memory>

#include "shell/dialogs.hpp"

namespace tarnveil_desktop_lib::test_hooks {

// The planned dialogs, or null when TARNVEIL_TEST_DIALOGS is not set.
std::shared_ptr<shell::FileDialogs> planned_dialogs();

}  // namespace tarnveil_desktop_lib::test_hooks

#endif
