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

// The number and generation of the "n g obj" header at `offset` (leading whitespace allowed).
std::optional<std::pair<std::uint64_t, std::uint64_t>> object_header(std::string_view file,
                                                                     std::uint64_t offset);

// The trailer dictionary of the classic table that starts at `offset`.
std::optional<Shape> table_trailer_shape(std::string_view file, std::uint64_t offset);

// What the page-tree walk needs of one object: its /Type, whether it has /Kids, and their items;
// and for finding one page by the node counts, its /Count.
struct TreeNode {
  enum class Type : std::uint8_t { Absent, Page, Pages, Other };  // Other: any other direct value
  struct Kid {
    bool reference = false;
    std::uint32_t number = 0;  // a reference: 1 to 2^31 - 1
    std::uint16_t generation = 0;
    Object::Kind kind = Object::Kind::Null;  // a direct item
  };
  Type type = Type::Absent;
  bool has_kids = false;  // a /Kids array
  std::vector<Kid> kids;
  std::optional<std::int64_t> count;  // a direct integer /Count
};

// A strict reading of the object at `offset`, for objects the walk can take from the file's bytes
// without asking the object-model reader to build them: nullopt unless the object is a
// dictionary in plain syntax, whose /Type is absent or direct and whose /Kids is absent or a
// direct array. Plain: printable tokens between spaces, tabs, line ends and form feeds; names
// without # escapes; integers of up to 18 digits and reals in point notation; true, false, null
// and "n g R" with n > 0 as the only words; hex strings of digits; no comments, no repeated key,
// nesting under 32 levels. With `in_file`, an "n g obj" header comes first and the dictionary must
// be followed by "endobj" (not by "stream"). Anything else is left to the reader.
std::optional<TreeNode> tree_node(std::string_view data, std::size_t offset, bool in_file);

// Whether one object of any kind in the plain syntax of tree_node starts at `offset`.
bool plain_object(std::string_view data, std::size_t offset);

// The pairs (object number, offset) of an object stream's first `count` header entries, read as
// the object-model reader does (from the start of the decoded data), when every one is two plain
// unsigned integers; nullopt otherwise.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> strict_object_stream_header(
    std::string_view data, std::uint64_t count);

// The pairs (object number, offset from /First) at the start of an object stream's decoded data,
// up to `first`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> object_stream_header(std::string_view data,
                                                                          std::size_t first);

}  // namespace pades::pdf::syntax
