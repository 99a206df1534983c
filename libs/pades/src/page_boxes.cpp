// Media boxes: the page's own or one inherited through the page tree.
#include "pades/page_boxes.hpp"

#include <algorithm>
#include <cmath>

#include "pades/pdf.hpp"

namespace pades {

// Gives one normalised rectangle per page, in page-tree order. The overload for bytes loads a
// document and passes it to the overload for a Document, which asks media_box for each page. That
// climbs the /Parent links to the nearest MediaBox, and rect_from_box turns its four numbers into
// a corner and an extent. The first failure ends the whole call, so a caller never gets a partial
// list.
Result<std::vector<Rect>> page_boxes(ByteView pdf) {
  // The document lives only as long as this call: it reads the caller's bytes, copying nothing.
  auto document = pdf::load_borrowed(pdf);
  if (!document) return std::unexpected(document.error());
  return pdf::page_boxes(*document);
}

}  // namespace pades

namespace pades::pdf {

Result<std::vector<Rect>> page_boxes(const Document& document) {
  auto pages = document.pages();
  if (!pages) return std::unexpected(invalid(std::move(pages).error()));
  // A successful result therefore holds at least one box, and boxes[i] belongs to page i + 1.
  if (pages->empty()) return std::unexpected(Error::Pdf("the document has no pages"));
  std::vector<Rect> boxes;
  boxes.reserve(pages->size());
  for (const auto& page : *pages) {
    auto box = media_box(document, page.number, page.generation);
    if (!box) return std::unexpected(box.error());
    boxes.push_back(*box);
  }
  return boxes;
}

Result<Rect> media_box(const Document& document, std::uint32_t number, std::uint16_t generation) {
  // The page itself and at most 63 ancestors; a /Parent cycle ends here too.
  int steps_left = 64;
  Reference current{number, generation};
  for (;;) {
    auto box = document.lookup(current.number, current.generation, "MediaBox");
    if (!box) return std::unexpected(invalid(std::move(box).error()));
    // The nearest box wins. One that is present but null or not an array is an error, not a reason
    // to climb further.
    if (*box) {
      auto value = document.resolve(**box);
      if (!value) return std::unexpected(invalid(std::move(value).error()));
      if (const Array* items = value->get_if<Array>()) return rect_from_box(document, *items);
      return std::unexpected(invalid(ReaderError::type_mismatch("Array", value->kind())));
    }
    auto parent = document.lookup(current.number, current.generation, "Parent");
    if (!parent) return std::unexpected(invalid(std::move(parent).error()));
    // A missing /Parent and one that is not an indirect reference both end the climb.
    const Reference* up = *parent ? (*parent)->get_if<Reference>() : nullptr;
    if (!up) return std::unexpected(Error::Pdf("a page has no MediaBox"));
    if (--steps_left == 0) return std::unexpected(Error::Pdf("the page tree is too deep"));
    current = *up;
  }
}

Result<Rect> rect_from_box(const Document& document, std::span<const Object> items) {
  if (items.size() != 4) return std::unexpected(Error::Pdf("a MediaBox must have four numbers"));
  float v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto item = document.resolve(items[i]);
    if (!item) return std::unexpected(invalid(std::move(item).error()));
    if (const auto* n = item->get_if<std::int64_t>())
      v[i] = static_cast<float>(*n);
    else if (const auto* f = item->get_if<float>())
      v[i] = *f;
    else
      return std::unexpected(invalid(ReaderError::type_mismatch("Integer or Real", item->kind())));
  }
  // The corners may come in either order: [612 792 0 0] gives x 0, y 0, width 612 and height 792.
  const float x = std::min(v[0], v[2]);
  const float y = std::min(v[1], v[3]);
  const float width = std::max(v[0], v[2]) - x;
  const float height = std::max(v[1], v[3]) - y;
  // The extent is checked too: corners far apart can overflow it to infinity.
  const bool finite = std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) &&
                      std::isfinite(v[3]) && std::isfinite(width) && std::isfinite(height);
  // The four inputs are tested themselves because std::min and std::max can pass over a NaN. [0 0
  // 0 792] fails here with width 0.
  if (!finite || !(width > 0) || !(height > 0))
    return std::unexpected(Error::Pdf("a MediaBox is empty"));
  return Rect{x, y, width, height};
}

}  // namespace pades::pdf
