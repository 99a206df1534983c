#pragma once
// Checks that several fuzz targets make.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace fuzz {

// A broken property: stop where a fuzzer sees it.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One of the PDF engine's DER reader's messages.
inline bool der_reader_error(std::string_view e) {
  constexpr std::string_view texts[] = {
      "high tag numbers are not supported", "unexpected end of data",
      "indefinite lengths are not allowed in DER", "invalid length", "unexpected tag",
      "trailing data"};
  return std::find(std::begin(texts), std::end(texts), e) != std::end(texts);
}

// What every appearance content stream must be, whatever text went into it: 7-bit bytes, and
// string operands that are balanced and closed on the line they open.
inline bool seven_bit_with_closed_strings(std::span<const std::uint8_t> stream) {
  bool in_string = false, escaped = false;
  for (std::uint8_t b : stream) {
    if (b >= 0x80 || (b < 0x20 && b != '\n')) return false;
    if (!in_string) {
      if (b == '(') in_string = true;
      if (b == ')') return false;
    } else if (escaped) {
      escaped = false;
    } else if (b == '\\') {
      escaped = true;
    } else if (b == '(' || b == '\n') {
      return false;  // an unescaped "(" or a line end inside a string
    } else if (b == ')') {
      in_string = false;
    }
  }
  return !in_string;
}

}  // namespace fuzz
