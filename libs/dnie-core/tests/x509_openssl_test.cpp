// Certificates made with OpenSSL read to the values OpenSSL itself reads from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "dnie_core/crypto.hpp"
#include "dnie_core/x509.hpp"
#include "der_builder.hpp"
#include "openssl_cert.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using namespace dnie_core::test;
using x509::Attribute;
using x509::RdnList;

namespace {

// OpenSSL prints its own short names; these are the names this reader gives.
std::string reader_type_name(const std::string& dotted) {
  static const std::map<std::string, std::string> names{
      {"2.5.4.3", "CN"}, {"2.5.4.4", "SN"}, {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},  {"2.5.4.8", "ST"}, {"2.5.4.10", "O"},           {"2.5.4.11", "OU"},
      {"2.5.4.42", "GN"}, {"2.5.4.97", "organizationIdentifier"},
  };
  auto it = names.find(dotted);
  return it == names.end() ? dotted : it->second;
}

// Rebuilds the RDN grouping from OpenSSL's flat entry list. Entries of one multi-valued RDN share
// a set number, so a change of that number opens a new RDN. The RDNs stay in the order of the
// encoding; turning them round for display is left to rfc4514.
RdnList openssl_rdns(const X509_NAME* name) {
  RdnList out;
  // Set numbers start at 0, so -1 makes the first entry open an RDN and out.back() below has
  // something to refer to.
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (X509_NAME_ENTRY_set(e) != last_set) {
      out.emplace_back();
      last_set = X509_NAME_ENTRY_set(e);
    }
    char dotted[512];
    // The last argument 1 asks for the dotted number even where OpenSSL knows a name for the type;
    // the table lookup depends on that form.
    EXPECT_GT(OBJ_obj2txt(dotted, sizeof dotted, X509_NAME_ENTRY_get_object(e), 1), 0);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    std::string value;
    switch (ASN1_STRING_type(v)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_T61STRING:
      case V_ASN1_BMPSTRING: {
        // ASN1_STRING_to_UTF8 allocates the buffer, so the text is copied into value before
        // OPENSSL_free releases it.
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, v);
        EXPECT_GE(n, 0);
        value.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
        break;
      }
      default:  // the RFC 4514 hex form of the whole element
        // Tag, length and content are put back together before printing: tag 1A with content "AB"
        // gives "#1A024142".
        value = "#" + hex(tlv(static_cast<std::uint8_t>(ASN1_STRING_type(v)), asn1_bytes(v)));
    }
    out.back().emplace_back(reader_type_name(dotted), value);
  }
  return out;
}

// Drops the RDN boundaries but keeps the order, so the members of a multi-valued RDN end up next
// to each other.
std::vector<Attribute> flat(const RdnList& rdns) {
  std::vector<Attribute> out;
  for (const auto& rdn : rdns) out.insert(out.end(), rdn.begin(), rdn.end());
  return out;
}

// BN_bn2hex writes whole bytes without leading zeros but prints zero as the single digit "0". The
// reader gives "00" for that serial, so this one value is mapped.
std::string openssl_serial(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* text = BN_bn2hex(bn);
  std::string out(text);
  OPENSSL_free(text);
  BN_free(bn);
  return out == "0" ? "00" : out;
}

