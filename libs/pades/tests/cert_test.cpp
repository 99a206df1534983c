/*
 * Checks how common_name picks and decodes the CN of an X.509 Name. The input is the content of
 * the Name, so the outer SEQUENCE header is stripped first or never built. One test takes a Name
 * encoded by OpenSSL; the others assemble RDNs byte by byte with atv and rdn, which allows shapes
 * a normal encoder would refuse. An empty optional stands for no CN, an undecodable CN and
 * malformed DER alike, while an empty CN is an empty string.
 */
#include "pades/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "der_test_util.hpp"
#include "pades/der.hpp"

namespace {

namespace der = pades::der;
using pades::Bytes;
using pades::ByteView;
using pades::cert::common_name;
using pades_test::cat;
using pades_test::hex;

// Complete OID elements, tag and length included, ready to go into atv as they are. The first arcs
// 2.5 pack into one octet: 2 * 40 + 5 = 85 = 0x55.
const Bytes kCn = hex("06 03 55 04 03");
const Bytes kO = hex("06 03 55 04 0A");

// `type` must be a whole encoded element, but `value` is bare content that gets its header here
// from `string_tag`.
Bytes atv(ByteView type, std::uint8_t string_tag, ByteView value) {
  return der::tlv(0x30, cat({type, der::tlv(string_tag, value)}));
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The views may point at temporaries such as atv results: those live until the end of the calling
// expression, and by then the bytes are in the returned buffer.
Bytes rdn(std::initializer_list<ByteView> atvs) { return der::tlv(0x31, cat(atvs)); }

TEST(CommonName, FromAnOpenSslSubject) {
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  ASSERT_TRUE(X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("ES"), -1, -1, 0));
  ASSERT_TRUE(X509_NAME_add_entry_by_txt(
      name.get(), "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("ESPA\xC3\x91OL ESPA\xC3\x91OL, JUAN (FIRMA)"), -1, -1,
      0));
  ASSERT_TRUE(X509_NAME_add_entry_by_txt(name.get(), "serialNumber", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("99999999R"), -1,
                                         -1, 0));
  // With a null pointer, i2d allocates the buffer itself, so it has to be copied and then released
  // with OPENSSL_free.
  unsigned char* buf = nullptr;
  const int n = i2d_X509_NAME(name.get(), &buf);
  ASSERT_GT(n, 0);
  const Bytes encoded(buf, buf + n);
  OPENSSL_free(buf);
  auto seq = der::read_exact(encoded, 0x30);
  ASSERT_TRUE(seq);
  EXPECT_EQ(common_name(seq->content), "ESPA\xC3\x91OL ESPA\xC3\x91OL, JUAN (FIRMA)");
}

TEST(CommonName, WhichCnCounts) {
  const Bytes a = rdn({atv(kCn, 0x13, text("First"))});
  const Bytes org = rdn({atv(kO, 0x0C, text("Org"))});
  const Bytes b = rdn({atv(kCn, 0x0C, text("Last"))});
  // TeletexString is not decoded. As the last CN it hides an earlier readable one instead of
  // falling back to it.
  const Bytes teletex = rdn({atv(kCn, 0x14, text("T61"))});
  // 81 03 spells the length 3 in long form. The OID is the same, but it is not recognised as a CN.
  const Bytes long_oid = rdn({atv(hex("06 81 03 55 04 03"), 0x0C, text("Hidden"))});
  const Bytes three = rdn({der::tlv(0x30, cat({kCn, der::tlv(0x0C, text("x")), hex("05 00")}))});
  // Multi-valued RDN, and RDN/ATV tags that are not SET/SEQUENCE: tags are not examined.
  const Bytes multi = rdn({atv(kO, 0x0C, text("Org")), atv(kCn, 0x16, text("Inside"))});
  const Bytes odd_tags = der::tlv(0x30, der::tlv(0x31, cat({kCn, der::tlv(0x0C, text("Odd"))})));

  struct Case {
    const char* what;
    Bytes name;
    std::optional<std::string> cn;
  } cases[] = {
      {"empty name", {}, std::nullopt},
      {"no CN", org, std::nullopt},
      {"one CN", cat({org, a}), "First"},
      {"last CN wins", cat({a, org, b}), "Last"},
      {"undecodable last CN", cat({a, teletex}), std::nullopt},
      {"decodable CN after an undecodable one", cat({teletex, a}), "First"},
      {"long-form OID length", long_oid, std::nullopt},
      {"three elements", three, std::nullopt},
      {"multi-valued RDN", multi, "Inside"},
      {"tags not examined", odd_tags, "Odd"},
      {"malformed after a CN", cat({a, hex("31 05 30")}), std::nullopt},
      {"malformed RDN content", cat({a, hex("31 02 30 05")}), std::nullopt},
      {"malformed ATV content", cat({a, hex("31 04 30 02 06 05")}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common_name(c.name), c.cn) << c.what;
}

TEST(CommonName, StringTypes) {
  // BMPString (0x1E) is read as big-endian UTF-16. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
  // = U+1F600, and an odd last byte is dropped.
  struct Case {
    std::uint8_t tag;
    const char* value;
    std::optional<std::string> cn;
  } cases[] = {
      {0x0C, "4A C3 B6", "J\xC3\xB6"},
      {0x13, "41 42", "AB"},
      {0x16, "61 40 62", "a@b"},
      {0x1E, "00 4A 00 F6", "J\xC3\xB6"},
      {0x1E, "00 4A 00", "J"},
      {0x1E, "", ""},
      {0x1E, "D8 3D DE 00", "\xF0\x9F\x98\x80"},            // surrogate pair
      {0x1E, "D8 00 00 41", "\xEF\xBF\xBD" "A"},            // high surrogate alone
      {0x1E, "DC 00", "\xEF\xBF\xBD"},                      // low surrogate alone
      {0x1E, "00 41 D8 00", "A\xEF\xBF\xBD"},               // high surrogate at the end
      {0x1E, "20 AC", "\xE2\x82\xAC"},
      {0x14, "41", std::nullopt},  // TeletexString
      {0x1C, "00 00 00 41", std::nullopt},  // UniversalString
      {0x04, "41", std::nullopt},
      {0x30, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common_name(rdn({atv(kCn, c.tag, hex(c.value))})), c.cn)
        << int(c.tag) << " " << c.value;
  }
}

// A truncated but so far valid sequence becomes one U+FFFD (E2 82), whereas bytes that can't start
// or continue a sequence are replaced one by one: in E0 80 80 the second byte already rules out
// E0, which leaves three.
TEST(CommonName, InvalidUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* value;
    std::string cn;
  } cases[] = {
      {"41 FF 42", "A" + r + "B"},
      {"E2 82", r},
      {"E2 82 41", r + "A"},
      {"E0 80 80", r + r + r},   // overlong
      {"ED A0 80", r + r + r},   // encoded surrogate
      {"F4 90 80 80", r + r + r + r},  // above U+10FFFF
      {"C0 AF", r + r},
      {"F0 9F 98", r},
      {"80 80", r + r},
      {"F5 41", r + "A"},
      {"F0 9F 98 80", "\xF0\x9F\x98\x80"},
      {"EF BF BD", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common_name(rdn({atv(kCn, 0x0C, hex(c.value))})), c.cn) << c.value;
  }
}

}  // namespace
