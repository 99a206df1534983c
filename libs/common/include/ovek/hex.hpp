#pragma once
// Hexadecimal digits, upper case, as the card's texts, traces and PDF strings write them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovek::hex {

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerDigits[] = "0123456789abcdef";

// The two digits of one byte, appended to any container of chars or bytes.
template <class Out>
void append_byte(Out& out, std::uint8_t b) {
  out.push_back(static_cast<typename Out::value_type>(kUpperDigits[b >> 4]));
  out.push_back(static_cast<typename Out::value_type>(kUpperDigits[b & 0x0F]));
}

// "00ABCD7F": two digits a byte, nothing between them.
inline std::string upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_byte(out, b);
  return out;
}

// "00abcd7f": as upper(), in lower case (identifiers and settings files written that way).
inline std::string lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kLowerDigits[b >> 4]);
    out.push_back(kLowerDigits[b & 0x0F]);
  }
  return out;
}

// "00 AB CD": bytes separated by one space.
inline std::string upper_spaced(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    append_byte(out, bytes[i]);
  }
  return out;
}

// The value of one digit of either case, or -1.
constexpr int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ovek::hex
