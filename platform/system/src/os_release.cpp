#include "ovek_system/os_release.hpp"

#include <fstream>
#include <string_view>

namespace ovek_system::os_release {
namespace {

// A value as a shell would read it: unquoted, or in double quotes with \ escaping
// " \ $ and `, or in single quotes taken literally. Anything after the value is ignored.
std::string unquote(std::string_view v) {
  std::string out;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const char quote = v.front();
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == quote) break;
      if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[i + 1];
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out.push_back(n);
          ++i;
          continue;
        }
      }
      out.push_back(c);
    }
    return out;
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::optional<std::string> version_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  std::size_t total = 0;
  while (std::getline(in, line)) {
    total += line.size() + 1;
    if (total > 64 * 1024) break;  // no real os-release is near this size
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos || l.substr(0, eq) != "VERSION_ID") continue;
    found = unquote(l.substr(eq + 1));
  }
  return found;
}

}  // namespace ovek_system::os_release
