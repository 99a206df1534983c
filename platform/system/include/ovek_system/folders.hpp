#pragma once
// The user's folders, found from the user database rather than the environment, so a
// program whose HOME was changed (a sandbox, a test runner) still meets the others in the
// same place.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovek_system::folders {

// The product's identifier: its data folder and the outbox are named after it.
inline constexpr const char* kAppIdentifier = "com.velmora.tarnveil";

// The home folder of the process's real user (getpwuid(getuid())), or none when the
// user database has no entry or the entry has no home folder.
std::optional<std::filesystem::path> home_folder();

// "Application Support" on this platform: ".local/share" under the real home.
std::optional<std::filesystem::path> application_support_folder();

// The application's data folder, named after `identifier` inside Application Support.
std::optional<std::filesystem::path> app_data_folder(const std::string& identifier = kAppIdentifier);

// The folder where the token extension leaves its authentication records and the
// desktop program collects them: "metrics-outbox" in the application's data folder.
std::optional<std::filesystem::path> metrics_outbox_folder();

// Tests only: replaces the user-database look-up (nullptr restores it). The function
// returns the home folder, or none for a user without one.
using HomeLookup = std::function<std::optional<std::filesystem::path>()>;
void set_home_lookup_for_testing(HomeLookup lookup);

}  // namespace ovek_system::folders
