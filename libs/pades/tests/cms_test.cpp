/*
 * Builds detached CMS signatures with the engine and checks them both byte by byte and through
 * OpenSSL. Data flows as in real signing: the content digest goes into signed_attributes, the
 * digest of those attributes is signed with RSA, and signed_data wraps attributes, signature,
 * certificates and an optional time-stamp token. sign_detached runs that path for most tests,
 * using a CA and a leaf certificate that the fixture creates once and the tests share. The layout
 * tests pin the exact encoding, while the OpenSSL tests show that an independent implementation
 * accepts it and rejects mismatches.
 */
#include "pades/cms.hpp"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "der_test_util.hpp"
#include "pades/cert.hpp"
#include "pades/der.hpp"
#include "signing_test_util.hpp"

namespace {

namespace cms = pades::cms;
namespace der = pades::der;
using pades::Bytes;
using pades::ByteView;
using pades_test::hex;
using pades_test::to_hex;
using signing_test::Cert;
using signing_test::Cms;
using signing_test::Deleter;
using signing_test::encode;
using signing_test::parse_cms;
using signing_test::rsa_sign_digest;
using signing_test::sha256;
using signing_test::signer_info;

using Ssv2 = std::unique_ptr<ESS_SIGNING_CERT_V2, Deleter<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>>;

// sk_X509_pop_free needs a second argument, the element destructor, so this wrapper gives Deleter
// a function of one argument. The stack owns its certificates and frees them too.
void x509_stack_free(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), x509_stack_free>>;

// Shared fixture. GoogleTest makes a new object for each test, so the costly keys and certificates
// sit in static members, and tests must treat them as read-only.
class CmsTest : public ::testing::Test {
 protected:
  struct Party {
    signing_test::PKey key;
    Cert cert;
    Bytes der;
    Bytes issuer;  // issuer Name encoding
    Bytes serial;  // serialNumber INTEGER encoding
    // The first member stays empty: building the CMS structures has to work from issuer and serial
    // alone.
    pades::cert::CertificateFields fields() const {
      return {std::nullopt, issuer, serial};
    }
  };

  static void SetUpTestSuite() {
    using signing_test::owned;
    const auto& pki = signing_test::Pki::shared();
    ca_ = new Party;
    leaf_ = new Party;
    ca_->key = owned(pki.ca.key.get());
    ca_->cert = owned(pki.ca.cert.get());
    // The signer's key under a certificate of its own: a name as on a DNIe, and a serial whose
    // INTEGER carries a leading 00.
    leaf_->key = owned(pki.signer.key.get());
    leaf_->cert = pki.issue(leaf_->key.get(), {{{"C", "ES"}, {"CN", "JUAN ESPA\xC3\x91OL (FIRMA)"}}},
                            signing_test::Role::Signer, signing_test::Serial::wide());
    for (Party* p : {ca_, leaf_}) {
      p->der = signing_test::der_of(p->cert.get());
      // This is the issuer's name, not the subject's, because CMS identifies a signer by the
      // issuer and serial number of its certificate.
      p->issuer = encode<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(p->cert.get()));
      p->serial = encode<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get_serialNumber(p->cert.get()));
    }
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete leaf_;
  }

  // The engine's two steps around a signer, as the signing flow runs them.
  static Bytes sign_detached(ByteView content, std::span<const Bytes> chain,
                             std::optional<ByteView> token = std::nullopt,
                             Bytes* attrs_out = nullptr) {
    // Order matters: the attributes carry the content digest, and the signature covers the
    // attributes. The content itself is therefore signed only indirectly.
    const auto digest = sha256(content);
    const Bytes attrs = cms::signed_attributes(digest, leaf_->der, leaf_->fields());
    // The hash runs over the attributes in their SET form (tag 0x31), as CMS requires, although
    // signed_data stores them under another tag.
    const Bytes signature = rsa_sign_digest(leaf_->key.get(), sha256(attrs));
    if (attrs_out) *attrs_out = attrs;
    return cms::signed_data(attrs, signature, leaf_->der, chain, leaf_->fields(), token);
  }

  // Full CMS verification: signature, content digest, chain to the test root,
  // and (CMS_CADES) the ESS signing-certificate binding.
  static bool openssl_verifies(CMS_ContentInfo* ci, ByteView content) {
    // cms_verify reports failures as a non-empty result, so empty means verified. The CA
    // certificate is the trust anchor.
    return signing_test::cms_verify(ci, content, ca_->cert.get(), CMS_CADES).empty();
  }

  static inline Party* ca_ = nullptr;
  static inline Party* leaf_ = nullptr;
  const Bytes content_ = Bytes(5000, 0x25);  // stands in for the PDF byte ranges
};

