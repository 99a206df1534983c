#pragma once
// Settings an administrator imposes on every user of the machine. They live in one JSON
// policy file that only root may write, one object per application identifier:
//   {"com.velmora.tarnveil": {"MetricsDisabled": true}}
// A file that is not a regular file owned by root, or that group or others may write, is
// ignored as a whole: anyone could have put it there.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ovek_system::managed_preference {

// The policy file this build reads (a build setting, /etc/ovek/policy.json by default).
std::filesystem::path default_policy_file();

// The boolean `key` of the application `domain`: none when the policy file is missing,
// ignored or unreadable, when it has no such value, or when the value is not a JSON boolean.
std::optional<bool> app_boolean_value(std::string_view domain, std::string_view key,
                                      const std::filesystem::path& policy_file = default_policy_file());

}  // namespace ovek_system::managed_preference
