#pragma once
// A small DER writer for building certificates, file lists and messages field by field.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "ovek/bytes.hpp"

namespace testkit::der {

using ovek::Bytes;
using ovek::ByteView;

// The definite length of `n` content octets: short form below 128, else 81..84 and the octets.
inline void append_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t octets[sizeof(std::size_t)];
  std::size_t count = 0;
  for (std::size_t v = n; v != 0; v >>= 8) octets[count++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(octets[--count]);
}

// Tag, length, content.
inline Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  append_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace testkit::der
