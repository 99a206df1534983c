#pragma once
// The operating system's own description of its release, from the os-release file.

#include <filesystem>
#include <optional>
#include <string>

namespace ovek_system::os_release {

inline constexpr const char* kDefaultPath = "/etc/os-release";

// The value of VERSION_ID in the os-release file at `path` (quotes and shell escapes
// removed; the last assignment wins), or none when the file cannot be read or has none.
std::optional<std::string> version_id(const std::filesystem::path& path = kDefaultPath);

}  // namespace ovek_system::os_release
