// Semantic versions of the package.
#include <cstdint>

#include "shell/context.hpp"

namespace shell {

// The build text is cut off first, so a dash inside it is never taken for the start of a
// pre-release. "1.10.3-rc.1+b5" gives build "b5", then pre "rc.1", then 1, 10 and 3.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto num = text.substr(0, end);
    if (num.empty() || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : num) {
      // The bound is tested before multiplying, so n * 10 + 9 cannot wrap round.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = n;
    text = i < 2 ? text.substr(end + 1) : std::string_view{};
  }
  return v;
}

}  // namespace shell
