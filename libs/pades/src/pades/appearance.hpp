#pragma once
// The visible signature: its text lines, word wrap, font-size fit and content stream.
// Texts are UTF-8; a byte sequence that is not UTF-8 counts as U+FFFD.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pades/appearance_labels.hpp"
#include "pades/time.hpp"
#include "pades/types.hpp"

namespace pades::appearance {

// "label: value" for the signer, the date and, when given, the reason and the location.
std::vector<std::string> lines(const AppearanceLabels& labels, std::string_view name,
                               const time::UtcTime& time,
                               const std::optional<std::string>& reason,
                               const std::optional<std::string>& location);

// Greedy wrap of one line at spaces, breaking between characters a word wider than
// max_width. Always at least one line (empty for an empty or all-space text).
std::vector<std::string> wrap(std::string_view text, float max_width, float font_size);

// The font size chosen for a box and the wrapped lines that fit in it (at least one).
struct Layout {
  float font_size = 0;
  float leading = 0;
  std::vector<std::string> lines;
};
Layout layout(std::span<const std::string> lines, float width, float height);

// Content stream of the appearance form for a box of width x height, drawn with
// Helvetica (WinAnsiEncoding) as /F1. Uncompressed.
Bytes stream(std::span<const std::string> lines, float width, float height);

// A number for PDF content: at most two decimals, no trailing zeros or point.
std::string num(float value);

}  // namespace pades::appearance
