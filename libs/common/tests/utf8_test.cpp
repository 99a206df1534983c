/*
 * Checks UTF-8 decoding, validation, trimming and conversion from big-endian UTF-16. Malformed
 * input is never an error in the conversions: it turns into U+FFFD, written EF BF BD. Validation
 * reports it as false, and trimming leaves it in place.
 */
#include <gtest/gtest.h>

#include "ovek/utf8.hpp"

namespace {

// Expected results follow Python's bytes.decode("utf-8", "replace").
TEST(Utf8, LossyReplacesMaximalIllFormedSubparts) {
  // E2 82 could still begin a valid character, so it gives one U+FFFD. In E0 80 AF the 80 cannot
  // follow E0, so each of the three bytes gives its own. Literals split as in "\xFF" "b" stop the
  // hex escape from swallowing the b.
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
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE9z", "a\xEF\xBF\xBDz"},                             // a lone Latin-1 byte
  };
  for (const auto& c : cases) EXPECT_EQ(ovek::utf8::lossy(c.in), c.out) << c.in;
}

TEST(Utf8, DecodeAndValidity) {
  EXPECT_EQ(ovek::utf8::decode("a\xC3\xB1\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xF1, 0x1F600}));
  // A properly encoded U+FFFD is valid input, so finding one in lossy output does not prove that
  // the source was malformed.
  struct Case {
    const char* bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xEF\xBF\xBD ok \xC3\xB1", true},
      {"\xE2\x82\xAC", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},               // cut short
      {"\xC3\x28", false},           // bad continuation
      {"\x80", false},               // lone continuation
      {"\xC0\xAF", false},           // overlong
      {"\xE0\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ovek::utf8::valid(c.bytes), c.ok) << c.bytes;
  std::string out;
  // A surrogate and a value above U+10FFFF have no UTF-8 form, so each is appended as U+FFFD.
  ovek::utf8::append(out, 0xD800);
  ovek::utf8::append(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimWhiteSpace) {
  // Trimming works on whole characters: the lone A0 at the end is not U+00A0, which is C2 A0 in
  // UTF-8, and the broken bytes shield the spaces inside them.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" caf\u00e9 ", "caf\u00e9"},
      {"\xe3\x80 x \xa0", "\xe3\x80 x \xa0"},  // broken sequences are kept
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ovek::utf8::trim(c.in), c.out) << c.in;
}

TEST(Utf8, FromUtf16be) {
  // The length is explicit because the data holds zero bytes. D83D DE00 is a surrogate pair:
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(ovek::utf8::from_utf16be(std::string_view("\x00\x41\x00\xF1\xD8\x3D\xDE\x00", 8)),
            "A\xC3\xB1\xF0\x9F\x98\x80");
  EXPECT_EQ(ovek::utf8::from_utf16be(std::string_view("\xD8\x3D\x00\x41\x00", 5)),
            "\xEF\xBF\xBD" "A");  // lone high surrogate; odd final byte dropped
  // A low surrogate with no high one before it is replaced too.
  EXPECT_EQ(ovek::utf8::from_utf16be(std::string_view("\xDE\x00", 2)), "\xEF\xBF\xBD");
}

}  // namespace
