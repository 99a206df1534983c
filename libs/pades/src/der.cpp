/*
 * Writes and reads DER elements. On the writing side oid, set_of and unsigned_integer all end in
 * tlv, which puts tag and length before content already built, so nested structures grow from the
 * innermost element outwards. On the reading side read_exact and children share read_one, and the
 * elements they return are views into the input, which must outlive them.
 */
#include "pades/der.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pades::der {

namespace {

constexpr ReadError kHighTag = "high tag numbers are not supported";
constexpr ReadError kEnd = "unexpected end of data";
constexpr ReadError kIndefinite = "indefinite lengths are not allowed in DER";
constexpr ReadError kLength = "invalid length";
constexpr ReadError kTag = "unexpected tag";
constexpr ReadError kTrailing = "trailing data";

// Reads the element at the start of a non-empty input.
std::expected<Tlv, ReadError> read_one(ByteView data) {
  const std::uint8_t tag = data[0];
  // Five low bits all set mean that the tag number continues in further octets, which a one-byte
  // tag cannot hold.
  if ((tag & 0x1F) == 0x1F) return std::unexpected(kHighTag);
  if (data.size() < 2) return std::unexpected(kEnd);

  std::size_t header = 2;
  std::uint64_t length = data[1];
  if (length >= 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0) return std::unexpected(kIndefinite);
    // Four octets keep the length within 32 bits, and the second test keeps the loop below inside
    // the input. For 30 82 01 00, count is 2, length 256 and header 4.
    if (count > 4 || count > data.size() - 2) return std::unexpected(kLength);
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  if (data.size() - header < length) return std::unexpected(kEnd);

  const auto n = static_cast<std::size_t>(length);
  return Tlv{tag, data.subspan(header, n), data.first(header + n)};
}

}  // namespace

Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::uint64_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    // DER wants the shortest length form: 300 is 0x012C, so octets is 2 and the output is 82 01
    // 2C.
    int octets = 0;
    for (std::uint64_t v = len; v != 0; v >>= 8) ++octets;
    out.push_back(static_cast<std::uint8_t>(0x80 + octets));
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void push_base128(Bytes& out, std::uint64_t value) {
  // Starts at one so that zero still yields an octet. 840 splits into the groups 6 and 72 and is
  // written 86 48; the high bit marks every octet but the last.
  int groups = 1;
  for (std::uint64_t v = value >> 7; v != 0; v >>= 7) ++groups;
  for (int i = groups - 1; i >= 0; --i) {
    auto octet = static_cast<std::uint8_t>((value >> (7 * i)) & 0x7F);
    if (i != 0) octet |= 0x80;
    out.push_back(octet);
  }
}

Bytes oid(std::span<const std::uint64_t> arcs) {
  if (arcs.size() < 2) {
    std::fputs("pades::der::oid needs at least two arcs\n", stderr);
    std::abort();
  }
  Bytes content;
  // The first two arcs share one number: 1.2 becomes 42 (2A) and 2.16 becomes 96 (60).
  push_base128(content, 40 * arcs[0] + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) push_base128(content, arcs[i]);
  return tlv(0x06, content);
}

Bytes oid(std::initializer_list<std::uint64_t> arcs) {
  return oid(std::span<const std::uint64_t>(arcs.begin(), arcs.size()));
}

Bytes set_of(std::span<const ByteView> elements) {
  // DER orders set elements by their encodings, so the caller's order does not reach the output.
  // The sort moves views, not bytes, and duplicates are kept.
  std::vector<ByteView> sorted(elements.begin(), elements.end());
  // Elements that compare equal are the same bytes, so a plain sort gives the same output.
  std::sort(sorted.begin(), sorted.end(), [](ByteView a, ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  Bytes content;
  for (const auto& e : sorted) content.insert(content.end(), e.begin(), e.end());
  return tlv(0x31, content);
}

Bytes set_of(std::initializer_list<ByteView> elements) {
  return set_of(std::span<const ByteView>(elements.begin(), elements.size()));
}

Bytes unsigned_integer(ByteView magnitude) {
  std::size_t first = 0;
  while (first < magnitude.size() && magnitude[first] == 0) ++first;
  Bytes content;
  // The extra 00 keeps a magnitude with its top bit set from reading as negative: 80 becomes 02 02
  // 00 80. Empty or all-zero input becomes 02 01 00.
  if (first == magnitude.size() || magnitude[first] >= 0x80) content.push_back(0x00);
  content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(first),
                 magnitude.end());
  return tlv(0x02, content);
}

std::expected<Tlv, ReadError> read_exact(ByteView data, std::uint8_t tag) {
  if (data.empty()) return std::unexpected(kEnd);
  auto element = read_one(data);
  if (!element) return element;
  if (element->tag != tag) return std::unexpected(kTag);
  if (element->encoded.size() != data.size()) return std::unexpected(kTrailing);
  return element;
}

std::expected<std::vector<Tlv>, ReadError> children(ByteView data) {
  std::vector<Tlv> out;
  while (!data.empty()) {
    auto element = read_one(data);
    if (!element) return std::unexpected(element.error());
    // An element takes at least two bytes, so the input shrinks on each pass and the loop ends.
    data = data.subspan(element->encoded.size());
    out.push_back(*element);
  }
  return out;
}

}  // namespace pades::der
