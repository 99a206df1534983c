/*
 * Tests the DER writer and reader against fixed bytes and against OpenSSL. The writer side covers
 * headers, base-128 groups, OIDs, sorted sets and unsigned integers, whose output must be minimal.
 * The reader side is more lenient and accepts padded lengths, but reports each failure with a
 * fixed message and in a fixed order of checks. Its results are views into the input, so a buffer
 * must outlive what was read from it; a round-trip test ties both sides together.
 */
#include "pades/der.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "der_test_util.hpp"

namespace {

namespace der = pades::der;
using pades::Bytes;
using pades::ByteView;
using pades_test::hex;
using pades_test::to_hex;

// The sizes sit on both sides of each change in header length. Up to 127 the length is one octet;
// from 128 on, a first octet 0x80 + n announces n length octets, so 256 becomes 82 01 00.
TEST(DerTlv, LengthForms) {
  struct Case {
    std::size_t size;
    const char* header;
  } cases[] = {
      {0, "04 00"},         {1, "04 01"},           {127, "04 7F"},
      {128, "04 81 80"},    {255, "04 81 FF"},      {256, "04 82 01 00"},
      {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"}, {(1u << 24) - 1, "04 83 FF FF FF"},
      {1u << 24, "04 84 01 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes content(c.size);
    // The pattern repeats only every 256 bytes, since 7 is odd, so content shifted by a few bytes
    // would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes out = der::tlv(0x04, content);
    const Bytes header = hex(c.header);
    ASSERT_EQ(out.size(), header.size() + c.size) << c.size;
    EXPECT_EQ(to_hex(ByteView(out).first(header.size())), c.header) << c.size;
    EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin() + header.size())) << c.size;

    // OpenSSL agrees on where the content starts and how long it is.
    const unsigned char* p = out.data();
    long len = 0;
    int tag = 0, cls = 0;
    // Moves `p` past the header and sets bit 0x80 of the result on an error, such as a length that
    // runs past the given size.
    const int rc = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(out.size()));
    EXPECT_EQ(rc & 0x80, 0) << c.size;
    EXPECT_EQ(static_cast<std::size_t>(len), c.size);
    EXPECT_EQ(static_cast<std::size_t>(p - out.data()), header.size());
  }
}

TEST(DerTlv, AnyTagOctetIsWrittenAsIs) {
  EXPECT_EQ(to_hex(der::tlv(0xA4, hex("30 00"))), "A4 02 30 00");
  EXPECT_EQ(to_hex(der::tlv(0xFF, {})), "FF 00");
}

// Seven bits per octet, highest group first, with the top bit set on all but the last. 113549 = 6
// * 16384 + 119 * 128 + 13 gives 86 F7 0D. A full 64-bit value needs ten octets, the first of
// which holds a single bit.
TEST(DerBase128, Groups) {
  struct Case {
    std::uint64_t value;
    const char* octets;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "81 00"},
      {16383, "FF 7F"},
      {16384, "81 80 00"},
      {113549, "86 F7 0D"},
      {std::uint64_t{1} << 63, "81 80 80 80 80 80 80 80 80 00"},
      {std::numeric_limits<std::uint64_t>::max(), "81 FF FF FF FF FF FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    Bytes out = {0xAA};  // appends, never replaces
    der::push_base128(out, c.value);
    EXPECT_EQ(to_hex(out), std::string("AA ") + c.octets) << c.value;
  }
}

// The first two arcs share one number, 40 * first + second: 2.5 gives 0x55, 2.16 gives 0x60 and
// 1.2 gives 0x2A.
TEST(DerOid, EngineConstants) {
  EXPECT_EQ(to_hex(der::oid({2, 5, 4, 3})), "06 03 55 04 03");
  EXPECT_EQ(to_hex(der::oid({2, 16, 840, 1, 101, 3, 4, 2, 1})),
            "06 09 60 86 48 01 65 03 04 02 01");
  EXPECT_EQ(to_hex(der::oid({1, 2, 840, 113549, 1, 9, 16, 2, 47})),
            "06 0B 2A 86 48 86 F7 0D 01 09 10 02 2F");
}

