// The reader on certificates built field by field: each rule of the walk, and refusal of
// malformed DER.
#include <gtest/gtest.h>

#include <functional>

#include "dnie_core/x509.hpp"
#include "der_builder.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using namespace dnie_core::test;
using x509::Attribute;

namespace {

// The hex is the content of the OBJECT IDENTIFIER; tag and length are added here.
Bytes oid(const char* hex_text) { return tlv(0x06, h(hex_text)); }
const char* const kCn = "550403";
// This and the three signature algorithms below share the prefix 1.2.840.113549.1.1 and differ in
// the last byte. Arcs above 127 take several bytes of seven bits: 86 48 is 6*128+72 = 840.
const char* const kRsa = "2A864886F70D010101";
const char* const kSha1Rsa = "2A864886F70D010105";
const char* const kSha256Rsa = "2A864886F70D01010B";
const char* const kSha384Rsa = "2A864886F70D01010C";

// 05 00 is the NULL that RSA algorithm identifiers carry as parameters.
Bytes alg(const char* oid_hex) { return seq({oid(oid_hex), h("0500")}); }
// The value goes in as raw bytes under whatever tag is given and nothing checks that they match,
// so a test can build invalid text as easily as valid text.
Bytes atv(const char* oid_hex, std::uint8_t tag, std::string_view value) {
  return seq({oid(oid_hex), tlv(tag, text(value))});
}
Bytes name_cn(std::string_view cn) { return seq({set({atv(kCn, 0x0C, cn)})}); }
Bytes utc(std::string_view t) { return tlv(0x17, text(t)); }
// critical defaults to false in the standard, and DER leaves default values out, so the BOOLEAN 01
// 01 FF is written for critical extensions and omitted for the others.
Bytes ext(const char* oid_hex, const Bytes& value, bool critical = false) {
  return seq({oid(oid_hex), critical ? h("0101FF") : Bytes{}, tlv(0x04, value)});
}
// The explicit tag A3 wraps a SEQUENCE of extensions, so there are two headers to walk before the
// first one.
Bytes extensions(std::initializer_list<Bytes> exts) { return tlv(0xA3, seq(exts)); }
// bits is the complete BIT STRING element, header included. In 03 02 07 80 the length is 2, 07
// counts the unused bits and 80 sets bit 0.
Bytes key_usage(const char* bits) { return ext("551D0F", h(bits), true); }

// The leading 00 keeps the INTEGER positive, since C0 has its top bit set. It belongs to the
// encoding and not to the number.
const Bytes kModulus = h("00C0FFEE0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");

// A certificate, field by field; each test changes what it is about.
struct Skeleton {
  // The value 2 stands for v3, the version that may carry extensions.
  Bytes version = tlv(0xA0, tlv(0x02, h("02")));
  Bytes serial = tlv(0x02, h("0A01"));
  Bytes signature_alg = alg(kSha256Rsa);
  Bytes issuer = name_cn("Issuer");
  Bytes validity = seq({utc("250101000000Z"), utc("350101000000Z")});
  Bytes subject = name_cn("Subject");
  // The key is a SEQUENCE of modulus and exponent inside a BIT STRING, whose first content byte 00
  // says that no bits are unused. The exponent 01 00 01 is 65537.
  Bytes spki = seq({alg(kRsa), tlv(0x03, join({h("00"), seq({tlv(0x02, kModulus),
                                                               tlv(0x02, h("010001"))})}))});
  // Whatever follows the public key inside the TBS: unique identifiers and extensions, already
  // encoded.
  Bytes tail;
  Bytes outer_alg = alg(kSha256Rsa);
  // 00 is the count of unused bits, so the signature proper is CA FE. It signs nothing; these
  // tests look at structure.
  Bytes signature = tlv(0x03, h("00CAFE"));
  Bytes after_tbs;  // replaces outer_alg and signature when set