// The details as OpenSSL reads them from the same bytes.
x509::CertificateDetails openssl_details(const Bytes& der) {
  X509Ptr x = read_cert(der);
  x509::CertificateDetails d;
  // Unreadable input gives default details. Their empty der then makes expect_same report a
  // difference against any real certificate.
  if (!x) return d;
  d.der = der;
  const RdnList subject = openssl_rdns(X509_get_subject_name(x.get()));
  const RdnList issuer = openssl_rdns(X509_get_issuer_name(x.get()));
  d.subject_attributes = flat(subject);
  d.issuer_attributes = flat(issuer);
  // The text is put together by the reader's own rfc4514, so comparing subjects here checks the
  // attributes and their grouping, not the formatting. The formatting is pinned by the literal
  // strings in the tests.
  d.subject = x509::rfc4514(subject);
  d.issuer = x509::rfc4514(issuer);
  d.serial = openssl_serial(x.get());
  d.not_before = openssl_time(X509_get0_notBefore(x.get()));
  d.not_after = openssl_time(X509_get0_notAfter(x.get()));
  const std::uint32_t ku = X509_get_key_usage(x.get());
  // OpenSSL answers UINT32_MAX when there is no keyUsage extension. Taken as a bit mask, that
  // would switch on all nine flags, while the reader reports none.
  const std::uint32_t bits = ku == UINT32_MAX ? 0 : ku;
  d.digital_signature = (bits & KU_DIGITAL_SIGNATURE) != 0;
  d.non_repudiation = (bits & KU_NON_REPUDIATION) != 0;
  d.key_encipherment = (bits & KU_KEY_ENCIPHERMENT) != 0;
  d.data_encipherment = (bits & KU_DATA_ENCIPHERMENT) != 0;
  d.key_agreement = (bits & KU_KEY_AGREEMENT) != 0;
  d.key_cert_sign = (bits & KU_KEY_CERT_SIGN) != 0;
  d.crl_sign = (bits & KU_CRL_SIGN) != 0;
  d.encipher_only = (bits & KU_ENCIPHER_ONLY) != 0;
  d.decipher_only = (bits & KU_DECIPHER_ONLY) != 0;
  return d;
}

// EXPECT rather than ASSERT, so one run shows every field that differs. The nine flags are listed
// in keyUsage bit order, which makes the index in the failure message the bit number: 0 is
// digitalSignature, 8 is decipherOnly.
void expect_same(const x509::CertificateDetails& got, const x509::CertificateDetails& want) {
  EXPECT_EQ(hex(got.der), hex(want.der));
  EXPECT_EQ(got.subject, want.subject);
  EXPECT_EQ(got.issuer, want.issuer);
  EXPECT_EQ(got.subject_attributes, want.subject_attributes);
  EXPECT_EQ(got.issuer_attributes, want.issuer_attributes);
  EXPECT_EQ(got.serial, want.serial);
  EXPECT_EQ(got.not_before, want.not_before);
  EXPECT_EQ(got.not_after, want.not_after);
  const bool g[] = {got.digital_signature, got.non_repudiation, got.key_encipherment,
                    got.data_encipherment, got.key_agreement,   got.key_cert_sign,
                    got.crl_sign,          got.encipher_only,   got.decipher_only};
  const bool w[] = {want.digital_signature, want.non_repudiation, want.key_encipherment,
                    want.data_encipherment, want.key_agreement,   want.key_cert_sign,
                    want.crl_sign,          want.encipher_only,   want.decipher_only};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g[i], w[i]) << "key usage bit " << i;
}

