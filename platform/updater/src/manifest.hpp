#pragma once
// The feed's "latest.json", read strictly: exactly the known members, each of its type,
// no duplicate keys.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "minisign.hpp"
#include "semver.hpp"

namespace ovek_updater::detail {

struct PlatformEntry {
  std::string url;
  Signature signature;
};

struct Manifest {
  std::string version_text;
  Version version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text);

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"
bool is_rfc3339(std::string_view text);

// An absolute https address with a host.
bool is_https_url(const std::string& url);

}  // namespace ovek_updater::detail
