#pragma once
// The media box of every page of a PDF, for the desktop to show pages and check signature boxes.

#include <vector>

#include "pades/error.hpp"
#include "pades/types.hpp"

namespace pades {

// One rectangle per page, in page order; `pdf` is the whole file.
Result<std::vector<Rect>> page_boxes(ByteView pdf);

}  // namespace pades
