/*
 * Converts between bytes and hex text, one digit at a time when reading.
 */
#include "bytes.hpp"

namespace virtual_card {

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between bytes: "4A" stores 4, then pushes 4 * 16 + 10 =
  // 74.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a byte split by a separator
      continue;
    }
    int d = digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // A digit is left without its partner. Empty text passes and gives no bytes.
  if (high >= 0) return std::nullopt;
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace virtual_card
