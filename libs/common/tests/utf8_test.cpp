#include <gtest/gtest.h>

#include "ovek/utf8.hpp"

namespace {

// Expected results follow Python's bytes.decode("utf-8", "replace").
TEST(Utf8, LossyReplacesMaximalIllFormedSubparts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                   // cut two-byte sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},                               // cut three-byte: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong lead
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong three-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ovek::utf8::lossy(c.in), c.out) << c.in;
}

TEST(Utf8, DecodeAndValidity) {
  EXPECT_EQ(ovek::utf8::decode("a\xC3\xB1\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xF1, 0x1F600}));
  EXPECT_TRUE(ovek::utf8::valid("\xEF\xBF\xBD ok \xC3\xB1"));
  EXPECT_FALSE(ovek::utf8::valid("\xC3"));
  EXPECT_FALSE(ovek::utf8::valid("\xED\xA0\x80"));
  std::string out;
  ovek::utf8::append(out, 0xD800);
  ovek::utf8::append(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
