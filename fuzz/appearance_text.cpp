// The appearance's text path end to end: labels, name, reason and location from the fuzzer,
// through lines, layout and the content stream. The stream must stay 7-bit with balanced,
// closed string operands, and the layout may drop lines below the box but never add text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "ovek/utf8.hpp"
#include "pades/appearance.hpp"

namespace {

// Splits the input at NUL bytes into up to n texts.
std::vector<std::string> texts(std::string_view rest, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    const auto at = rest.find('\0');
    if (at == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  out.emplace_back(rest);
  out.resize(n);
  return out;
}

std::size_t visible(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : ovek::utf8::decode(s))
    if (c != U' ') ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ap = pades::appearance;
  if (size < 10) return 0;
  float w, h;
  std::memcpy(&w, data, 4);
  std::memcpy(&h, data + 4, 4);
  const std::uint8_t flags = data[8];
  const std::int32_t when = static_cast<std::int32_t>(data[9]) * 86400 * 97;
  const auto t = texts(std::string_view(reinterpret_cast<const char*>(data + 10), size - 10), 7);

  ap::AppearanceLabels labels{t[0], t[1], t[2], t[3]};
  const std::optional<std::string> reason = (flags & 1) ? std::optional(t[5]) : std::nullopt;
  const std::optional<std::string> location = (flags & 2) ? std::optional(t[6]) : std::nullopt;
  const auto lines = ap::lines(labels, t[4], pades::time::UtcTime::from_unix(when), reason, location);
  if (lines.size() != 2u + (reason ? 1 : 0) + (location ? 1 : 0)) __builtin_trap();

  if (std::isfinite(w) && std::isfinite(h) && w > 1 && h > 1 && w < 1e5f && h < 1e5f) {
    const auto layout = ap::layout(lines, w, h);
    if (layout.lines.empty() || !(layout.font_size > 0) || !std::isfinite(layout.leading))
      __builtin_trap();
    std::size_t before = 0, after = 0;
    for (const auto& l : lines) before += visible(l);
    for (const auto& l : layout.lines) after += visible(l);
    if (after > before) __builtin_trap();  // lines below the box may go, nothing is added
  }

  const auto stream = ap::stream(lines, w, h);
  if (!fuzz::seven_bit_with_closed_strings(stream)) __builtin_trap();
  return 0;
}
