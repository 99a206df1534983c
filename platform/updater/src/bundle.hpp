#pragma once
// The version an install tree declares: "CFBundleShortVersionString" of its
// "Contents/Info.plist" (an XML property list).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovek_updater::detail {

inline constexpr std::size_t kMaxInfoPlistBytes = 64 * 1024;

// The string under "CFBundleShortVersionString" in the top-level dictionary of an XML
// property list. Refused: no such key or the key twice, a value that is not a string, a
// document type with an internal subset, an unknown entity, and anything but white space
// around the one plist element.
std::expected<std::string, std::string> short_version_of_plist(std::string_view text);

// Reads `tree`/Contents/Info.plist through no link (a regular file of at most
// kMaxInfoPlistBytes) and returns its short version string.
std::expected<std::string, std::string> declared_version(const std::filesystem::path& tree);

}  // namespace ovek_updater::detail