TEST_F(CmsTest, FixedEncodings) {
  EXPECT_EQ(to_hex(cms::sha256_algorithm()), "30 0B 06 09 60 86 48 01 65 03 04 02 01");
  EXPECT_EQ(to_hex(cms::attribute({1, 2, 840, 113549, 1, 9, 3},
                                  der::oid({1, 2, 840, 113549, 1, 7, 1}))),
            "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
}

TEST_F(CmsTest, SignedAttributesLayout) {
  // A digest of 32 zero bytes is enough here, since nothing is signed, and it keeps the expected
  // messageDigest attribute easy to write down.
  const std::array<std::uint8_t, 32> zeros{};
  const Bytes attrs = cms::signed_attributes(zeros, leaf_->der, leaf_->fields());
  ASSERT_GE(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], 0x31);
  // The three attributes together exceed 127 bytes, so the length takes the long form. Whether one
  // or two length octets follow depends on the size of the issuer name.
  EXPECT_TRUE(attrs[1] == 0x81 || attrs[1] == 0x82);

  auto set = der::read_exact(attrs, 0x31);
  ASSERT_TRUE(set);
  auto list = der::children(set->content);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // DER sorts the members of a SET by their encoding, so the shorter contentType (30 18) comes
  // before messageDigest (30 2F), and signingCertificateV2 comes last.
  EXPECT_EQ(to_hex((*list)[0].encoded),
            "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
  // 0x2F = 47: 11 bytes of OID plus 36 for the SET, which holds the 34-byte OCTET STRING.
  EXPECT_EQ(to_hex((*list)[1].encoded),
            "30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20 " + to_hex(zeros));

  // signingCertificateV2, taken apart from the outside in.
  auto attr = der::children((*list)[2].content);
  ASSERT_TRUE(attr);
  ASSERT_EQ(attr->size(), 2u);
  EXPECT_EQ(to_hex((*attr)[0].encoded), "06 0B 2A 86 48 86 F7 0D 01 09 10 02 2F");
  auto values = der::children((*attr)[1].content);
  ASSERT_EQ(values->size(), 1u);
  const ByteView ssv2 = (*values)[0].encoded;
  auto outer = der::children((*values)[0].content);
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->size(), 1u);
  auto certs = der::children((*outer)[0].content);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);  // one ESSCertIDv2, no policies
  auto id = der::children((*certs)[0].content);
  // SHA-256 is the default hashAlgorithm of ESSCertIDv2, and DER forbids writing a default value.
  // Only the hash and the issuerSerial remain.
  ASSERT_EQ(id->size(), 2u);  // no hashAlgorithm
  const auto cert_hash = sha256(leaf_->der);
  EXPECT_EQ(to_hex((*id)[0].encoded), "04 20 " + to_hex(cert_hash));
  // issuerSerial is a SEQUENCE of GeneralNames and serial. The name sits under an explicit [4] tag
  // (directoryName), so its own SEQUENCE header is kept inside 0xA4.
  EXPECT_EQ(to_hex((*id)[1].encoded),
            to_hex(der::tlv(0x30, pades_test::cat({der::tlv(0x30, der::tlv(0xA4, leaf_->issuer)),
                                                   leaf_->serial}))));

  // OpenSSL writes the same SigningCertificateV2 for this certificate, and accepts ours.
  Ssv2 reference(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), leaf_->cert.get(), nullptr, 1));
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(to_hex(ssv2), to_hex(encode<ESS_SIGNING_CERT_V2, i2d_ESS_SIGNING_CERT_V2>(reference.get())));
  // d2i moves the pointer it is given past the parsed bytes, so it gets a separate variable.
  const unsigned char* p = ssv2.data();
  Ssv2 parsed(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, static_cast<long>(ssv2.size())));
  ASSERT_NE(parsed, nullptr);
  CertStack mine(sk_X509_new_null());
  // The stack frees its elements, so it must get a copy; pushing the fixture's own certificate
  // would free it twice.
  sk_X509_push(mine.get(), X509_dup(leaf_->cert.get()));
  EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, parsed.get(), mine.get(), 1), 1);
  CertStack other(sk_X509_new_null());
  sk_X509_push(other.get(), X509_dup(ca_->cert.get()));
  // The CA certificate has a different hash, issuer and serial combination from the one bound in
  // the attribute, so the check must not report a match.
  EXPECT_NE(OSSL_ESS_check_signing_certs(nullptr, parsed.get(), other.get(), 1), 1);
}