// Everything the reader extracts, compared with OpenSSL's reading of the same bytes.
void expect_as_openssl_reads(const Bytes& der) {
  // x owns whatever the get0 calls below return, so it has to live to the end of the function and
  // those pointers are not freed. A failed ASSERT leaves this helper but not the test that called
  // it.
  X509Ptr x = read_cert(der);
  ASSERT_TRUE(x);
  const auto d = x509::parse_details(der);
  ASSERT_TRUE(d) << debug_text(d.error());
  expect_same(*d, openssl_details(der));

  // The result has two layers: the outer one says whether the certificate could be walked, the
  // inner one whether the extension is there. Hence the double dereference below, and the check
  // that both sides agree on presence before any bytes are compared.
  const auto ski = x509::subject_key_identifier(der);
  ASSERT_TRUE(ski);
  const ASN1_OCTET_STRING* ski_ossl = X509_get0_subject_key_id(x.get());
  EXPECT_EQ(ski->has_value(), ski_ossl != nullptr);
  if (ski_ossl && *ski) {
    EXPECT_EQ(hex(**ski), hex(asn1_bytes(ski_ossl)));
  }
  const auto aki = x509::authority_key_identifier(der);
  ASSERT_TRUE(aki);
  const ASN1_OCTET_STRING* aki_ossl = X509_get0_authority_key_id(x.get());
  EXPECT_EQ(aki->has_value(), aki_ossl != nullptr);
  if (aki_ossl && *aki) {
    EXPECT_EQ(hex(**aki), hex(asn1_bytes(aki_ossl)));
  }

  const EVP_PKEY* pkey = X509_get0_pubkey(x.get());
  const auto key = x509::public_key(der);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->modulus(), crypto::BigUint::from_be(bn_param(pkey, OSSL_PKEY_PARAM_RSA_N)));
  EXPECT_EQ(key->exponent(), crypto::BigUint::from_be(bn_param(pkey, OSSL_PKEY_PARAM_RSA_E)));

  const int sig_nid = X509_get_signature_nid(x.get());
  const auto c = x509::parse(der);
  // parse accepts two signature algorithms, while parse_details and public_key above do not depend
  // on the algorithm. A SHA-384 certificate therefore passes everything up to here, must be
  // refused by parse, and has no signature left to compare.
  if (sig_nid != NID_sha256WithRSAEncryption && sig_nid != NID_sha1WithRSAEncryption) {
    EXPECT_FALSE(c);
    return;
  }
  ASSERT_TRUE(c) << debug_text(c.error());
  EXPECT_EQ(c->uses_sha256, sig_nid == NID_sha256WithRSAEncryption);
  unsigned char* tbs = nullptr;
  // With tbs null OpenSSL allocates the output, which is why it is freed below. The TBS is encoded
  // afresh, so equal bytes show that the reader cut out exactly the signed part, header included.
  const int tbs_len = i2d_re_X509_tbs(x.get(), &tbs);
  ASSERT_GT(tbs_len, 0);
  EXPECT_EQ(hex(c->tbs), hex(Bytes(tbs, tbs + tbs_len)));
  OPENSSL_free(tbs);
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  // Both pointers are borrowed from x. The content of the BIT STRING comes without its leading
  // unused-bits byte, and c->signature must leave that byte out too.
  X509_get0_signature(&sig, &alg, x.get());
  EXPECT_EQ(hex(c->signature), hex(asn1_bytes(sig)));
  EXPECT_EQ(c->public_key.modulus(), key->modulus());
  // The pieces fit together: the self-signature opens to a PKCS#1 block over the hash of tbs.
  const auto opened = c->public_key.raw(crypto::BigUint::from_be(c->signature));
  ASSERT_TRUE(opened);
  Bytes digest;
  if (c->uses_sha256) {
    const auto h = crypto::sha256({c->tbs});
    digest.assign(h.begin(), h.end());
  } else {
    const auto h = crypto::sha1(c->tbs);
    digest.assign(h.begin(), h.end());
  }
  // The hash is the last thing in the block, after the padding and the algorithm prefix, so
  // comparing backwards avoids working out where it starts. It covers 32 bytes for SHA-256 and 20
  // for SHA-1.
  EXPECT_TRUE(std::equal(digest.rbegin(), digest.rend(), opened->rbegin()));
}

// BMPString content is big-endian, so the high byte goes first: U+20AC becomes 20 AC.
Bytes utf16be(std::u16string_view s) {
  Bytes out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
  }
  return out;
}