  // The fields without the surrounding header, so that a test can cut them or wrap them under
  // another tag. A cleared field adds no bytes, which is how optional elements are left out.
  Bytes tbs_content() const {
    return join({version, serial, signature_alg, issuer, validity, subject, spki, tail});
  }
  Bytes tbs() const { return tlv(0x30, tbs_content()); }
  // An empty after_tbs means "not replaced". To have nothing at all behind the TBS, a test clears
  // outer_alg and signature instead.
  Bytes der() const {
    return tlv(0x30, join({tbs(), after_tbs.empty() ? join({outer_alg, signature}) : after_tbs}));
  }
};

// Having no value is not enough: the error must be UnsupportedCard as well.
template <class R>
bool refused(const R& r) {
  return !r && r.error() == Error::UnsupportedCard;
}

// Starts from a fresh Skeleton, so cases cannot affect one another. The enclosing lengths are
// worked out after the change, so the outer structure stays well formed and the changed field is
// the one thing under test.
Bytes with(std::function<void(Skeleton&)> change) {
  Skeleton s;
  change(s);
  return s.der();
}

// The other tests change one part of this certificate and put the outcome down to that part, which
// holds only as long as the unchanged one reads.
TEST(X509Walk, TheSkeletonReads) {
  const Skeleton s;
  const auto d = x509::parse_details(s.der());
  ASSERT_TRUE(d) << debug_text(d.error());
  EXPECT_EQ(d->subject, "CN=Subject");
  EXPECT_EQ(d->issuer, "CN=Issuer");
  EXPECT_EQ(d->serial, "0A01");
  // 1 January 2025 is day 20089 since 1970, and 20089*86400 = 1735689600. The next date lies 3652
  // days later: ten years with the leap days of 2028 and 2032.
  EXPECT_EQ(d->not_before, 1735689600);
  EXPECT_EQ(d->not_after, 2051222400);
  const auto c = x509::parse(s.der());
  ASSERT_TRUE(c) << debug_text(c.error());
  EXPECT_EQ(hex(c->tbs), hex(s.tbs()));
  EXPECT_EQ(hex(c->signature), "CAFE");
  EXPECT_TRUE(c->uses_sha256);
  // subspan(1) skips the leading 00 of the INTEGER, which is not part of the value.
  EXPECT_EQ(hex(crypto::to_fixed(c->public_key.modulus(), 0)), hex(ByteView(kModulus).subspan(1)));
  EXPECT_EQ(hex(crypto::to_fixed(c->public_key.exponent(), 0)), "010001");
}

// Bits count from the top of the first byte: 0x80 is bit 0, 0x04 is bit 5 and 0x01 is bit 7. Bit 8
// is the 0x80 of a second byte. So 03 02 02 04 reads as "000001000" and 03 03 07 80 80 as
// "100000001".
TEST(X509Walk, KeyUsageBits) {
  struct Case {
    std::string name;
    Bytes tail;
    std::string flags;  // digit i is bit i
  } cases[] = {
      {"no extensions", {}, "000000000"},
      {"03 02 07 80", extensions({key_usage("03020780")}), "100000000"},
      {"03 02 06 40", extensions({key_usage("03020640")}), "010000000"},
      {"03 03 07 80 80", extensions({key_usage("0303078080")}), "100000001"},
      {"03 01 00", extensions({key_usage("030100")}), "000000000"},
      {"every bit", extensions({key_usage("030307FF80")}), "111111111"},
      {"second byte without 0x80", extensions({key_usage("0303070100")}), "000000010"},
      {"not critical", extensions({ext("551D0F", h("03020204"))}), "000001000"},
      {"after other extensions",
       extensions({ext("551D0E", h("0401AA")), ext("551D13", h("3000")), key_usage("03020102")}),
       "000000100"},
      // The first keyUsage ends the look at that extensions element.
      {"first keyUsage wins", extensions({key_usage("03020780"), key_usage("03020880"), h("FF")}),
       "100000000"},
      {"unique ids are skipped",
       join({tlv(0xA1, h("0001")), tlv(0xA2, h("0002")), extensions({key_usage("03020640")})}),
       "010000000"},
      {"extensions without keyUsage", extensions({ext("551D0E", h("0401AA"))}), "000000000"},
  };
  // In the "first keyUsage wins" case, what follows the first keyUsage is a BIT STRING with 8
  // unused bits and a stray FF. MalformedIsRefused shows the former refused when it stands alone,
  // so passing here means it was not looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = x509::parse_details(with([&](Skeleton& s) { s.tail = c.tail; }));
    ASSERT_TRUE(d) << debug_text(d.error());
    // This order has to match the bit numbers, since position i is compared with digit i of flags.
    const bool got[] = {d->digital_signature, d->non_repudiation, d->key_encipherment,
                        d->data_encipherment, d->key_agreement,   d->key_cert_sign,
                        d->crl_sign,          d->encipher_only,   d->decipher_only};
    std::string flags;
    for (bool b : got) flags += b ? '1' : '0';
    EXPECT_EQ(flags, c.flags);
  }
}

