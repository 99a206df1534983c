// page_boxes reads any file the user picks: whatever qpdf and our own checks make of it, the
// result is either an error or boxes that can be drawn.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pades/page_boxes.hpp"
#include "pades/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pades::ByteView pdf(data, size);
  auto boxes = pades::page_boxes(pdf);
  if (boxes) {
    for (const auto& r : *boxes) {
      if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
          !std::isfinite(r.height) || !(r.width > 0) || !(r.height > 0))
        __builtin_trap();
    }
  } else if (boxes.error().message().empty()) {
    __builtin_trap();
  }
  // The objects a signature would rewrite go through the serialiser.
  if (auto doc = pades::pdf::load(pdf)) {
    if (auto pages = doc->pages()) {
      for (const auto& p : *pages) {
        if (auto d = doc->dictionary(p.number, p.generation)) {
          pades::Bytes out;
          (void)pades::pdf::write_dictionary(out, *d);
        }
      }
    }
  }
  return 0;
}
