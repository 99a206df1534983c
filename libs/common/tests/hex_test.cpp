/*
 * Checks writing bytes as hexadecimal text and reading single digits back. The writers run over
 * one table, so their outputs for the same bytes stay comparable.
 */
#include "ovek/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovek/bytes.hpp"

namespace {

TEST(Hex, WritesTwoDigitsAByteInEitherCaseWithAndWithoutSpaces) {
  struct Case {
    ovek::Bytes bytes;
    const char* plain;
    const char* spaced;
    const char* lower;
  };
  const Case cases[] = {
      {{}, "", "", ""},
      {{0x00}, "00", "00", "00"},
      {{0x0A, 0xF0}, "0AF0", "0A F0", "0af0"},
      {{0x00, 0xAB, 0xCD, 0x7F, 0xFF}, "00ABCD7FFF", "00 AB CD 7F FF", "00abcd7fff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovek::hex::upper(c.bytes), c.plain);
    EXPECT_EQ(ovek::hex::upper_spaced(c.bytes), c.spaced);
    EXPECT_EQ(ovek::hex::lower(c.bytes), c.lower);
  }
}

TEST(Hex, AppendByteFillsCharAndByteContainers) {
  std::string text = "#";
  ovek::hex::append_byte(text, 0x2F);
  EXPECT_EQ(text, "#2F");
  ovek::Bytes bytes;
  ovek::hex::append_byte(bytes, 0xE9);
  // One input byte becomes two character codes, 0x45 and 0x39, not the raw value 0xE9.
  EXPECT_EQ(bytes, (ovek::Bytes{'E', '9'}));
}

TEST(Hex, DigitValueReadsBothCasesAndRefusesTheRest) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(ovek::hex::digit_value(digits[i]), values[i]);
  // The explicit length 10 keeps the final NUL in the string. '/', ':', '@', '`', 'g' and 'G' sit
  // right beside the accepted ranges, so an off-by-one bound shows up here.
  for (char c : std::string("gG/:@`xX \0", 10)) EXPECT_EQ(ovek::hex::digit_value(c), -1) << int(c);
}

}  // namespace
