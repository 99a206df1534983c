/*
 * Turns the texts of a visible signature into the PDF content stream that draws its box. lines()
 * builds one labelled text per field; stream() hands such texts to layout(), which calls wrap() at
 * shrinking font sizes until the result fits the height. stream() then writes each wrapped line
 * through escape_text() and its measures through num(). Nothing is kept between calls, so equal
 * input gives equal bytes.
 */
#include "pades/appearance.hpp"

#include <charconv>
#include <cmath>

#include "appearance_text.hpp"
#include "ovek/utf8.hpp"

namespace pades::appearance {

namespace {

constexpr float kStartSize = 12.0f;
// Halves are exact in binary floating point, so the size goes from 12 to exactly 4 in at most 17
// tries.
constexpr float kSizeStep = 0.5f;
constexpr float kSmallestSize = 4.0f;
constexpr float kLeadingFactor = 1.2f;
constexpr float kMargin = 2.0f;

std::string line(std::string_view label, std::string_view value) {
  std::string s;
  s.reserve(label.size() + 2 + value.size());
  s.append(label).append(": ").append(value);
  return s;
}

}  // namespace

std::vector<std::string> lines(const AppearanceLabels& labels, std::string_view name,
                               const time::UtcTime& time,
                               const std::optional<std::string>& reason,
                               const std::optional<std::string>& location) {
  std::vector<std::string> out;
  out.push_back(line(labels.signed_by, name));
  out.push_back(line(labels.date, time.box_text()));
  // An optional that holds an empty text still gives its line; only an unset one is skipped.
  if (reason) out.push_back(line(labels.reason, *reason));
  if (location) out.push_back(line(labels.location, *location));
  return out;
}

std::vector<std::string> wrap(std::string_view text, float max_width, float font_size) {
  // Widths are summed as integers, so growing a line costs nothing to re-measure.
  const auto fits = [&](std::uint64_t units) {
    return font_size * static_cast<float>(units) / 1000.0f <= max_width;
  };
  const std::u32string chars = ovek::utf8::decode(text);
  const std::uint64_t space = detail::char_width(U' ');

  std::vector<std::string> out;
  std::string current;
  std::uint64_t current_units = 0;
  const auto finish = [&] {
    out.push_back(std::move(current));
    current.clear();
    current_units = 0;
  };

  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == U' ') {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::uint64_t word_units = 0;
    while (end < chars.size() && chars[end] != U' ') word_units += detail::char_width(chars[end++]);

    const std::uint64_t candidate =
        current.empty() ? word_units : current_units + space + word_units;
    if (fits(candidate)) {
      if (!current.empty()) current.push_back(' ');
      for (std::size_t j = i; j < end; ++j) ovek::utf8::append(current, chars[j]);
      current_units = candidate;
    } else {
      if (!current.empty()) finish();
      for (std::size_t j = i; j < end; ++j) {
        const std::uint64_t w = detail::char_width(chars[j]);
        // The check for an empty line lets every line take at least one character, even one wider
        // than the box, so no empty lines pile up.
        if (!current.empty() && !fits(current_units + w)) finish();
        ovek::utf8::append(current, chars[j]);
        current_units += w;
      }
    }
    i = end;
  }
  // Empty or all-space text gives one empty line, never an empty list.
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

Layout layout(std::span<const std::string> lines, float width, float height) {
  // fmax, not std::max: a NaN side gives the floor value instead of NaN.
  const float max_width = std::fmax(width - 2 * kMargin, 1.0f);
  const float available = std::fmax(height - 2 * kMargin, 0.0f);

  Layout out;
  float size = kStartSize;
  for (;;) {
    out.lines.clear();
    for (const auto& l : lines) {
      for (auto& piece : wrap(l, max_width, size)) out.lines.push_back(std::move(piece));
    }
    // Four unwrapped lines in a box 60 high have 56 available: size 12 needs 57.6, size 11.5 needs
    // 55.2 and is taken.
    if (size <= kSmallestSize ||
        size * static_cast<float>(out.lines.size()) * kLeadingFactor <= available) {
      break;
    }
    size -= kSizeStep;
  }
  out.font_size = size;
  out.leading = size * kLeadingFactor;

  // Lines below the box are dropped, but one line is always kept.
  const float fit = std::floor(available / out.leading);
  std::size_t keep = out.lines.size();
  // The cast runs only when fit is below the line count, so a huge or infinite height never
  // reaches it. A height of 20 at size 4 gives 16 / 4.8, so 3 lines stay.
  if (fit < static_cast<float>(keep)) keep = fit > 1.0f ? static_cast<std::size_t>(fit) : 1;
  if (keep < out.lines.size()) out.lines.resize(keep);
  return out;
}

Bytes stream(std::span<const std::string> lines, float width, float height) {
  const Layout l = layout(lines, width, height);
  std::string s;
  s.reserve(128 + l.lines.size() * 64);
  s += "q\n0 0 0 RG 0.5 w 0.25 0.25 ";
  // The 0.5 wide stroke is centred on its path, so an inset of 0.25 puts its outer edge exactly on
  // the box.
  s += num(width - 0.5f) + ' ' + num(height - 0.5f) + " re S\n0 0 ";
  s += num(width) + ' ' + num(height) + " re W n\nBT\n/F1 ";
  s += num(l.font_size) + " Tf\n";
  s += num(l.leading) + " TL\n";
  // This sets the first baseline, 46.5 for height 60 and size 11.5; each T* then moves down by the
  // leading.
  s += num(kMargin) + ' ' + num(height - kMargin - l.font_size) + " Td\n";
  for (const auto& text : l.lines) {
    s += '(';
    s += detail::escape_text(text);
    s += ") Tj T*\n";
  }
  s += "ET\nQ\n";
  return Bytes(s.begin(), s.end());
}

std::string num(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars is exact and rounds ties to even; unlike printf it ignores the locale,
  // which a GUI process may have set to one with a decimal comma.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                               std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  while (s.back() == '0') s.pop_back();
  // Two decimals guarantee a point, which stops the zero trimming: 100.00 becomes 100, not 1, and
  // 11.50 becomes 11.5.
  if (s.back() == '.') s.pop_back();
  return s;
}

namespace detail {

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : ovek::utf8::decode(text)) {
    const bool latin1 = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF);
    const auto b = static_cast<unsigned char>(latin1 ? c : U'?');
    if (b == '(' || b == ')' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b >= 0x80) {
      // Always three octal digits, so a digit that follows in the text is not read as part of the
      // escape: 0xE9 becomes \351.
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace detail

}  // namespace pades::appearance
