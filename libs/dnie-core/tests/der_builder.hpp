#pragma once
// A tiny DER writer for building certificates field by field in the tests.

#include <initializer_list>
#include <string_view>

#include "dnie_core/types.hpp"

namespace dnie_core::test {

inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, join(parts)); }
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, join(parts)); }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace dnie_core::test
