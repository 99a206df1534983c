#pragma once
// What the machine says about metrics: the administrator's switch, and the OS version
// that events carry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ovek_system/managed_preference.hpp"
#include "ovek_system/os_release.hpp"

namespace tarnveil_desktop_lib::metrics::managed {

// True only when the administrator's policy file (root-owned; see ovek_system::
// managed_preference) sets "MetricsDisabled" of "com.velmora.tarnveil" to true.
bool managed_disabled(const std::filesystem::path& policy_file =
                          ovek_system::managed_preference::default_policy_file());

// The major version of a version text: trimmed, the part before the first ".", when it is
// non-empty and all ASCII digits. Bytes that are not UTF-8 are replaced first.
std::optional<std::string> major_version(std::string_view version_text);

// The OS major version from VERSION_ID of the os-release file.
std::optional<std::string> os_major_version(const std::filesystem::path& os_release =
                                                ovek_system::os_release::kDefaultPath);

}  // namespace tarnveil_desktop_lib::metrics::managed
