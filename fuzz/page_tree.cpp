// The page list reads plainly written page-tree nodes from their bytes instead of having qpdf
// build them: on any file the loader accepts it must be the list, or the error, that qpdf's own
// objects give.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../libs/pades/src/pdf_internal.hpp"
#include "pades/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pades::ByteView pdf(data, size);
  auto read = pades::pdf::detail::walk_page_tree(pdf, true);
  auto built = pades::pdf::detail::walk_page_tree(pdf, false);
  if (read.has_value() != built.has_value()) __builtin_trap();
  if (!read) return 0;
  if (read->pages != built->pages) {
    std::fprintf(stderr, "page_tree: %s / %s\n",
                 read->pages ? "a list" : read->pages.error().message().c_str(),
                 built->pages ? "a list" : built->pages.error().message().c_str());
    __builtin_trap();
  }
  return 0;
}
