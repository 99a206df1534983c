// PDF text strings: UTF-16BE with byte order mark on the way out, UTF-16BE or Latin-1 on the way in.
#include "ovek/utf8.hpp"
#include "pades/pdf.hpp"

namespace pades::pdf {

std::string text_string(std::string_view text) {
  std::string utf16 = "\xFE\xFF";
  auto unit = [&](char32_t u) {
    utf16.push_back(static_cast<char>(u >> 8));
    utf16.push_back(static_cast<char>(u & 0xFF));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = ovek::utf8::next(text, i);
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
    return ovek::utf8::from_utf16be(bytes.substr(2));
  }
  for (char c : bytes) ovek::utf8::append(out, static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace pades::pdf
