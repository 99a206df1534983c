#pragma once
// Minimal ASN.1 DER: writers that wrap finished child encodings, and two flat
// readers that split bytes into elements without copying.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "pades/types.hpp"

namespace pades::der {

// One element found by a reader. All three views point into the caller's
// input, which must outlive the element.
struct Tlv {
  std::uint8_t tag = 0;  // identifier octet as encoded
  ByteView content;      // content octets
  ByteView encoded;      // identifier, length and content
};

// A reader failure: one of a fixed set of static texts.
using ReadError = std::string_view;

// tag, minimal DER length, content.
Bytes tlv(std::uint8_t tag, ByteView content);

// OBJECT IDENTIFIER from its arcs; at least two arcs (aborts otherwise).
Bytes oid(std::span<const std::uint64_t> arcs);
Bytes oid(std::initializer_list<std::uint64_t> arcs);

// Appends the base-128 form of value (high bit set on all but the last octet).
void push_base128(Bytes& out, std::uint64_t value);

// SET (0x31) of complete encodings, sorted into DER order.
Bytes set_of(std::span<const ByteView> elements);
Bytes set_of(std::initializer_list<ByteView> elements);

// INTEGER (0x02) of a non-negative big-endian magnitude; leading zeros are
// dropped and a 0x00 is added when the top bit would make it negative.
Bytes unsigned_integer(ByteView magnitude);

// The single element with the given tag that makes up the whole of data.
std::expected<Tlv, ReadError> read_exact(ByteView data, std::uint8_t tag);

// The consecutive elements of data, in order (empty data gives none).
std::expected<std::vector<Tlv>, ReadError> children(ByteView data);

}  // namespace pades::der
