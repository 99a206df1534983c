#include <gtest/gtest.h>

#include <string>

#include "pades/pdf.hpp"

namespace {

using pades::pdf::decode_text;

std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s.push_back(static_cast<char>(v));
  return s;
}

TEST(PdfDecodeText, Utf16AndLatin1) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {b({0xFE, 0xFF, 0x00, 0x41}), "A"},
      {b({0x41, 0xE9}), "A\xC3\xA9"},
      {b({0xFE, 0xFF}), ""},
      {"", ""},
      {b({0xFE}), "\xC3\xBE"},                                     // too short for a mark
      {b({0xFF, 0xFE, 0x41, 0x00}), "\xC3\xBF\xC3\xBE" "A" + b({0})},  // little-endian mark: Latin-1
      {b({0xFE, 0xFF, 0xD8, 0x00}), "\xEF\xBF\xBD"},               // lone high surrogate
      {b({0xFE, 0xFF, 0xDC, 0x00, 0x00, 0x42}), "\xEF\xBF\xBD" "B"},  // lone low surrogate
      {b({0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x42}), "\xEF\xBF\xBD" "B"},  // high then not low
      {b({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80"},  // U+1F600
      {b({0xFE, 0xFF, 0x20, 0xAC, 0x41}), "\xE2\x82\xAC"},          // final odd byte dropped
      {b({0xFE, 0xFF, 0x00, 0x53, 0x00, 0x31}), "S1"},
      {b({0x80, 0x9F, 0x18, 0x1F}), "\xC2\x80\xC2\x9F\x18\x1F"},    // no PDFDocEncoding
      {b({0x00, 0xFF}), b({0x00}) + "\xC3\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes), c.text);
}

// What we write as a text string reads back as the same text.
TEST(PdfDecodeText, ReadsBackTextStrings) {
  for (std::string text : {"", "Signature1", "Firmado por Jos\xC3\xA9", "\xE2\x82\xAC 5",
                           "\xF0\x9F\x98\x80!"}) {
    const std::string hex = pades::pdf::text_string(text);
    std::string bytes;
    for (std::size_t i = 1; i + 2 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(decode_text(bytes), text);
  }
}

}  // namespace
