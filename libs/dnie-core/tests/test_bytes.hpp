/*
 * Converts between hex text and bytes so that tests can write card commands readably. Malformed
 * text throws, which makes a typing error fail the test at once.
 */
#pragma once
// Hex helpers for the tests.

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dnie_core/types.hpp"
#include "ovek/hex.hpp"

namespace dnie_core::test {

// Bytes from hex text; spaces are ignored.
inline Bytes h(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex in test");
    // hi holds the first digit of a pair, or -1 between pairs. For "A4" it becomes 10, then 10 <<
    // 4 | 4 gives 0xA4.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex in test");
  return out;
}

inline std::string hex(ByteView b) { return ovek::hex::upper(b); }

}  // namespace dnie_core::test
