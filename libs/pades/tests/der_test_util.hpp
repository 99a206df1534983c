/*
 * Turns readable hex into bytes, bytes back into spaced upper-case hex, and several pieces into
 * one buffer; hex reads back whatever to_hex prints.
 */
#pragma once
// Hex literals for DER test vectors: "30 0B 06 09" (spaces ignored).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pades/types.hpp"

namespace pades_test {

inline pades::Bytes hex(std::string_view text) {
  pades::Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n') continue;
    else throw std::invalid_argument("bad hex digit");
    // The first digit of a pair waits in high, where -1 means none: for "0B" 0 is held, then 0 <<
    // 4 | 11 gives 0x0B. A space does not end a pair, so "0 B" reads the same.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(pades::ByteView bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline pades::Bytes cat(std::initializer_list<pades::ByteView> parts) {
  pades::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pades_test