TEST(DerOid, MatchesOpenSsl) {
  // 2.999 is the case where the combined first number, 80 + 999 = 1079, needs two octets (88 37).
  // The last arc there is the largest 64-bit value.
  struct Case {
    std::initializer_list<std::uint64_t> arcs;
    const char* dotted;
  } cases[] = {
      {{1, 2, 840, 113549, 1, 7, 1}, "1.2.840.113549.1.7.1"},
      {{1, 2, 840, 113549, 1, 7, 2}, "1.2.840.113549.1.7.2"},
      {{1, 2, 840, 113549, 1, 9, 3}, "1.2.840.113549.1.9.3"},
      {{1, 2, 840, 113549, 1, 9, 4}, "1.2.840.113549.1.9.4"},
      {{1, 2, 840, 113549, 1, 9, 16, 2, 47}, "1.2.840.113549.1.9.16.2.47"},
      {{1, 2, 840, 113549, 1, 9, 16, 2, 14}, "1.2.840.113549.1.9.16.2.14"},
      {{2, 16, 840, 1, 101, 3, 4, 2, 1}, "2.16.840.1.101.3.4.2.1"},
      {{1, 2, 840, 113549, 1, 1, 11}, "1.2.840.113549.1.1.11"},
      {{2, 5, 4, 3}, "2.5.4.3"},
      {{0, 39}, "0.39"},
      {{2, 999, 18446744073709551615u}, "2.999.18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The 1 restricts OpenSSL to dotted notation, so the text is not looked up as an object name.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(c.dotted, 1),
                                                                  ASN1_OBJECT_free);
    ASSERT_NE(obj, nullptr) << c.dotted;
    unsigned char* buf = nullptr;
    const int n = i2d_ASN1_OBJECT(obj.get(), &buf);
    ASSERT_GT(n, 0);
    const Bytes expected(buf, buf + n);
    OPENSSL_free(buf);
    EXPECT_EQ(to_hex(der::oid(c.arcs)), to_hex(expected)) << c.dotted;
  }
}

// With one arc there is no pair to combine. The process is expected to abort, so the call runs in
// a child process whose error output is matched against the text.
TEST(DerOidDeathTest, FewerThanTwoArcsIsAProgrammingError) {
  EXPECT_DEATH(der::oid({1}), "at least two arcs");
}

TEST(DerSetOf, SortsIntoDerOrder) {
  // `c` has the smallest content but a long-form length. The order follows the whole encoding, so
  // its 82 in second place puts it after 18 and 2F.
  const Bytes a = hex("30 2F 01"), b = hex("30 18 02"), c = hex("30 82 00 01 03");
  EXPECT_EQ(to_hex(der::set_of({a, b, c})), "31 0B 30 18 02 30 2F 01 30 82 00 01 03");
  EXPECT_EQ(to_hex(der::set_of({c, b, a})), "31 0B 30 18 02 30 2F 01 30 82 00 01 03");

  // A prefix sorts first.
  EXPECT_EQ(to_hex(der::set_of({hex("04 01 00 00"), hex("04 01 00")})),
            "31 07 04 01 00 04 01 00 00");
  // Octets compare as unsigned values.
  EXPECT_EQ(to_hex(der::set_of({hex("04 01 FF"), hex("04 01 7F")})), "31 06 04 01 7F 04 01 FF");
  // Duplicates are kept.
  EXPECT_EQ(to_hex(der::set_of({hex("05 00"), hex("05 00")})), "31 04 05 00 05 00");
}

TEST(DerSetOf, EmptyAndSingle) {
  EXPECT_EQ(to_hex(der::set_of(std::span<const ByteView>{})), "31 00");
  EXPECT_EQ(to_hex(der::set_of({hex("02 01 05")})), "31 03 02 01 05");
}

