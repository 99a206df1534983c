#pragma once
// A small scanner of PDF syntax for what the object-model reader does not tell: the order of
// dictionary keys in the file, how strings were written, where the last cross-reference section
// starts and what it is, and whether cross-reference entries point at their objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pades/pdf.hpp"

namespace pades::pdf::syntax {

// The outline of one parsed object: dictionary keys in file order, array items, string forms.
struct Shape {
  enum class Kind : std::uint8_t { Other, Name, LiteralString, HexString, Array, Dictionary };
  struct Key;

  Kind kind = Kind::Other;
  std::string name;          // Kind::Name: the decoded name
  std::vector<Key> keys;     // Kind::Dictionary, in file order, each key once
  std::vector<Shape> items;  // Kind::Array
};

struct Shape::Key {
  std::string name;
  Shape value;
};

// The object at `offset`; with `header`, the object follows an "n g obj" header there.
std::optional<Shape> object_shape(std::string_view data, std::size_t offset, bool header);

// The number after the last "startxref" of the file.
std::optional<std::uint64_t> find_startxref(std::string_view file);

// What starts exactly at `offset`: the keyword "xref", or the header of a /Type /XRef stream.
std::optional<XrefKind> section_at(std::string_view file, std::uint64_t offset);

// Whether "number generation obj" starts at `offset` (leading whitespace allowed).
bool object_header_at(std::string_view file, std::uint64_t offset, std::uint64_t number,
                      std::uint64_t generation);

// The trailer dictionary of the classic table that starts at `offset`.
std::optional<Shape> table_trailer_shape(std::string_view file, std::uint64_t offset);

// The pairs (object number, offset from /First) at the start of an object stream's decoded data,
// up to `first`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> object_stream_header(std::string_view data,
                                                                          std::size_t first);

}  // namespace pades::pdf::syntax