TEST_F(CmsTest, OpenSslVerifiesDetachedSignature) {
  const std::vector<Bytes> chain{ca_->der};
  const Bytes signed_data = sign_detached(content_, chain);
  Cms ci = parse_cms(signed_data);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(ci.get())), NID_pkcs7_signed);
  EXPECT_EQ(CMS_is_detached(ci.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(ci.get())), NID_pkcs7_data);
  EXPECT_TRUE(openssl_verifies(ci.get(), content_));

  auto* infos = CMS_get0_SignerInfos(ci.get());
  ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 1);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  EXPECT_EQ(CMS_signed_get_attr_count(si), 3);
  // The search starts at -1, before the first attribute, and -1 as a result means not found.
  EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), -1);
  EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1), 0);
  // -1 means that the unsigned attribute field is absent altogether; a field that was present but
  // empty would give 0.
  EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
  // Returns 0 when the certificate matches the signer identifier, here issuer and serial.
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, leaf_->cert.get()), 0);

  // Our bytes are already canonical DER: OpenSSL re-encodes them unchanged.
  EXPECT_EQ(to_hex(encode<CMS_ContentInfo, i2d_CMS_ContentInfo>(ci.get())), to_hex(signed_data));
}

TEST_F(CmsTest, OpenSslRejectsWhatDoesNotMatch) {
  const std::vector<Bytes> chain{ca_->der};
  Bytes changed = content_;
  // Flipping one bit alters the content digest. The signature over the attributes still holds, but
  // messageDigest no longer agrees with the content.
  changed[100] ^= 1;
  Cms ci = parse_cms(sign_detached(content_, chain));
  ASSERT_NE(ci, nullptr);
  EXPECT_FALSE(openssl_verifies(ci.get(), changed));

  // Attributes that name another certificate: the signature is fine, the ESS binding is not.
  const auto digest = sha256(content_);
  // The CA's DER is hashed while issuer and serial stay the leaf's, and the signature is made over
  // exactly these attributes. That leaves the certificate hash as the one thing that can fail.
  const Bytes attrs = cms::signed_attributes(digest, ca_->der, leaf_->fields());
  const Bytes sig = rsa_sign_digest(leaf_->key.get(), sha256(attrs));
  Cms wrong = parse_cms(cms::signed_data(attrs, sig, leaf_->der, chain, leaf_->fields(), {}));
  ASSERT_NE(wrong, nullptr);
  EXPECT_FALSE(openssl_verifies(wrong.get(), content_));

}