TEST(DerSetOf, LongContentUsesLongLength) {
  // 200 content bytes plus a 3-byte header make 203 = 0xCB, which no longer fits the short form.
  const Bytes big = der::tlv(0x04, Bytes(200, 0x11));
  const Bytes out = der::set_of({big});
  EXPECT_EQ(to_hex(ByteView(out).first(3)), "31 81 CB");
  EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + 3));
}

// Leading zeros are stripped, then a single 00 is put in front if the top bit is set, because DER
// integers are signed: 80 alone would read as -128. Zero, even from empty input, still takes one
// content octet.
TEST(DerUnsignedInteger, MinimalNonNegative) {
  struct Case {
    const char* magnitude;
    const char* encoding;
  } cases[] = {
      {"", "02 01 00"},         {"00", "02 01 00"},       {"00 00", "02 01 00"},
      {"01", "02 01 01"},       {"00 00 7F", "02 01 7F"}, {"80", "02 02 00 80"},
      {"FF", "02 02 00 FF"},    {"00 80", "02 02 00 80"}, {"00 00 FF 01", "02 03 00 FF 01"},
      {"7F FF", "02 02 7F FF"}, {"01 00", "02 02 01 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(der::unsigned_integer(hex(c.magnitude))), c.encoding) << c.magnitude;
  }
}

TEST(DerUnsignedInteger, MatchesOpenSslForRandomMagnitudes) {
  // The fixed seed makes every run test the same magnitudes, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 39 bytes, which includes the empty magnitude; both sides must encode
    // that as zero.
    Bytes mag(rng() % 40);
    for (auto& b : mag) b = static_cast<std::uint8_t>(rng());
    // Bias towards leading zeros and set top bits.
    if (!mag.empty() && round % 3 == 0) mag[0] = 0;
    // When both adjustments apply, in every fifteenth round, the value starts 00 8x or higher: the
    // zero is redundant as a leading zero, yet needed as a sign octet.
    if (mag.size() > 1 && round % 5 == 0) mag[1] |= 0x80;

    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(mag.data(), static_cast<int>(mag.size()), nullptr), BN_free);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> ai(BN_to_ASN1_INTEGER(bn.get(), nullptr),
                                                                   ASN1_INTEGER_free);
    unsigned char* buf = nullptr;
    const int n = i2d_ASN1_INTEGER(ai.get(), &buf);
    ASSERT_GT(n, 0);
    const Bytes expected(buf, buf + n);
    OPENSSL_free(buf);
    EXPECT_EQ(to_hex(der::unsigned_integer(mag)), to_hex(expected)) << to_hex(mag);
  }
}

