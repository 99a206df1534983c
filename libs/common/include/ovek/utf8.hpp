#pragma once
// UTF-8 decoding shared by the card library and the signing engine. Ill-formed input is
// never an error here: each maximal ill-formed subpart becomes one U+FFFD (the Unicode
// standard's recommended practice, the same as Python's "replace").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovek::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Bytes seen as text, without a copy.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decodes the code point at `i` and advances `i` past it (at least one byte); none for an
// ill-formed subpart, which `i` then skips.
constexpr std::optional<char32_t> next_checked(std::string_view s, std::size_t& i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = at(i++);
  if (b < 0x80) return b;
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < need; ++k) {
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (i >= s.size() || at(i) < min || at(i) > max) return std::nullopt;  // i stays on it
    cp = (cp << 6) | (at(i++) & 0x3F);
  }
  return cp;
}

constexpr char32_t next(std::string_view s, std::size_t& i) noexcept {
  return next_checked(s, i).value_or(kReplacement);
}

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

// Appends the UTF-8 sequence of `cp` to any container of chars, as it stands (no check).
template <class Out>
void encode(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends one code point; surrogates and values above U+10FFFF become U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  encode(out, cp);
}

// Valid UTF-8 text: well-formed sequences copied, ill-formed subparts replaced.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append(out, next(s, i));
  return out;
}

// UTF-8 from UTF-16 big-endian in whole two-byte units (a final odd byte is dropped);
// unpaired surrogates become U+FFFD.
inline std::string from_utf16be(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char32_t {
    return (static_cast<char32_t>(static_cast<std::uint8_t>(bytes[2 * k])) << 8) |
           static_cast<std::uint8_t>(bytes[2 * k + 1]);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    append(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

constexpr bool valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (!next_checked(s, i)) return false;
  }
  return true;
}

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trimming of white space; bytes that do not decode are never trimmed.
constexpr std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    std::size_t i = 0;
    const auto cp = next_checked(text, i);
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(i);
  }
  return text;
}

constexpr std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t i = start;
    const auto cp = next_checked(text, i);
    if (!cp || i != text.size() || !is_white_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

constexpr std::string_view trim(std::string_view text) noexcept {
  return trim_end(trim_start(text));
}

}  // namespace ovek::utf8
