// PDF text strings: UTF-16BE with byte order mark on the way out, UTF-16BE or Latin-1 on the way in.
#include "pades/pdf.hpp"

namespace pades::pdf {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void put_utf8(std::string& out, char32_t cp) {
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

// Decodes one UTF-8 sequence at `i`; malformed input yields U+FFFD and consumes one byte.
char32_t next_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

std::string text_string(std::string_view text) {
  std::string utf16 = "\xFE\xFF";
  auto unit = [&](char32_t u) {
    utf16.push_back(static_cast<char>(u >> 8));
    utf16.push_back(static_cast<char>(u & 0xFF));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_utf8(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return hex_string(utf16);
}

std::string decode_text(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0xFE &&
      static_cast<std::uint8_t>(bytes[1]) == 0xFF) {
    auto unit_at = [&](std::size_t k) -> char32_t {
      return (static_cast<char32_t>(static_cast<std::uint8_t>(bytes[k])) << 8) |
             static_cast<std::uint8_t>(bytes[k + 1]);
    };
    const std::size_t end = bytes.size() - (bytes.size() - 2) % 2;  // a final odd byte is dropped
    for (std::size_t k = 2; k < end; k += 2) {
      const char32_t u = unit_at(k);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 2 < end) {
          const char32_t low = unit_at(k + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            k += 2;
            continue;
          }
        }
        put_utf8(out, kReplacement);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        put_utf8(out, kReplacement);
      } else {
        put_utf8(out, u);
      }
    }
    return out;
  }
  for (char c : bytes) put_utf8(out, static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace pades::pdf