// Every reader failure, in the order the checks are made.
TEST(DerRead, ErrorTable) {
  struct Case {
    const char* input;
    std::uint8_t tag;
    const char* error;
  } cases[] = {
      {"1F 01 00", 0x1F, "high tag numbers are not supported"},
      {"FF 00", 0xFF, "high tag numbers are not supported"},
      {"3F", 0x30, "high tag numbers are not supported"},  // before the missing length
      {"", 0x30, "unexpected end of data"},
      {"30", 0x30, "unexpected end of data"},
      {"30 05 00", 0x30, "unexpected end of data"},
      {"30 81 05 00", 0x30, "unexpected end of data"},
      {"30 84 FF FF FF FF 00", 0x30, "unexpected end of data"},
      {"30 80 00 00", 0x30, "indefinite lengths are not allowed in DER"},
      {"30 85 00 00 00 00 01", 0x30, "invalid length"},
      {"30 FF", 0x30, "invalid length"},
      {"30 82 00", 0x30, "invalid length"},
      {"30 81", 0x30, "invalid length"},
      {"31 00", 0x30, "unexpected tag"},
      {"30 00 00", 0x30, "trailing data"},
  };
  for (const auto& c : cases) {
    // The temporary input is gone after this statement. Reading the error afterwards is fine, but
    // views from a successful result would dangle.
    auto r = der::read_exact(hex(c.input), c.tag);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(DerRead, CheckPrecedence) {
  // The length is checked before the tag, the tag before trailing data.
  EXPECT_EQ(der::read_exact(hex("30 05 00"), 0x31).error(), "unexpected end of data");
  // The tag is wrong as well, but the indefinite length is reported, as the length is decoded
  // first.
  EXPECT_EQ(der::read_exact(hex("30 80"), 0x31).error(), "indefinite lengths are not allowed in DER");
  EXPECT_EQ(der::read_exact(hex("31 00 00"), 0x30).error(), "unexpected tag");
  // The high-tag test applies whatever the class and constructed bits.
  EXPECT_EQ(der::read_exact(hex("DF 00"), 0xDF).error(), "high tag numbers are not supported");
}

TEST(DerReadExact, ViewsPointIntoTheInput) {
  const Bytes empty = hex("30 00");
  auto e = der::read_exact(empty, 0x30);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->tag, 0x30);
  EXPECT_TRUE(e->content.empty());
  EXPECT_EQ(e->encoded.data(), empty.data());
  EXPECT_EQ(e->encoded.size(), 2u);

  // 81 03 is a long form where 03 would do. DER forbids it, yet the reader takes it, and the
  // content then starts at offset 3 instead of 2.
  const Bytes nonminimal = hex("04 81 03 41 42 43");
  auto s = der::read_exact(nonminimal, 0x04);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_hex(s->content), "41 42 43");
  EXPECT_EQ(s->content.data(), nonminimal.data() + 3);
  EXPECT_EQ(s->encoded.size(), nonminimal.size());

  // Zero-padded lengths pass too, up to four length octets; the error table above shows five being
  // refused.
  EXPECT_TRUE(der::read_exact(hex("30 82 00 01 05"), 0x30));
  EXPECT_TRUE(der::read_exact(hex("30 84 00 00 00 01 05"), 0x30));
}

TEST(DerReadExact, ReadsBackWhatTheWriterWrote) {
  // The sizes reach the short form and the long forms with one, two and three length octets.
  for (std::size_t n : {0u, 1u, 127u, 128u, 300u, 70000u}) {
    const Bytes content(n, 0x5A);
    const Bytes enc = der::tlv(0xA0, content);
    auto r = der::read_exact(enc, 0xA0);
    ASSERT_TRUE(r) << n << ": " << r.error();
    EXPECT_EQ(r->content.size(), n);
    EXPECT_EQ(r->encoded.size(), enc.size());
  }
}

TEST(DerChildren, SplitsInOrder) {
  // Empty input is a valid, empty list and not an error, as for an empty SEQUENCE.
  EXPECT_TRUE(der::children({})->empty());

  const Bytes two = hex("02 01 01 02 01 02");
  auto r = der::children(two);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(to_hex((*r)[0].encoded), "02 01 01");
  EXPECT_EQ(to_hex((*r)[1].content), "02");
  // The second element starts at offset 3 of the same buffer, which shows that nothing was copied.
  EXPECT_EQ((*r)[1].encoded.data(), two.data() + 3);

  // One level only: a constructed element's content is not split.
  auto nested = der::children(hex("30 03 02 01 07 05 00"));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ((*nested)[0].tag, 0x30);
  EXPECT_EQ((*nested)[1].tag, 0x05);
}

// Each input starts with a good INTEGER (02 01 01), so the failure comes from the second element.
// The caller gets the error alone and can't mistake the first element for a complete result.
TEST(DerChildren, FailuresDropThePartialList) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"02 01 01 05", "unexpected end of data"},
      {"02 01 01 1F", "high tag numbers are not supported"},
      {"02 01 01 30 80", "indefinite lengths are not allowed in DER"},
      {"02 01 01 30 86 00", "invalid length"},
      {"02 01 01 04 03 00", "unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto r = der::children(hex(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

}  // namespace