// Shapes the reader lets through, some of which strict DER would not allow. These cases go through
// parse_details alone; parse asks for more, such as a known signature algorithm and a readable RSA
// key.
TEST(X509Walk, AcceptedShapes) {
  struct Case {
    std::string name;
    Bytes der;
  } cases[] = {
      {"no version (v1)", with([](Skeleton& s) { s.version.clear(); })},
      {"version content is not examined", with([](Skeleton& s) { s.version = h("A000"); })},
      {"non-minimal lengths", with([](Skeleton& s) {
         // Length 2 written as 81 02 where a single byte 02 would do.
         s.serial = h("028102 0A01");
         // Long-form lengths at three levels, counted from the inside: 5 bytes of OID and 3 of
         // value make 08, its 3-byte header brings the SET to 0B, and the 4-byte header of the SET
         // brings the SEQUENCE to 0F.
         s.subject = h("3082000F 3182000B 3081 08 0603550403 0C01 41");
       })},
      {"signature algorithm of any tag", with([](Skeleton& s) { s.signature_alg = h("0500"); })},
      {"public key info of any tag", with([](Skeleton& s) { s.spki = h("0400"); })},
      {"nothing after the certificate's TBS but two bytes",
       with([](Skeleton& s) { s.after_tbs = h("0500"); })},
      {"empty names", with([](Skeleton& s) {
         // A name is a SEQUENCE that may hold no RDNs at all, so 30 00 is complete.
         s.subject = h("3000");
         s.issuer = h("3000");
       })},
      {"empty RDN", with([](Skeleton& s) { s.subject = seq({h("3100")}); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = x509::parse_details(c.der);
    ASSERT_TRUE(d) << debug_text(d.error());
  }
  // An RDN without attributes still counts as an RDN but adds no text.
  EXPECT_EQ(x509::parse_details(with([](Skeleton& s) { s.subject = seq({h("3100")}); }))->subject,
            "");
}

// Malformed DER anywhere in the walked fields is refused, each time with the same error.
TEST(X509Walk, MalformedIsRefused) {
  // Lengths appear here in several broken forms: beyond the enclosing element, the indefinite form
  // 80, and 83, which announces three length bytes and is refused even where the value would fit.
  struct Case {
    std::string name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"one byte", h("30")},
      {"outer content under 2 bytes", h("3001 00")},
      {"outer not a SEQUENCE", tlv(0x31, Skeleton{}.tbs())},
      {"outer length 80", h("3080 0000")},
      {"outer length 83", join({h("3083000010"), Bytes(16, 0)})},
      {"outer length beyond the input", h("3005 3003 0201")},
      {"TBS not a SEQUENCE", tlv(0x30, join({tlv(0x31, Skeleton{}.tbs_content()), h("0500")}))},
      {"TBS empty", seq({h("3000"), h("0500")})},
      {"version alone", seq({seq({tlv(0xA0, h("020102"))}), h("0500")})},
      {"version does not fit", with([](Skeleton& s) { s.version = h("A0 05 020102"); })},
      {"serial not an INTEGER", with([](Skeleton& s) { s.serial = h("0301 00"); })},
      {"serial empty", with([](Skeleton& s) { s.serial = h("0200"); })},
      {"serial length 83", with([](Skeleton& s) { s.serial = h("0283000001 05"); })},
      {"nothing after the signature algorithm", seq({seq({Skeleton{}.version, Skeleton{}.serial,
                                                          Skeleton{}.signature_alg, h("30")}),
                                                     h("0500")})},
      {"issuer not a SEQUENCE", with([](Skeleton& s) { s.issuer = tlv(0x31, h("")); })},
      {"issuer length 83", with([](Skeleton& s) { s.issuer = h("3083 000000"); })},
      {"validity not a SEQUENCE", with([](Skeleton& s) { s.validity[0] = 0x31; })},
      {"subject not a SEQUENCE", with([](Skeleton& s) { s.subject[0] = 0x31; })},
      {"no public key info", with([](Skeleton& s) {
         // The TBS now ends right after the subject. The 05 00 behind it would pass as public key
         // info of any tag, so this case fails if the walk runs over the end of the TBS.
         s.spki.clear();
         s.after_tbs = h("0500");
       })},
      {"public key info does not fit", with([](Skeleton& s) { s.spki = h("3005 00"); })},
      {"trailing element does not fit", with([](Skeleton& s) { s.tail = h("A105 00"); })},
      {"trailing single byte", with([](Skeleton& s) { s.tail = h("A1"); })},
      {"extensions not a SEQUENCE", with([](Skeleton& s) { s.tail = tlv(0xA3, h("3100")); })},
      {"extensions empty", with([](Skeleton& s) { s.tail = h("A300"); })},
      {"extension not a SEQUENCE", with([](Skeleton& s) {
         // The content is a valid keyUsage; the SET tag 31 alone makes it refused.
         s.tail = extensions({tlv(0x31, join({oid("551D0F"), tlv(0x04, h("03020780"))}))});
       })},
      {"extension under 2 bytes", with([](Skeleton& s) { s.tail = extensions({h("3001 06")}); })},
      {"extension without OID", with([](Skeleton& s) {
         s.tail = extensions({seq({tlv(0x04, h("03020780"))})});
       })},
      {"critical flag with nothing after it", with([](Skeleton& s) {
         // After the BOOLEAN there must still be an OCTET STRING, and here the extension ends.
         s.tail = extensions({seq({oid("551D0F"), h("0101FF")})});
       })},
      {"extnValue not an OCTET STRING", with([](Skeleton& s) {
         // 551D0E is not keyUsage, yet its shape is checked, because the walk has to pass over it
         // while looking for keyUsage.
         s.tail = extensions({seq({oid("551D0E"), tlv(0x03, h("00"))})});
       })},
      {"extension length 83", with([](Skeleton& s) {
         // The first extension is deliberately not keyUsage, which would end the walk before the
         // bad header is reached.
         s.tail = extensions({ext("551D0E", h("0401AA")), h("3083000000")});
       })},
      {"keyUsage not a BIT STRING", with([](Skeleton& s) { s.tail = extensions({key_usage("0401 80")}); })},
      {"keyUsage BIT STRING empty", with([](Skeleton& s) { s.tail = extensions({key_usage("0300")}); })},
      {"keyUsage unused bits 8", with([](Skeleton& s) { s.tail = extensions({key_usage("03020880")}); })},
      {"keyUsage BIT STRING does not fit", with([](Skeleton& s) { s.tail = extensions({key_usage("030307")}); })},
      {"validity with one time", with([](Skeleton& s) { s.validity = seq({utc("250101000000Z")}); })},
      {"validity empty", with([](Skeleton& s) { s.validity = h("3000"); })},
      {"notAfter does not fit", with([](Skeleton& s) {
         // 17 0D announces thirteen bytes and none follow.
         s.validity = seq({utc("250101000000Z"), h("170D")});
       })},
      {"time with seconds 60", with([](Skeleton& s) {
         s.validity = seq({utc("250101000060Z"), utc("350101000000Z")});
       })},
      {"notAfter of another type", with([](Skeleton& s) {
         // The text is a valid time, but tag 13 is neither UTCTime nor GeneralizedTime.
         s.validity = seq({utc("250101000000Z"), tlv(0x13, text("350101000000Z"))});
       })},
      {"name of SETs of one byte", with([](Skeleton& s) { s.subject = seq({h("310100")}); })},
      {"name element not a SET", with([](Skeleton& s) { s.subject = seq({seq({atv(kCn, 0x0C, "a")})}); })},
      {"name with a leftover byte", with([](Skeleton& s) {
         // One byte is left after the first RDN, too little for a tag and a length.
         s.subject = tlv(0x30, join({set({atv(kCn, 0x0C, "a")}), h("31")}));
       })},
      {"attribute not a SEQUENCE", with([](Skeleton& s) {
         s.subject = seq({set({tlv(0x31, join({oid(kCn), tlv(0x0C, text("a"))}))})});
       })},
      {"attribute under 2 bytes", with([](Skeleton& s) { s.subject = seq({set({h("3001 06")})}); })},
      {"attribute without OID", with([](Skeleton& s) {
         // The first element of the attribute has tag 04 where 06 is needed; the value after it is
         // fine.
         s.subject = seq({set({seq({tlv(0x04, text("a")), tlv(0x0C, text("a"))})})});
       })},
      {"attribute without value", with([](Skeleton& s) { s.subject = seq({set({seq({oid(kCn)})})}); })},
      {"attribute value does not fit", with([](Skeleton& s) {
         s.subject = seq({set({seq({oid(kCn), h("0C05 41")})})});
       })},
      {"attribute value length 83", with([](Skeleton& s) {
         // The length would be 1 and the byte is there; the three-byte length form is what gets
         // refused. This case uses the issuer, so both names go through the same checks.
         s.issuer = seq({set({seq({oid(kCn), h("0C83000001 41")})})});
       })},
      {"invalid UTF-8", with([](Skeleton& s) { s.subject = seq({set({atv(kCn, 0x0C, "\xC3")})}); })},
      {"invalid UTF-8 in a PrintableString", with([](Skeleton& s) {
         s.issuer = seq({set({atv(kCn, 0x13, "\xFF")})});
       })},
      {"BMPString of odd length", with([](Skeleton& s) { s.subject = seq({set({atv(kCn, 0x1E, "A")})}); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = c.der;  // exactly the case's bytes, for asan
    const auto d = x509::parse_details(der);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::UnsupportedCard);
  }
}

// The TBS content cut at every length and wrapped again: refused except where the cut
// falls between the elements that follow subjectPublicKeyInfo.
TEST(X509Walk, EveryCutOfTheTbsContent) {
  Skeleton s;
  // Two elements behind the public key, so there is a boundary inside the tail as well as at both
  // of its ends. The subject key identifier is in the second one.
  s.tail = join({tlv(0xA1, h("0001")), extensions({ext("551D0E", h("0401AA")), key_usage("03020780")})});
  const Bytes fields = s.tbs_content();
  const std::size_t spki_end = fields.size() - s.tail.size();
  // The A1 element takes four bytes: tag, length and two of content.
  const std::size_t a1_end = spki_end + 4;
  for (std::size_t cut = 0; cut <= fields.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The header is written anew for each cut, so the outer lengths agree and the shortened
    // content is the one thing wrong.
    const Bytes der = seq({tlv(0x30, Bytes(fields.begin(), fields.begin() + cut)), s.outer_alg,
                           s.signature});
    // At these three cuts the TBS ends on an element boundary with every required field present,
    // so it is a complete certificate with fewer optional elements.
    const bool valid = cut == spki_end || cut == a1_end || cut == fields.size();
    EXPECT_EQ(x509::parse_details(der).has_value(), valid);
    // public_key stops at the key and does not look at what follows, so a cut inside the tail does
    // not matter to it.
    EXPECT_EQ(x509::public_key(der).has_value(), cut >= spki_end);
    const auto ski = x509::subject_key_identifier(der);
    // Looking for an extension means walking the tail, so a broken tail is refused here too. At
    // the two shorter valid cuts the walk succeeds and finds nothing.
    EXPECT_EQ(ski.has_value(), valid);
    if (ski) {
      EXPECT_EQ(ski->has_value(), cut == fields.size());
    }
  }
}

// parse decides by the algorithm outside the TBS: the SHA-1 case changes outer_alg alone, leaves
// SHA-256 inside and is still accepted. The OID must match in full, so one more byte at its end is
// refused, while the parameters may be anything or missing.
TEST(X509Parse, ComponentCertificates) {
  struct Case {
    std::string name;
    Bytes der;
    std::optional<bool> uses_sha256;  // none: refused
  } cases[] = {
      {"sha256WithRSAEncryption", Skeleton{}.der(), true},
      {"sha1WithRSAEncryption", with([](Skeleton& s) { s.outer_alg = alg(kSha1Rsa); }), false},
      {"parameters not examined", with([](Skeleton& s) { s.outer_alg = seq({oid(kSha1Rsa), h("0401AA")}); }), false},
      {"no parameters", with([](Skeleton& s) { s.outer_alg = seq({oid(kSha256Rsa)}); }), true},
      {"sha384WithRSAEncryption", with([](Skeleton& s) { s.outer_alg = alg(kSha384Rsa); }), std::nullopt},
      {"md5WithRSAEncryption", with([](Skeleton& s) { s.outer_alg = alg("2A864886F70D010104"); }), std::nullopt},
      {"longer OID", with([](Skeleton& s) { s.outer_alg = alg("2A864886F70D01010B01"); }), std::nullopt},
      {"algorithm not an OID", with([](Skeleton& s) { s.outer_alg = seq({tlv(0x04, h(kSha256Rsa))}); }), std::nullopt},
      {"algorithm under 2 bytes", with([](Skeleton& s) { s.outer_alg = h("300106"); }), std::nullopt},
      {"algorithm not a SEQUENCE", with([](Skeleton& s) { s.outer_alg[0] = 0x31; }), std::nullopt},
      {"signature not a BIT STRING", with([](Skeleton& s) { s.signature = h("0403 00CAFE"); }), std::nullopt},
      {"signature with unused bits", with([](Skeleton& s) { s.signature = h("0303 01CAFE"); }), std::nullopt},
      {"signature empty", with([](Skeleton& s) { s.signature = h("0300"); }), std::nullopt},
      {"TBS is the last element", with([](Skeleton& s) { s.after_tbs = {}; s.outer_alg.clear(); s.signature.clear(); }), std::nullopt},
      {"algorithm is the last element", with([](Skeleton& s) { s.signature.clear(); }), std::nullopt},
      {"key not rsaEncryption", with([](Skeleton& s) {
         // parse_details takes public key info of any content, but parse hands out the key, so
         // another key algorithm is refused here.
         s.spki = seq({alg("2A8648CE3D0201"), tlv(0x03, h("0004AABB"))});
       }), std::nullopt},
      {"key BIT STRING with unused bits", with([](Skeleton& s) {
         // The first byte says one unused bit, although a key always fills whole bytes.
         s.spki = seq({alg(kRsa), tlv(0x03, join({h("01"), seq({tlv(0x02, kModulus), tlv(0x02, h("03"))})}))});
       }), std::nullopt},
      {"key without exponent", with([](Skeleton& s) {
         s.spki = seq({alg(kRsa), tlv(0x03, join({h("00"), seq({tlv(0x02, kModulus)})}))});
       }), std::nullopt},
      {"key not a SEQUENCE", with([](Skeleton& s) {
         // The modulus stands directly in the BIT STRING, without the SEQUENCE that should hold
         // both numbers.
         s.spki = seq({alg(kRsa), tlv(0x03, join({h("00"), tlv(0x02, kModulus)}))});
       }), std::nullopt},
      {"key info of another tag", with([](Skeleton& s) { s.spki[0] = 0x31; }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = x509::parse(c.der);
    // Must hold before the branch below, which dereferences uses_sha256 whenever there is a
    // result.
    ASSERT_EQ(got.has_value(), c.uses_sha256.has_value());
    if (got) {
      EXPECT_EQ(got->uses_sha256, *c.uses_sha256);
    } else {
      EXPECT_EQ(got.error(), Error::UnsupportedCard);
    }
  }
}

TEST(X509Extensions, KeyIdentifiers) {
  // The identifier is an OCTET STRING inside the OCTET STRING that ext adds. Both wrappers come
  // off, leaving 01 02 03.
  const Bytes ski = ext("551D0E", h("0403 010203"));
  struct Case {
    std::string name;
    Bytes tail;
    std::optional<std::string> ski, aki;  // hex; none: absent
    bool ok = true;
  } cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"both", extensions({ski, ext("551D23", h("3005 8003 0A0B0C"))}), "010203", "0A0B0C"},
      {"found past keyUsage", extensions({key_usage("03020780"), ski}), "010203", std::nullopt},
      {"AKI without keyIdentifier", extensions({ext("551D23", h("3004 A1020500"))}), std::nullopt, std::nullopt},
      {"AKI empty", extensions({ext("551D23", h("3000"))}), std::nullopt, std::nullopt},
      {"AKI keyIdentifier that does not fit", extensions({ext("551D23", h("3002 8005"))}), std::nullopt, std::nullopt},
      {"critical", extensions({ext("551D0E", h("0401FF"), true)}), "FF", std::nullopt},
      {"first of two", extensions({ski, ext("551D0E", h("0401FF"))}), "010203", std::nullopt},
      {"in a second extensions element", join({extensions({ext("551D13", h("3000"))}), extensions({ski})}), "010203", std::nullopt},
  };
  // In 30 05 80 03 0A 0B 0C the tag 80 marks keyIdentifier inside the authority extension. If it
  // is missing, or announces more bytes than there are as in 30 02 80 05, the answer is "absent"
  // and not an error. Unlike the look for key usage flags, this search goes on past keyUsage and
  // into a second extensions element.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = with([&](Skeleton& s) { s.tail = c.tail; });
    const auto got_ski = x509::subject_key_identifier(der);
    const auto got_aki = x509::authority_key_identifier(der);
    ASSERT_TRUE(got_ski);
    ASSERT_TRUE(got_aki);
    EXPECT_EQ(got_ski->has_value(), c.ski.has_value());
    if (*got_ski && c.ski) {
      EXPECT_EQ(hex(**got_ski), *c.ski);
    }
    EXPECT_EQ(got_aki->has_value(), c.aki.has_value());
    if (*got_aki && c.aki) {
      EXPECT_EQ(hex(**got_aki), *c.aki);
    }
  }
  // Shapes that are refused.
  const Bytes bad[] = {
      with([](Skeleton& s) { s.tail = extensions({ext("551D0E", h("0301AA"))}); }),
      with([](Skeleton& s) { s.tail = extensions({ext("551D0E", h("0405AA"))}); }),
      with([](Skeleton& s) { s.tail = extensions({key_usage("03020880"), ext("551D0E", h("0401AA"))}); }),
      with([](Skeleton& s) { s.tail = extensions({h("3001 06"), ext("551D0E", h("0401AA"))}); }),
      with([](Skeleton& s) { s.version = h("A0 03 020102"); s.tail = h("A3"); }),
  };
  // A search for one extension also checks what it passes on the way: a keyUsage with 8 unused
  // bits or an extension of one byte is refused although a good identifier follows. In the last
  // case a single byte is left over after the public key.
  for (const Bytes& der : bad) {
    EXPECT_TRUE(refused(x509::subject_key_identifier(der)));
  }
  // The content of this extension must be a SEQUENCE, and here it is an OCTET STRING.
  EXPECT_TRUE(refused(x509::authority_key_identifier(with([](Skeleton& s) {
              s.tail = extensions({ext("551D23", h("0401AA"))});
            }))));
  // Any three-byte OID can be asked for; the content inside the OCTET STRING comes back.
  const Bytes der = with([](Skeleton& s) { s.tail = extensions({ext("551D13", h("30030101FF"))}); });
  // These are the OID content bytes without tag and length: 55 1D 13 is 2.5.29.19.
  const std::array<std::uint8_t, 3> basic_constraints{0x55, 0x1D, 0x13};
  // Just the extension's own OCTET STRING comes off here; the SEQUENCE inside is handed back
  // undecoded, unlike with the two key identifier functions.
  EXPECT_EQ(hex(**x509::extension_value(der, basic_constraints)), "30030101FF");
  const std::array<std::uint8_t, 3> other{0x55, 0x1D, 0x1F};
  // A readable certificate without that extension gives success with nothing inside.
  EXPECT_EQ(*x509::extension_value(der, other), std::nullopt);
}

// Tag 17 takes exactly YYMMDDHHMMSSZ and tag 18 exactly YYYYMMDDHHMMSSZ: no offsets, fractions or
// missing seconds. Hours end at 23, minutes and seconds at 59. The day is checked against 1 to 31
// whatever the month, so 31 February 2025 passes and runs on three days past the 28th to 3 March.
TEST(X509Time, ParseTime) {
  struct Case {
    std::uint8_t tag;
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {0x17, "491231235959Z", 2524607999},   // 2049-12-31T23:59:59Z
      {0x17, "500101000000Z", -631152000},   // 1950-01-01T00:00:00Z
      {0x17, "250101000000Z", 1735689600},
      {0x17, "700101000000Z", 0},
      {0x18, "21000101000000Z", 4102444800},
      {0x18, "19691231235959Z", -1},
      {0x18, "00000101000000Z", -62167219200},
      {0x18, "20000229120000Z", 951825600},
      {0x17, "250231000000Z", 1740960000},   // 31 February counts on to 3 March
      {0x17, "250303000000Z", 1740960000},
      {0x17, "250101000060Z", std::nullopt},
      {0x17, "250101006000Z", std::nullopt},
      {0x17, "250101240000Z", std::nullopt},
      {0x17, "250001000000Z", std::nullopt},
      {0x17, "251301000000Z", std::nullopt},
      {0x17, "250100000000Z", std::nullopt},
      {0x17, "250132000000Z", std::nullopt},
      {0x17, "2501010000000", std::nullopt},   // no Z
      {0x17, "2501010000Z", std::nullopt},     // no seconds
      {0x17, "250101000000+0100", std::nullopt},
      {0x17, "2501010000+0100", std::nullopt},
      {0x17, "2501010000 0Z", std::nullopt},
      {0x17, "-50101000000Z", std::nullopt},
      {0x18, "250101000000Z", std::nullopt},   // UTCTime text as GeneralizedTime
      {0x17, "20250101000000Z", std::nullopt},
      {0x18, "20250101000000.5Z", std::nullopt},
      {0x18, "2025010100000Z0", std::nullopt},
      {0x18, "2O250101000000Z", std::nullopt},
      {0x13, "250101000000Z", std::nullopt},
      {0x17, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes content = text(c.text);
    const auto got = x509::parse_time(c.tag, content);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.seconds);
    } else {
      EXPECT_EQ(got.error(), Error::UnsupportedCard);
    }
  }
}

// Days count from 1 January 1970 and go negative before it.
TEST(X509Time, DaysFromCivil) {
  EXPECT_EQ(x509::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(x509::days_from_civil(1969, 12, 31), -1);
  // 30 years of 365 days and 7 leap days reach 1 January 2000 at 10957; 31 days of January and 29
  // of February make 11017.
  EXPECT_EQ(x509::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(x509::days_from_civil(2025, 2, 31), x509::days_from_civil(2025, 3, 3));
  // 2024 has a 29 February, so the 30th is one day over; in 2025 above, the 31st is three days
  // over.
  EXPECT_EQ(x509::days_from_civil(2024, 2, 30), x509::days_from_civil(2024, 3, 1));
  EXPECT_EQ(x509::days_from_civil(1, 1, 1), -719162);
  // Every day from 1600 to 2400 follows the one before it.
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The start value comes from the function itself, so the loop proves that the steps are even;
  // the fixed dates above tie the count to the calendar. The span holds two full 400-year cycles,
  // with years such as 1700 that are divisible by 100 but not leap and 2000 that is.
  std::int64_t expected = x509::days_from_civil(1600, 1, 1);
  for (int y = 1600; y < 2400; ++y) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    for (unsigned m = 1; m <= 12; ++m) {
      const int days = month_days[m - 1] + (m == 2 && leap ? 1 : 0);
      for (unsigned d = 1; d <= static_cast<unsigned>(days); ++d) {
        // ASSERT stops at the first wrong day, since one slip would make every later day fail too.
        ASSERT_EQ(x509::days_from_civil(y, m, d), expected) << y << "-" << m << "-" << d;
        ++expected;
      }
    }
  }
}

// Leading zero bytes are dropped as long as one byte remains, so 00 00 gives "00" and not an empty
// string. An empty INTEGER has no value and is refused. hex_upper, by contrast, prints every byte
// it gets.
TEST(X509Text, SerialHex) {
  EXPECT_EQ(*x509::serial_hex(h("000A01")), "0A01");
  EXPECT_EQ(*x509::serial_hex(h("00")), "00");
  EXPECT_EQ(*x509::serial_hex(h("0000")), "00");
  EXPECT_EQ(*x509::serial_hex(h("FF")), "FF");  // two's complement bytes as they are
  EXPECT_EQ(*x509::serial_hex(h("00FF10")), "FF10");
  EXPECT_TRUE(refused(x509::serial_hex({})));
  EXPECT_EQ(x509::hex_upper(h("00abCD7f")), "00ABCD7F");
  EXPECT_EQ(x509::hex_upper({}), "");
}

// The tag selects the reading. 0C, 12, 13 and 16 must be valid UTF-8 and are kept as they are; 14
// is Latin-1, so E9 becomes C3 A9; 1E is big-endian UTF-16, where D834 DD1E pairs up to U+1D11E
// and half a pair is refused. The other tags here give "#" and the hex of the whole element. One
// expected text has an explicit length of 4 because it ends in a zero byte.
TEST(X509Text, DecodeString) {
  struct Case {
    std::uint8_t tag;
    Bytes content;
    std::optional<std::string> text;
  } cases[] = {
      {0x0C, text("a,b+c\"\\ "), "a,b+c\"\\ "},
      {0x0C, text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {0x0C, {}, ""},
      {0x0C, h("C3"), std::nullopt},
      {0x0C, h("C0AF"), std::nullopt},      // overlong
      {0x0C, h("E0808F"), std::nullopt},    // overlong
      {0x0C, h("EDA080"), std::nullopt},    // surrogate
      {0x0C, h("F4908080"), std::nullopt},  // beyond U+10FFFF
      {0x0C, h("80"), std::nullopt},
      {0x0C, h("E282"), std::nullopt},
      {0x12, text("0123"), "0123"},
      {0x13, text("Printable"), "Printable"},
      {0x16, text("a@b.c"), "a@b.c"},
      {0x16, h("FF"), std::nullopt},
      {0x14, h("E9"), "\xC3\xA9"},
      {0x14, h("41FF00"), std::string("A\xC3\xBF\0", 4)},
      {0x1E, h("0041 00E9 20AC"), "A\xC3\xA9\xE2\x82\xAC"},
      {0x1E, h("D834DD1E"), "\xF0\x9D\x84\x9E"},  // a surrogate pair
      {0x1E, h("00"), std::nullopt},
      {0x1E, h("D834"), std::nullopt},
      {0x1E, h("D8340041"), std::nullopt},
      {0x1E, h("DD1E"), std::nullopt},
      {0x1E, {}, ""},
      {0x1A, text("AB"), "#1A024142"},
      {0x1C, h("00000041"), "#1C0400000041"},
      {0x04, {}, "#0400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.content));
    const Bytes element = tlv(c.tag, c.content);
    // subspan(2) drops the tag and the single length byte, which is right because these contents
    // are all shorter than 128 bytes. The whole element goes along for the hex form, which
    // includes the header.
    const auto got = x509::decode_string(c.tag, ByteView(element).subspan(2), element);
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.text);
    } else {
      EXPECT_EQ(got.error(), Error::UnsupportedCard);
    }
  }
}

// The input is the content of the name, without its SEQUENCE header. The odd OIDs trace the arc
// rules: 88 37 is 8*128+55 = 1079, and less 80 that gives 2.999; 83 01 is 3*128+1 = 385; leading
// 80 bytes add nothing, so 2A 80 80 01 is 1.2.1. A last arc that breaks off is dropped, and an
// empty OID gives an empty type.
TEST(X509Text, NamesAndTypeNames) {
  struct Case {
    Bytes name;
    std::string text;
  } cases[] = {
      {join({set({atv("550406", 0x13, "ES")}), set({atv("550405", 0x13, "IDCES-00000000T")}),
             set({atv(kCn, 0x0C, "MOCK DNIE (FIRMA)")})}),
       "CN=MOCK DNIE (FIRMA), SERIALNUMBER=IDCES-00000000T, C=ES"},
      {set({atv(kCn, 0x0C, "a"), atv("550404", 0x0C, "b")}), "CN=a+SN=b"},
      {set({atv(kCn, 0x0C, "Doe, John")}), "CN=Doe, John"},
      {set({atv("55040C", 0x0C, "t")}), "2.5.4.12=t"},
      {set({atv("2A864886F70D010901", 0x16, "a@b.c")}), "1.2.840.113549.1.9.1=a@b.c"},
      {set({atv("550461", 0x0C, "x")}), "organizationIdentifier=x"},
      {set({atv("55042A", 0x0C, "x"), atv("550407", 0x0C, "y"), atv("550408", 0x0C, "z"),
            atv("55040A", 0x0C, "o"), atv("55040B", 0x0C, "u")}),
       "GN=x+L=y+ST=z+O=o+OU=u"},
      {set({atv("8837", 0x0C, "x")}), "2.999=x"},
      {set({atv("28", 0x0C, "x")}), "1.0=x"},
      {set({atv("00", 0x0C, "x")}), "0.0=x"},
      {set({atv("55048301", 0x0C, "x")}), "2.5.4.385=x"},
      {set({atv("550483", 0x0C, "x")}), "2.5.4=x"},  // unfinished last arc
      {set({atv("5504", 0x0C, "x")}), "2.5.4=x"},
      {set({atv("", 0x0C, "x")}), "=x"},
      {set({atv("2A808001", 0x0C, "x")}), "1.2.1=x"},
      {set({atv(kCn, 0x1A, "AB")}), "CN=#1A024142"},
      {set({seq({oid(kCn), tlv(0x0C, text("a")), h("FFFF")})}), "CN=a"},  // extra bytes ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rdns = x509::name_rdns(c.name);
    ASSERT_TRUE(rdns) << hex(c.name);
    EXPECT_EQ(x509::rfc4514(*rdns), c.text);
  }
  // The first case again, now as a structure: name_rdns keeps the order of the encoding, and the
  // reversal seen in the text comes from rfc4514.
  const auto dnie = x509::name_rdns(cases[0].name);
  ASSERT_EQ(dnie->size(), 3u);
  EXPECT_EQ((*dnie)[0], x509::Rdn{Attribute("C", "ES")});
  EXPECT_EQ((*dnie)[2], x509::Rdn{Attribute("CN", "MOCK DNIE (FIRMA)")});
  EXPECT_TRUE(x509::name_rdns({})->empty());
  EXPECT_EQ(x509::rfc4514({}), "");
  // Separators are written between RDNs even when one is empty, so three RDNs give two commas
  // whatever they contain.
  EXPECT_EQ(x509::rfc4514({{}, {{"CN", "a"}}, {}}), ", CN=a, ");
}

// take returns three views of the input: the content, the whole element with its header, and what
// follows, where the next step of a walk goes on. It insists on the tag, while skip passes over an
// element of any tag; both refuse one that does not fit.
TEST(X509Walk, TakeAndSkip) {
  const Bytes b = h("0401AA 0500");
  const auto t = x509::take(b, 0x04);
  ASSERT_TRUE(t);
  EXPECT_EQ(hex(t->content), "AA");
  EXPECT_EQ(hex(t->element), "0401AA");
  EXPECT_EQ(hex(t->rest), "0500");
  EXPECT_TRUE(refused(x509::take(b, 0x05)));
  EXPECT_TRUE(refused(x509::take(h("04"), 0x04)));
  EXPECT_EQ(hex(*x509::skip(b)), "0500");
  EXPECT_TRUE(refused(x509::skip(h("0402AA"))));
  // The element is complete, one content byte behind a three-byte length, but a length that starts
  // with 83 is refused whatever it says.
  EXPECT_TRUE(refused(x509::skip(h("0483000001AA"))));
}

}  // namespace