// Covers the string types that openssl_rdns converts to text, attribute types with and without a
// short name, and RDNs with two members. An entry whose last field is true joins the RDN of the
// entry before it.
TEST(X509OpenSsl, StringTypesAndMultiValuedRdns) {
  CertRecipe recipe;
  recipe.subject = {
      {"2.5.4.6", V_ASN1_PRINTABLESTRING, text("ES")},
      {"2.5.4.8", V_ASN1_UTF8STRING, text("Castell\xC3\xB3n")},
      {"2.5.4.7", V_ASN1_T61STRING, text("Le\xF3n caf\xE9")},
      {"2.5.4.10", V_ASN1_BMPSTRING, utf16be(u"Direcci\u00F3n \u20AC \u4E2D")},
      {"2.5.4.97", V_ASN1_UTF8STRING, text("VATES-Q2826004J")},
      {"2.5.4.12", V_ASN1_UTF8STRING, text("title, with \"quotes\"+plus\\ ")},
      {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, text("someone@example.org")},
      {"0.9.2342.19200300.100.1.25", V_ASN1_IA5STRING, text("example")},
      {"2.5.4.5", V_ASN1_PRINTABLESTRING, text("IDCES-99999999R")},
      {"2.5.4.4", V_ASN1_UTF8STRING, text("ESPA\xC3\x91OLA")},
      {"2.5.4.42", V_ASN1_UTF8STRING, text("CARMEN"), true},
      {"2.5.4.3", V_ASN1_UTF8STRING, text("a")},
      {"2.5.4.4", V_ASN1_UTF8STRING, text("b"), true},
      {"2.999.1", V_ASN1_NUMERICSTRING, text("0123")},
  };
  recipe.issuer = {{"2.5.4.3", V_ASN1_PRINTABLESTRING, text("Test CA")},
                 {"2.5.4.10", V_ASN1_T61STRING, text("\xC7\xE9")}};
  const Bytes der = make_cert(recipe);
  expect_as_openssl_reads(der);

  const auto d = x509::parse_details(der);
  ASSERT_TRUE(d);
  // Values written out, so that a shared mistake with OpenSSL cannot hide. DER orders the
  // members of a SET by their encoding, so the shorter GN comes before SN.
  EXPECT_EQ(d->subject,
            "2.999.1=0123, CN=a+SN=b, GN=CARMEN+SN=ESPA\xC3\x91OLA, SERIALNUMBER=IDCES-99999999R, "
            "0.9.2342.19200300.100.1.25=example, 1.2.840.113549.1.9.1=someone@example.org, "
            "2.5.4.12=title, with \"quotes\"+plus\\ , organizationIdentifier=VATES-Q2826004J, "
            "O=Direcci\xC3\xB3n \xE2\x82\xAC \xE4\xB8\xAD, "
            "L=Le\xC3\xB3n caf\xC3\xA9, ST=Castell\xC3\xB3n, C=ES");
  // RDNs print last to first, so O comes before CN although it was added second. The T61String
  // bytes C7 E9 are read as Latin-1 and come out as C3 87 C3 A9.
  EXPECT_EQ(d->issuer, "O=\xC3\x87\xC3\xA9, CN=Test CA");
  // Fourteen attributes from twelve RDNs: two of the RDNs have two members, and the flat list
  // counts members.
  ASSERT_EQ(d->subject_attributes.size(), 14u);
  // The list keeps the order of the encoding, so C comes first here although it ends the printed
  // subject.
  EXPECT_EQ(d->subject_attributes.front(), Attribute("C", "ES"));
}

