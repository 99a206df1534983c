#pragma once
// Character-level helpers of the appearance: UTF-8, Helvetica widths, string escaping.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pades::appearance::detail {

// Advance widths (1/1000 of the font size) of Helvetica's WinAnsiEncoding glyphs for
// U+0020..U+007E, from Adobe's base-14 metrics (Helvetica.afm, version 003.001; groff
// carries the same numbers in font/devps/HR). Codes 39, 96 and 126 are quotesingle,
// grave and asciitilde as in WinAnsi, not the quoteright/quoteleft/tilde of older
// encodings.
inline constexpr std::array<std::uint16_t, 95> kHelveticaWidths = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  //  !"#$%&'()*+,-./
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // 0123456789:;<=>?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @ABCDEFGHIJKLMNO
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // PQRSTUVWXYZ[\]^_
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // `abcdefghijklmno
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // pqrstuvwxyz{|}~
};

// Everything outside printable ASCII, Latin-1 letters included, is measured as this.
inline constexpr std::uint16_t kOtherWidth = 778;

inline std::uint16_t char_width(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) ? kHelveticaWidths[c - 0x20] : kOtherWidth;
}

// The bytes between "(" and ")" of a PDF string for a line drawn with WinAnsiEncoding:
// Latin-1 as its byte, anything else as "?", delimiters escaped, high bytes in octal.
std::string escape_text(std::string_view text);

}  // namespace pades::appearance::detail