TEST_F(CmsTest, SignedDataLayout) {
  Bytes attrs;
  const std::vector<Bytes> chain{ca_->der};
  const Bytes out = sign_detached(content_, chain, std::nullopt, &attrs);

  auto ci = der::read_exact(out, 0x30);
  ASSERT_TRUE(ci);
  auto ci_parts = der::children(ci->content);
  ASSERT_EQ(ci_parts->size(), 2u);
  // The OID of signedData. The structure itself follows under an explicit [0] tag, hence the extra
  // SEQUENCE read below.
  EXPECT_EQ(to_hex((*ci_parts)[0].encoded), "06 09 2A 86 48 86 F7 0D 01 07 02");
  EXPECT_EQ((*ci_parts)[1].tag, 0xA0);
  auto sd = der::read_exact((*ci_parts)[1].content, 0x30);
  ASSERT_TRUE(sd);
  auto sd_parts = der::children(sd->content);
  ASSERT_EQ(sd_parts->size(), 5u);  // no crls
  EXPECT_EQ(to_hex((*sd_parts)[0].encoded), "02 01 01");
  EXPECT_EQ(to_hex((*sd_parts)[1].encoded), "31 0D 30 0B 06 09 60 86 48 01 65 03 04 02 01");
  // encapContentInfo holds just the data OID and no content, which is what makes the signature
  // detached.
  EXPECT_EQ(to_hex((*sd_parts)[2].encoded), "30 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
  EXPECT_EQ((*sd_parts)[3].tag, 0xA0);
  EXPECT_EQ((*sd_parts)[4].tag, 0x31);

  const auto si = signer_info(out);
  ASSERT_EQ(si.size(), 6u);
  EXPECT_EQ(to_hex(si[0].encoded), "02 01 01");
  EXPECT_EQ(to_hex(si[1].encoded),
            to_hex(der::tlv(0x30, pades_test::cat({leaf_->issuer, leaf_->serial}))));
  EXPECT_EQ(to_hex(si[2].encoded), "30 0B 06 09 60 86 48 01 65 03 04 02 01");
  // The signed attributes differ from the hashed bytes in the first octet only.
  ASSERT_EQ(si[3].encoded.size(), attrs.size());
  // The field is [0] IMPLICIT, so 0xA0 takes the place of the SET tag 0x31. A verifier puts 0x31
  // back before hashing, so any other difference would break the signature.
  EXPECT_EQ(si[3].encoded[0], 0xA0);
  EXPECT_TRUE(std::equal(attrs.begin() + 1, attrs.end(), si[3].encoded.begin() + 1));
  // The RSA signature algorithm carries an explicit NULL parameter (05 00), while the SHA-256
  // identifier above has none.
  EXPECT_EQ(to_hex(si[4].encoded), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
  EXPECT_EQ(si[5].tag, 0x04);  // ends with the signature
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  EXPECT_EQ(si[5].content.size(), 256u);
}

TEST_F(CmsTest, CertificateList) {
  // Returns the certificates in stored order as hex strings, which stay valid after the views into
  // `signed_data` are gone. Index 3 is the certificates field, after version, digest algorithms
  // and content info.
  auto certs_of = [](ByteView signed_data) {
    auto ci = der::children(der::read_exact(signed_data, 0x30)->content);
    auto sd = der::read_exact((*ci)[1].content, 0x30);
    auto field = (*der::children(sd->content))[3];
    std::vector<std::string> out;
    const auto certs = der::children(field.content);
    for (const auto& c : *certs) out.push_back(to_hex(c.encoded));
    return out;
  };
  const std::string leaf = to_hex(leaf_->der), ca = to_hex(ca_->der);
  const auto sorted = [](std::vector<std::string> v) {
    // Mirrors the DER order of a SET OF: the decoded octets are compared as unsigned values.
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      const Bytes x = hex(a), y = hex(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    return v;
  };

  // Copies of the signer's certificate in the chain are dropped, because the signer is added
  // anyway. Other duplicates stay: a chain of CA, CA gives three entries.
  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    std::vector<std::string> expected;
  } cases[] = {
      {"no chain", {}, {leaf}},
      {"chain repeats the signer", {leaf_->der}, {leaf}},
      {"chain with the issuer", {ca_->der}, sorted({leaf, ca})},
      {"issuer and signer", {leaf_->der, ca_->der, leaf_->der}, sorted({leaf, ca})},
      {"issuer twice is kept twice", {ca_->der, ca_->der}, sorted({leaf, ca, ca})},
  };
  for (const auto& c : cases) {
    const Bytes out = sign_detached(content_, c.chain);
    EXPECT_EQ(certs_of(out), c.expected) << c.what;
    Cms ci = parse_cms(out);
    ASSERT_NE(ci, nullptr) << c.what;
    // Without the issuer in the SignedData the store still holds the root.
    EXPECT_TRUE(openssl_verifies(ci.get(), content_)) << c.what;
  }
}

TEST_F(CmsTest, TimeStampTokenIsTheOnlyUnsignedAttribute) {
  // Any complete ContentInfo serves as a token here; a second signature is one.
  const std::vector<Bytes> chain{ca_->der};
  const Bytes token = sign_detached(hex("01 02 03"), chain);
  const Bytes out = sign_detached(content_, chain, ByteView(token));

  const auto si = signer_info(out);
  ASSERT_EQ(si.size(), 7u);
  EXPECT_EQ(si[5].tag, 0x04);
  // Unsigned attributes sit under [1]. They come after the signature and are not covered by it, so
  // a token can be added without signing again.
  EXPECT_EQ(si[6].tag, 0xA1);
  auto attrs = der::children(si[6].content);
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ(to_hex((*attrs)[0].encoded), to_hex(cms::attribute({1, 2, 840, 113549, 1, 9, 16, 2, 14}, token)));

  Cms ci = parse_cms(out);
  ASSERT_NE(ci, nullptr);
  EXPECT_TRUE(openssl_verifies(ci.get(), content_));
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
  EXPECT_EQ(CMS_unsigned_get_attr_count(info), 1);
  // The -3 makes the lookup succeed only if the attribute occurs exactly once and has a single
  // value. For a SEQUENCE the returned string holds the whole element, header included, so it can
  // be compared with the full token.
  const auto* seq = static_cast<const ASN1_STRING*>(CMS_unsigned_get0_data_by_OBJ(
      info, OBJ_nid2obj(NID_id_smime_aa_timeStampToken), -3, V_ASN1_SEQUENCE));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(to_hex(ByteView(ASN1_STRING_get0_data(seq), static_cast<std::size_t>(ASN1_STRING_length(seq)))),
            to_hex(token));
  EXPECT_EQ(to_hex(encode<CMS_ContentInfo, i2d_CMS_ContentInfo>(ci.get())), to_hex(out));
}

// Runs the lookup on the subject of a real certificate: the name has to pass through issuing, and
// the outer SEQUENCE comes off before common_name sees it.
TEST_F(CmsTest, CommonNameOfTheTestSubject) {
  const Bytes subject = encode<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(leaf_->cert.get()));
  auto name = der::read_exact(subject, 0x30);
  ASSERT_TRUE(name);
  EXPECT_EQ(pades::cert::common_name(name->content), "JUAN ESPA\xC3\x91OL (FIRMA)");
}

}  // namespace
