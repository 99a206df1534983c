/*
 * Compares the serialiser's output with literal bytes, from single objects up to whole
 * cross-reference sections. Objects pass through write_object into a byte buffer; begin_object
 * notes where each indirect object starts, and the resulting offset list goes to the table or
 * stream writer, which sorts it and groups consecutive numbers. The writers append to the buffer
 * they are given, so its length beforehand decides the offsets and the startxref value expected
 * here. Failures matter as much as output: some calls leave a partial object behind, others must
 * leave the buffer untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "pades/pdf.hpp"
#include "pdf_internal.hpp"

namespace {

using namespace pades::pdf;
using pades::Bytes;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// A failed write is reported but does not stop the test; the text written so far is still
// returned. r.error() is read just on failure, since gtest does not evaluate the streamed part of
// a passing expectation.
std::string written(const Object& o) {
  Bytes b;
  auto r = write_object(b, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return text(b);
}

Array ints(std::initializer_list<std::int64_t> v) {
  Array a;
  for (auto i : v) a.push_back(Object::integer(i));
  return a;
}

// Strings come out as upper-case hex whatever the second argument of Object::string is, so no
// escaping of parentheses or line ends is needed. The string with a null byte is built with an
// explicit length of 3, because a plain literal would end at its first byte.
TEST(PdfWriteObject, EveryKind) {
  struct Case {
    Object object;
    const char* text;
  } cases[] = {
      {Object{}, "null"},
      {Object::boolean(true), "true"},
      {Object::boolean(false), "false"},
      {Object::integer(0), "0"},
      {Object::integer(-5), "-5"},
      {Object::integer(1234567), "1234567"},
      {Object::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Object::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Object::name("Type"), "/Type"},
      {Object::string("Hello"), "<48656C6C6F>"},
      {Object::string("Hello", true), "<48656C6C6F>"},
      {Object::string(""), "<>"},
      {Object::string(std::string("\x00\xFF\n", 3)), "<00FF0A>"},
      {Object::array({}), "[]"},
      {Object::array(ints({1, 2, 3})), "[1 2 3]"},
      {Object::array({Object::array(ints({1})), Object::array({}), Object::name("N")}),
       "[[1] [] /N]"},
      {Object::reference(12, 0), "12 0 R"},
      {Object::reference(4294967295u, 65535), "4294967295 65535 R"},
      {Object::dictionary({}), "<<>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.object), c.text);
}

// The expected digits are the fewest that still identify the float: a third becomes 0.33333334.
// PDF numbers have no exponent form, so 1e30 is padded with zeros and 1e-7 is spelt out. NaN and
// the infinities have no PDF notation and are written as 0, while negative zero keeps its sign.
TEST(PdfWriteObject, RealsAreShortestPositional) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {595.28f, "595.28"},
      {100.0f, "100"},
      {12.0f, "12"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {-1.5f, "-1.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f / 3.0f, "0.33333334"},
      {123456.789f, "123456.79"},
      {16777216.0f, "16777216"},
      {1e30f, "1000000000000000000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(),
       "0.000000000000000000000000000000000000000000001"},
      {nan, "0"},
      {inf, "0"},
      {-inf, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(Object::real(c.value)), c.text) << c.value;
}

// Every float we write reads back as itself, and never with an exponent.
TEST(PdfWriteObject, RealsRoundTrip) {
  // Random bit patterns, unlike random values, spread over the whole exponent range and reach
  // subnormals too. The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t raw = bits(rng);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    // An exponent of all ones means infinity or NaN, which are written as 0 and cannot round-trip.
    // That is one pattern in 256, about 78 of 20000, so the lower limit of 19000 below leaves
    // ample room.
    if (!std::isfinite(f)) continue;
    const std::string s = written(Object::real(f));
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    const float back = std::strtof(s.c_str(), nullptr);
    std::uint32_t back_raw;
    std::memcpy(&back_raw, &back, sizeof back);
    // The bits are compared rather than the values, because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(back_raw, raw) << s;
    ++checked;
  }
  EXPECT_GT(checked, 19000);
}

// Bytes outside '!' to '~', the PDF delimiters and '#' itself become '#' and two upper-case hex
// digits, so a space turns into #20. UTF-8 is escaped byte by byte: the two bytes of an accented e
// give #C3#A9. An empty name is a lone slash.
TEST(PdfWriteName, Escapes) {
  struct Case {
    std::string name;
    const char* text;
  } cases[] = {
      {"Catalog", "/Catalog"},
      {"A B", "/A#20B"},
      {"Caf\xC3\xA9", "/Caf#C3#A9"},
      {"!\"~", "/!\"~"},
      {"#%()/<>[]{}", "/#23#25#28#29#2F#3C#3E#5B#5D#7B#7D"},
      {std::string("\x00\x1F\x7F\x80\xFF", 5), "/#00#1F#7F#80#FF"},
      {"a\tb\nc", "/a#09b#0Ac"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    Bytes b;
    write_name(b, c.name);
    EXPECT_EQ(text(b), c.text);
    EXPECT_EQ(written(Object::name(c.name)), c.text);
  }
}

// In a dictionary a space follows each value, the last one included, so there is one before the
// closing brackets. Arrays put spaces between elements only, and empty containers hold none.
TEST(PdfWriteDictionary, OrderSpacingAndNesting) {
  EXPECT_EQ(written(Object::dictionary(
                {{"Type", Object::name("Catalog")}, {"Pages", Object::reference(2, 0)}})),
            "<</Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(written(Object::dictionary({{"A", Object::dictionary({{"B", Object::integer(1)}})},
                                        {"C", Object::array(ints({1, 2, 3}))}})),
            "<</A <</B 1 >> /C [1 2 3] >>");
  EXPECT_EQ(written(Object::array({Object::dictionary({}), Object::dictionary({})})),
            "[<<>> <<>>]");

  // File order is kept; replacing keeps the place, a new key goes last.
  Dictionary d{{"Z", Object::integer(1)}, {"A", Object::integer(2)}, {"M", Object::integer(3)}};
  d.set("A", Object::name("X"));
  d.set("B", Object::boolean(false));
  Bytes b;
  ASSERT_TRUE(write_dictionary(b, d));
  EXPECT_EQ(text(b), "<</Z 1 /A /X /M 3 /B false >>");
  ASSERT_NE(d.find("M"), nullptr);
  EXPECT_EQ(*d.find("M"), Object::integer(3));
  EXPECT_EQ(d.find("Q"), nullptr);
}

// A stream may exist only as an indirect object, so the writer refuses it as a value. It notices
// while writing and does not take back what went before: the array leaves "[1 2 " in the buffer. A
// caller that goes on using the buffer has to cut it back itself.
TEST(PdfWriteObject, DirectStreamsAreRefused) {
  const Object stream = Object::Value{Stream{Dictionary{{"Length", Object::integer(0)}}, {}}};
  struct Case {
    Object object;
    const char* left_in_buffer;
  } cases[] = {
      {stream, ""},
      {Object::array({Object::integer(1), Object::integer(2), stream, Object::integer(3)}),
       "[1 2 "},
      {Object::dictionary({{"A", Object::integer(1)}, {"S", stream}, {"B", Object::integer(2)}}),
       "<</A 1 /S "},
      {Object::array({Object::dictionary({{"K", Object::array({stream})}})}), "[<</K ["},
  };
  for (const auto& c : cases) {
    Bytes b;
    auto r = write_object(b, c.object);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pades::Error::Unsupported("direct stream object"));
    EXPECT_EQ(r.error().message(), "unsupported PDF: direct stream object");
    EXPECT_EQ(text(b), c.left_in_buffer);
  }
}

TEST(PdfHex, UpperCaseDigits) {
  EXPECT_EQ(hex_upper(pades::ByteView{}), "");
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string h = hex_upper(all);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(h.substr(0, 8), "00010203");
  // Byte v has its digits at index 2 * v, so 0xA9, which is 169, is found at 338. The last eight
  // bytes start at 2 * 248 = 496.
  EXPECT_EQ(h.substr(2 * 0xA9, 2), "A9");
  EXPECT_EQ(h.substr(496), "F8F9FAFBFCFDFEFF");
  EXPECT_EQ(hex_string(Bytes{0xDE, 0xAD}), "<DEAD>");
  EXPECT_EQ(hex_string(std::string_view("D:2024")), "<443A32303234>");
}

// The output is big-endian UTF-16 after the mark FEFF. U+1F600 lies beyond 16 bits: less 0x10000
// it is 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
// Malformed UTF-8 is replaced by FFFD, not refused. The literal "Espa" is split after \xB1 because
// the following letter a would otherwise be read as another hex digit.
TEST(PdfTextString, Utf16WithByteOrderMark) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "<FEFF>"},
      {"A", "<FEFF0041>"},
      {"\xE2\x82\xAC", "<FEFF20AC>"},                 // euro sign
      {"\xF0\x9F\x98\x80", "<FEFFD83DDE00>"},         // U+1F600
      {"\xF4\x8F\xBF\xBF", "<FEFFDBFFDFFF>"},         // U+10FFFF
      {"Espa\xC3\xB1" "a", "<FEFF004500730070006100F10061>"},
      {std::string("a\0b", 3), "<FEFF006100000062>"},
      {"\xFF", "<FEFFFFFD>"},                         // not UTF-8
      {"\xE2\x82", "<FEFFFFFD>"},                     // cut short: one replacement
      {"\xED\xA0\x80", "<FEFFFFFDFFFDFFFD>"},         // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(text_string(c.text), c.hex) << c.hex;
}

TEST(PdfBeginObject, RecordsOffsetOfHeader) {
  Bytes b = {'%', 'P', 'D', 'F', '\n'};
  std::vector<OffsetEntry> offsets;
  // The five bytes of "%PDF\n" put the first header at offset 5. It takes nine bytes and "null"
  // four, so the second starts at 18. No separator is added before a header, which is why the
  // caller must end the previous object.
  begin_object(b, offsets, 12, 0);
  b.insert(b.end(), {'n', 'u', 'l', 'l'});
  begin_object(b, offsets, 7, 3);
  EXPECT_EQ(text(b), "%PDF\n12 0 obj\nnull7 3 obj\n");
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], (OffsetEntry{12, 0, 5}));
  EXPECT_EQ(offsets[1], (OffsetEntry{7, 3, 18}));
  EXPECT_EQ(b[offsets[1].offset], '7');
}

// A run is the index of its first entry and a count, so 7, 8, 9, 12 gives {0, 3} and {3, 1}. A
// repeated number starts a new run, since a subsection can list it just once. The pair ending at
// 4294967295 reaches the top of the 32-bit range.
TEST(PdfRuns, ConsecutiveNumbers) {
  auto e = [](std::initializer_list<std::uint32_t> numbers) {
    std::vector<OffsetEntry> v;
    for (auto n : numbers) v.push_back({n, 0, 0});
    return v;
  };
  EXPECT_TRUE(runs(e({})).empty());
  EXPECT_EQ(runs(e({4})), (std::vector<pades::pdf::Run>{{0, 1}}));
  EXPECT_EQ(runs(e({7, 8, 9, 12})), (std::vector<pades::pdf::Run>{{0, 3}, {3, 1}}));
  EXPECT_EQ(runs(e({1, 5, 20, 21, 22, 23})), (std::vector<pades::pdf::Run>{{0, 1}, {1, 1}, {2, 4}}));
  EXPECT_EQ(runs(e({5, 5, 6})), (std::vector<pades::pdf::Run>{{0, 1}, {1, 2}}));
  EXPECT_EQ(runs(e({4294967294u, 4294967295u})), (std::vector<pades::pdf::Run>{{0, 2}}));
}

// Each run becomes a subsection headed by its first number and its count. An entry takes exactly
// 20 bytes, 10 + 1 + 5 + 1 + 1 and the two-byte line end, because readers find entries by
// multiplication. The 1000 spaces in front turn up as the startxref value.
TEST(PdfXrefTable, ByteForByte) {
  Bytes b(1000, ' ');
  // Rewritten objects 1 and 5 and new objects 20 to 23, given out of order.
  std::vector<OffsetEntry> entries = {{21, 0, 400}, {1, 0, 17}, {23, 0, 880}, {20, 0, 300},
                                      {5, 0, 4294967296ull}, {22, 0, 512}};
  write_xref_table(b, entries, 24, 116, "/Root 1 0 R /ID [<AB> <CD>]");
  const std::string expected =
      "xref\n"
      "1 1\n"
      "0000000017 00000 n\r\n"
      "5 1\n"
      "4294967296 00000 n\r\n"
      "20 4\n"
      "0000000300 00000 n\r\n"
      "0000000400 00000 n\r\n"
      "0000000512 00000 n\r\n"
      "0000000880 00000 n\r\n"
      "trailer\n"
      "<< /Size 24 /Prev 116 /Root 1 0 R /ID [<AB> <CD>] >>\n"
      "startxref\n"
      "1000\n"
      "%%EOF\n";
  EXPECT_EQ(text(b).substr(1000), expected);
}

// Object 9 appears with generations 1 and 2. The lower one closes the run 7, 8, 9 and the other
// opens a subsection of its own. The buffer starts empty, so startxref is 0.
TEST(PdfXrefTable, SortsByNumberThenGenerationAndPadsGenerations) {
  Bytes b;
  write_xref_table(b, {{9, 2, 30}, {8, 0, 20}, {7, 0, 10}, {9, 1, 40}, {12, 65535, 50}}, 13, 0,
                   "/Root 7 0 R");
  EXPECT_EQ(text(b),
            "xref\n"
            "7 3\n"
            "0000000010 00000 n\r\n"
            "0000000020 00000 n\r\n"
            "0000000040 00001 n\r\n"
            "9 1\n"
            "0000000030 00002 n\r\n"
            "12 1\n"
            "0000000050 65535 n\r\n"
            "trailer\n<< /Size 13 /Prev 0 /Root 7 0 R >>\nstartxref\n0\n%%EOF\n");
}

// Takes integers so that the rows can be written in hex, null bytes included; each value must fit
// in one byte.
std::string be(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s.push_back(static_cast<char>(v));
  return s;
}

// A row has 1 + 4 + 2 bytes: type, offset and generation. The stream takes the given size, 12, as
// its object number and lists itself, so /Size becomes 13 and four rows make a /Length of 28. Its
// own offset 0x1234 is also the startxref, 4660.
TEST(PdfXrefStream, ByteForByte) {
  Bytes b(0x1234, ' ');
  std::vector<OffsetEntry> entries = {{11, 0, 0x1000}, {10, 0, 0x0102}, {3, 2, 0xA0B0C0D0}};
  ASSERT_TRUE(write_xref_stream(b, entries, 12, 77, "/Root 3 2 R"));
  const std::string data = be({1, 0xA0, 0xB0, 0xC0, 0xD0, 0, 2}) +  // 3 2
                           be({1, 0, 0, 0x01, 0x02, 0, 0}) +        // 10 0
                           be({1, 0, 0, 0x10, 0x00, 0, 0}) +        // 11 0
                           be({1, 0, 0, 0x12, 0x34, 0, 0});         // 12 0, the stream itself
  const std::string expected =
      "12 0 obj\n"
      "<< /Type /XRef /Size 13 /Index [3 1 10 3] /W [1 4 2] /Prev 77 /Root 3 2 R /Length 28 >>\n"
      "stream\n" +
      data +
      "\nendstream\n"
      "endobj\n"
      "startxref\n"
      "4660\n"
      "%%EOF\n";
  EXPECT_EQ(text(b).substr(0x1234), expected);
}

// The stream's offset field has four bytes, so 4294967295 is the last value it can hold. One more
// is refused before anything is appended, while the table, with ten decimal digits, still takes
// it.
TEST(PdfXrefStream, OffsetsBeyondFourGibibytes) {
  const std::vector<OffsetEntry> near = {{1, 0, 4294967295ull}, {2, 0, 10}};
  const std::vector<OffsetEntry> beyond = {{1, 0, 4294967296ull}, {2, 0, 10}};
  Bytes b = {'x'};
  EXPECT_TRUE(write_xref_stream(b, near, 3, 0, "/Root 2 0 R"));

  Bytes c = {'x'};
  auto r = write_xref_stream(c, beyond, 3, 0, "/Root 2 0 R");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pades::Error::Unsupported("the document is too large"));
  EXPECT_EQ(c, Bytes{'x'});  // nothing written

  Bytes t = {'x'};
  write_xref_table(t, beyond, 3, 0, "/Root 2 0 R");
  EXPECT_NE(text(t).find("4294967296 00000 n\r\n"), std::string::npos);
}

// A table entry has ten digits for its offset: 9999999999 is the last one it can hold, and a
// larger one is refused like the stream's, with nothing written, rather than break the table.
TEST(PdfXrefTable, OffsetsOfElevenDigitsAreRefused) {
  const std::vector<OffsetEntry> last = {{1, 0, 9999999999ull}, {2, 0, 10}};
  const std::vector<OffsetEntry> beyond = {{1, 0, 10000000000ull}, {2, 0, 10}};
  Bytes a = {'x'};
  ASSERT_TRUE(pades::pdf::detail::write_xref_table_checked(a, last, 3, 0, "/Root 2 0 R"));
  EXPECT_NE(text(a).find("\n9999999999 00000 n\r\n"), std::string::npos);

  // The plain function shows no error here, so the unchanged buffer is the evidence that it
  // refused as well.
  for (bool checked : {true, false}) {
    Bytes b = {'x'};
    if (checked) {
      auto r = pades::pdf::detail::write_xref_table_checked(b, beyond, 3, 0, "/Root 2 0 R");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), pades::Error::Unsupported("the document is too large"));
    } else {
      write_xref_table(b, beyond, 3, 0, "/Root 2 0 R");
    }
    EXPECT_EQ(b, Bytes{'x'}) << "checked: " << checked;  // no 21-byte entry, no table at all
  }
}

}  // namespace
