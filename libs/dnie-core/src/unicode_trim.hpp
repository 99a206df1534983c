#pragma once
// Trimming of Unicode white space (the White_Space property) from UTF-8 text. Bytes that do
// not decode are never trimmed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dnie_core::detail {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The code point that starts `text`, when it is well-formed UTF-8.
constexpr std::optional<Decoded> decode_first(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t c = 0;
  if (b0 < 0x80) return Decoded{b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3F);
  }
  constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return Decoded{c, length};
}

constexpr std::string_view trim_start(std::string_view text) noexcept {
  while (const auto d = decode_first(text)) {
    if (!is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

constexpr std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = decode_first(text.substr(start));
    if (!d || start + d->length != text.size() || !is_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

constexpr std::string_view trim(std::string_view text) noexcept {
  return trim_end(trim_start(text));
}

}  // namespace dnie_core::detail
