#pragma once
// The card library's settings file, as the program reports on it: a file that cannot be read
// or parsed leaves every card unsupported, and the log then says why.

namespace tarnveil_desktop_lib::card_settings {

inline constexpr const char* kLogTarget = "tarnveil_desktop_lib::card_settings";

// Logs each problem of the settings file at warning level, once per process (later calls
// do nothing).
void report_problems();

}  // namespace tarnveil_desktop_lib::card_settings