// OpenSSL 3 neither writes nor reads a VisibleString in a name (it is not among the
// types of its X509_NAME_ENTRY), so that certificate is an OpenSSL one re-tagged: every
// field reads as OpenSSL reads the original, the re-tagged value in its hex form.
TEST(X509OpenSsl, VisibleStringInARetaggedCertificate) {
  CertRecipe recipe;
  recipe.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, text("ES")},
                  {"2.5.4.11", V_ASN1_PRINTABLESTRING, text("AB")},
                  {"2.5.4.3", V_ASN1_UTF8STRING, text("visible")}};
  recipe.issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, text("issuer")}};
  const Bytes original = make_cert(recipe);
  // The whole element of the PrintableString "AB": tag 13, length 02, then 41 42. Changing the tag
  // byte alone leaves every enclosing length correct.
  const Bytes printable = h("13024142");
  auto at = std::search(original.begin(), original.end(), printable.begin(), printable.end());
  ASSERT_NE(at, original.end());
  // The pattern has to occur once; a second match, in the key or signature bytes for example,
  // would leave it open which one is the name.
  ASSERT_EQ(std::search(at + 1, original.end(), printable.begin(), printable.end()), original.end());
  Bytes retagged = original;
  retagged[static_cast<std::size_t>(at - original.begin())] = 0x1A;

  x509::CertificateDetails want = openssl_details(original);
  // Three expectations follow the changed tag: the kept bytes, the OU attribute and the subject
  // text. The rest must still equal what OpenSSL reads from the original.
  want.der = retagged;
  ASSERT_EQ(want.subject_attributes.at(1), Attribute("OU", "AB"));
  want.subject_attributes[1].second = "#1A024142";
  want.subject = "CN=visible, OU=#1A024142, C=ES";
  const auto got = x509::parse_details(retagged);
  ASSERT_TRUE(got);
  expect_same(*got, want);
}

// The same three attributes seen both ways: reversed in the printed subject, in encoding order in
// the list.
TEST(X509OpenSsl, DnieStyleSubject) {
  CertRecipe recipe;
  recipe.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, text("ES")},
                  {"2.5.4.5", V_ASN1_PRINTABLESTRING, text("IDCES-00000000T")},
                  {"2.5.4.3", V_ASN1_UTF8STRING, text("MOCK DNIE (FIRMA)")}};
  const Bytes der = make_cert(recipe);
  expect_as_openssl_reads(der);
  const auto d = x509::parse_details(der);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->subject, "CN=MOCK DNIE (FIRMA), SERIALNUMBER=IDCES-00000000T, C=ES");
  const std::vector<Attribute> order{
      {"C", "ES"}, {"SERIALNUMBER", "IDCES-00000000T"}, {"CN", "MOCK DNIE (FIRMA)"}};
  EXPECT_EQ(d->subject_attributes, order);
}

// Tries the bits alone and combined. encipherOnly and decipherOnly come with keyAgreement, since
// the standard gives them a meaning only beside it. decipherOnly is bit 8 and so the one that
// needs a second byte in the BIT STRING.
TEST(X509OpenSsl, KeyUsageVariants) {
  const char* variants[] = {
      "digitalSignature",
      "critical,nonRepudiation",
      "keyEncipherment",
      "dataEncipherment",
      "keyAgreement",
      "keyCertSign",
      "cRLSign",
      "keyAgreement,encipherOnly",
      "keyAgreement,decipherOnly",
      "critical,digitalSignature,keyEncipherment,dataEncipherment",
      "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
      "keyCertSign,cRLSign,encipherOnly,decipherOnly",
  };
  for (const char* ku : variants) {
    SCOPED_TRACE(ku);
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, text("key usage")}};
    recipe.extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, ku},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}};
    expect_as_openssl_reads(make_cert(recipe));
  }
  // No keyUsage extension at all, and no extensions at all (v1).
  CertRecipe other;
  other.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, text("no key usage")}};
  other.extensions = {{NID_subject_key_identifier, "hash"}};
  expect_as_openssl_reads(make_cert(other));
  other.extensions.clear();
  // The encoded version is one less than its name, so 0 is v1. Extensions exist from v3 on, which
  // is why they are cleared first.
  other.version = 0;
  const Bytes v1 = make_cert(other);
  expect_as_openssl_reads(v1);
  const auto d = x509::parse_details(v1);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->digital_signature || d->non_repudiation || d->key_encipherment ||
               d->data_encipherment || d->key_agreement || d->key_cert_sign || d->crl_sign ||
               d->encipher_only || d->decipher_only);
  // A missing extension is a successful answer with nothing inside, not an error; the outer
  // dereference relies on that.
  EXPECT_EQ(*x509::subject_key_identifier(v1), std::nullopt);
  EXPECT_EQ(*x509::authority_key_identifier(v1), std::nullopt);
}

