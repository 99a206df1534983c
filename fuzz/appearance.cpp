// The appearance draws names and reasons from certificates and callers: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "pades/appearance.hpp"

namespace {

std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ap = pades::appearance;
  if (size < 12) return 0;
  float w, h;
  std::int32_t when;
  std::memcpy(&w, data, 4);
  std::memcpy(&h, data + 4, 4);
  std::memcpy(&when, data + 8, 4);
  const std::string_view rest(reinterpret_cast<const char*>(data + 12), size - 12);

  // Wrapping neither loses nor invents characters (for UTF-8 input; other bytes become U+FFFD).
  const auto wrapped = ap::wrap(rest, w, 12);
  if (wrapped.empty()) __builtin_trap();
  std::string joined;
  for (const auto& l : wrapped) {
    if (!l.empty() && (l.front() == ' ' || l.back() == ' ')) __builtin_trap();
    joined += l;
  }
  const auto whole = ap::wrap(rest, 1e30f, 12);
  if (whole.size() != 1 || without_spaces(whole[0]) != without_spaces(joined)) __builtin_trap();

  const auto nl = rest.find('\n');
  const std::string name(rest.substr(0, nl));
  const std::optional<std::string> reason =
      nl == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(nl + 1));
  const auto lines = ap::lines({}, name, pades::time::UtcTime::from_unix(when), reason, "x");
  const auto stream = ap::stream(lines, w, h);

  // Every byte is 7-bit and every string operand is closed where its line ends.
  if (!fuzz::seven_bit_with_closed_strings(stream)) __builtin_trap();
  return 0;
}
