#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovek_updater::detail {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by precedence
};

std::optional<Version> parse_version(std::string_view text);

// Precedence; build metadata does not count.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ovek_updater::detail
