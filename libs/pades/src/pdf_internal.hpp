#pragma once
// Helpers shared by the pdf sources.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "pades/pdf.hpp"
#include "pades/types.hpp"

namespace pades::pdf::detail {

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// write_xref_table, refusing an offset of 10^10 or more (a table entry has ten digits for it)
// with Unsupported "the document is too large" before anything is written.
Result<void> write_xref_table_checked(Bytes& buffer, std::vector<OffsetEntry> entries,
                                      std::uint32_t size, std::uint64_t previous,
                                      std::string_view trailer_entries);

struct PageWalk {
  ReadResult<std::vector<Reference>> pages;
  std::size_t from_bytes = 0;  // nodes read from their own bytes rather than built by qpdf
};
// The walk of Document::pages() over `pdf` loaded as load_borrowed loads it (and failing as it
// does); with `from_bytes` false every node is built by qpdf. For tests: the two must agree.
Result<PageWalk> walk_page_tree(ByteView pdf, bool from_bytes);

struct PageByCount {
  std::optional<Reference> page;
  std::size_t nodes_read = 0;  // page-tree objects read on the way, each kid counted
};
// Document::page_by_count over `pdf` loaded as load_borrowed loads it, with the number of
// objects it read. For tests.
Result<PageByCount> find_page_by_count(ByteView pdf, std::uint32_t number);

}  // namespace pades::pdf::detail