// The cases sit on the edges of the date rules. A UTCTime year from 50 to 99 lies in the 1900s and
// one from 00 to 49 in the 2000s, so "500101..." is 1950 and "491231..." is 2049. The serials are
// zero, a value with its top bit set and a 20-byte one. The SHA-384 case also takes the branch of
// expect_as_openssl_reads where parse refuses.
TEST(X509OpenSsl, TimesSerialsAndSignatureAlgorithms) {
  struct Case {
    const char* not_before;
    const char* not_after;
    Bytes serial;
    const EVP_MD* md;
    std::int64_t expect_before, expect_after;
    std::string expect_serial;
  } cases[] = {
      {"250101000000Z", "21000101000000Z", {0x00}, EVP_sha256(), 1735689600, 4102444800, "00"},
      {"500101000000Z", "491231235959Z", {0x0A, 0x01}, EVP_sha1(), -631152000, 2524607999, "0A01"},
      {"20491231235959Z", "20500101000000Z", {0x80}, EVP_sha256(), 2524607999, 2524608000, "80"},
      {"19700101000000Z", "99991231235959Z",
       h("7FEDCBA9876543210FEDCBA9876543210FEDCBA9"), EVP_sha384(), 0, 253402300799,
       "7FEDCBA9876543210FEDCBA9876543210FEDCBA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after);
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, text("times")}};
    recipe.not_before = c.not_before;
    recipe.not_after = c.not_after;
    recipe.serial = c.serial;
    recipe.md = c.md;
    const Bytes der = make_cert(recipe);
    expect_as_openssl_reads(der);
    const auto d = x509::parse_details(der);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->not_before, c.expect_before);
    EXPECT_EQ(d->not_after, c.expect_after);
    EXPECT_EQ(d->serial, c.expect_serial);
  }
}

TEST(X509OpenSsl, ExtraBytesAfterTheCertificateAreNotKept) {
  CertRecipe recipe;
  recipe.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, text("trailing")}};
  const Bytes der = make_cert(recipe);
  Bytes padded = der;
  // The outer length alone decides where the certificate ends. The added bytes finish with 30 83,
  // an incomplete header that could not be walked if the reader went on.
  padded.insert(padded.end(), {0x00, 0x00, 0xFF, 0x30, 0x83});
  const auto d = x509::parse_details(padded);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->der, der);
  EXPECT_TRUE(x509::parse(padded));
}

// Every prefix of a real certificate is refused by every entry point, and never read
// past (the asan preset checks the latter).
TEST(X509OpenSsl, EveryTruncationIsRefused) {
  // Both key identifiers are present, so a refusal below comes from the cut: on a readable
  // certificate a missing extension would count as success.
  CertRecipe recipe;
  recipe.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, text("ES")},
                  {"2.5.4.3", V_ASN1_BMPSTRING, utf16be(u"trunc")}};
  recipe.extensions = {{NID_key_usage, "critical,digitalSignature"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"}};
  const Bytes der = make_cert(recipe);
  // The full certificate must read first, or refusing its prefixes would prove nothing.
  ASSERT_TRUE(x509::parse_details(der));
  ASSERT_TRUE(x509::parse(der));
  for (std::size_t len = 0; len < der.size(); ++len) {
    // A copy of exactly `len` bytes, so that asan sees any read beyond it.
    const Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(len));
    SCOPED_TRACE(len);
    const auto d = x509::parse_details(prefix);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::UnsupportedCard);
    EXPECT_FALSE(x509::parse(prefix));
    EXPECT_FALSE(x509::public_key(prefix));
    EXPECT_FALSE(x509::subject_key_identifier(prefix));
    EXPECT_FALSE(x509::authority_key_identifier(prefix));
  }
}

}  // namespace
