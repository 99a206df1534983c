#include "pades/cms.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "der_test_util.hpp"
#include "pades/cert.hpp"
#include "pades/der.hpp"

namespace {

namespace cms = pades::cms;
namespace der = pades::der;
using pades::Bytes;
using pades::ByteView;
using pades_test::hex;
using pades_test::to_hex;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Ssv2 = std::unique_ptr<ESS_SIGNING_CERT_V2, Deleter<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>>;

void x509_stack_free(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), x509_stack_free>>;

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

template <class T, int (*I2D)(T*, unsigned char**)>
Bytes encode(T* value) {
  unsigned char* buf = nullptr;
  const int n = I2D(value, &buf);
  EXPECT_GT(n, 0);
  Bytes out(buf, buf + std::max(n, 0));
  OPENSSL_free(buf);
  return out;
}
int i2d_name(X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); }
int i2d_cert(X509* c, unsigned char** p) { return i2d_X509(c, p); }
int i2d_int(ASN1_INTEGER* i, unsigned char** p) { return i2d_ASN1_INTEGER(i, p); }
int i2d_ssv2(ESS_SIGNING_CERT_V2* s, unsigned char** p) { return i2d_ESS_SIGNING_CERT_V2(s, p); }
int i2d_cms(CMS_ContentInfo* c, unsigned char** p) { return i2d_CMS_ContentInfo(c, p); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  // A 20-octet serial with the top bit set, so its INTEGER carries a leading 00.
  BIGNUM* bn = BN_new();
  BN_rand(bn, 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ES"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509* signer_cert = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer_cert, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  }
  EXPECT_GT(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

// RSA PKCS#1 v1.5 over a SHA-256 digest, the way a card signs.
Bytes rsa_sign(EVP_PKEY* key, ByteView digest) {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  return sig;
}

class CmsTest : public ::testing::Test {
 protected:
  struct Party {
    PKey key;
    Cert cert;
    Bytes der;
    Bytes issuer;  // issuer Name encoding
    Bytes serial;  // serialNumber INTEGER encoding
    pades::cert::CertificateFields fields() const {
      return {std::nullopt, issuer, serial};
    }
  };

  static void SetUpTestSuite() {
    ca_ = new Party;
    leaf_ = new Party;
    ca_->key.reset(EVP_RSA_gen(2048));
    leaf_->key.reset(EVP_RSA_gen(2048));
    ca_->cert = make_cert(ca_->key.get(), "Test Root", nullptr, nullptr, true);
    leaf_->cert = make_cert(leaf_->key.get(), "JUAN ESPA\xC3\x91OL (FIRMA)", ca_->cert.get(),
                            ca_->key.get(), false);
    for (Party* p : {ca_, leaf_}) {
      p->der = encode<X509, i2d_cert>(p->cert.get());
      p->issuer = encode<X509_NAME, i2d_name>(X509_get_issuer_name(p->cert.get()));
      p->serial = encode<ASN1_INTEGER, i2d_int>(X509_get_serialNumber(p->cert.get()));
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
    const auto digest = sha256(content);
    const Bytes attrs = cms::signed_attributes(digest, leaf_->der, leaf_->fields());
    const Bytes signature = rsa_sign(leaf_->key.get(), sha256(attrs));
    if (attrs_out) *attrs_out = attrs;
    return cms::signed_data(attrs, signature, leaf_->der, chain, leaf_->fields(), token);
  }

  static Cms parse_cms(ByteView der) {
    const unsigned char* p = der.data();
    Cms out(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size());
    return out;
  }

  // Full CMS verification: signature, content digest, chain to the test root,
  // and (CMS_CADES) the ESS signing-certificate binding.
  static bool openssl_verifies(CMS_ContentInfo* ci, ByteView content) {
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca_->cert.get());
    Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    return CMS_verify(ci, nullptr, store.get(), data.get(), nullptr, CMS_BINARY | CMS_CADES) == 1;
  }

  // The elements of the SignerInfo: version, sid, digestAlgorithm, signedAttrs, ...
  static std::vector<der::Tlv> signer_info(ByteView content_info) {
    auto ci = der::read_exact(content_info, 0x30);
    auto ci_parts = der::children(ci->content);
    auto sd = der::read_exact((*ci_parts)[1].content, 0x30);
    auto sd_parts = der::children(sd->content);
    auto infos = der::children((*sd_parts)[4].content);
    EXPECT_EQ(infos->size(), 1u);
    return *der::children((*infos)[0].content);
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
  const std::array<std::uint8_t, 32> zeros{};
  const Bytes attrs = cms::signed_attributes(zeros, leaf_->der, leaf_->fields());
  ASSERT_GE(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], 0x31);
  EXPECT_TRUE(attrs[1] == 0x81 || attrs[1] == 0x82);

  auto set = der::read_exact(attrs, 0x31);
  ASSERT_TRUE(set);
  auto list = der::children(set->content);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(to_hex((*list)[0].encoded),
            "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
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
  ASSERT_EQ(id->size(), 2u);  // no hashAlgorithm
  const auto cert_hash = sha256(leaf_->der);
  EXPECT_EQ(to_hex((*id)[0].encoded), "04 20 " + to_hex(cert_hash));
  EXPECT_EQ(to_hex((*id)[1].encoded),
            to_hex(der::tlv(0x30, pades_test::cat({der::tlv(0x30, der::tlv(0xA4, leaf_->issuer)),
                                                   leaf_->serial}))));

  // OpenSSL writes the same SigningCertificateV2 for this certificate, and accepts ours.
  Ssv2 reference(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), leaf_->cert.get(), nullptr, 1));
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(to_hex(ssv2), to_hex(encode<ESS_SIGNING_CERT_V2, i2d_ssv2>(reference.get())));
  const unsigned char* p = ssv2.data();
  Ssv2 parsed(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, static_cast<long>(ssv2.size())));
  ASSERT_NE(parsed, nullptr);
  CertStack mine(sk_X509_new_null());
  sk_X509_push(mine.get(), X509_dup(leaf_->cert.get()));
  EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, parsed.get(), mine.get(), 1), 1);
  CertStack other(sk_X509_new_null());
  sk_X509_push(other.get(), X509_dup(ca_->cert.get()));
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
  EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), -1);
  EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1), 0);
  EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, leaf_->cert.get()), 0);

  // Our bytes are already canonical DER: OpenSSL re-encodes them unchanged.
  EXPECT_EQ(to_hex(encode<CMS_ContentInfo, i2d_cms>(ci.get())), to_hex(signed_data));
}

TEST_F(CmsTest, OpenSslRejectsWhatDoesNotMatch) {
  const std::vector<Bytes> chain{ca_->der};
  Bytes changed = content_;
  changed[100] ^= 1;
  Cms ci = parse_cms(sign_detached(content_, chain));
  ASSERT_NE(ci, nullptr);
  EXPECT_FALSE(openssl_verifies(ci.get(), changed));

  // Attributes that name another certificate: the signature is fine, the ESS binding is not.
  const auto digest = sha256(content_);
  const Bytes attrs = cms::signed_attributes(digest, ca_->der, leaf_->fields());
  const Bytes sig = rsa_sign(leaf_->key.get(), sha256(attrs));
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
  EXPECT_EQ(to_hex((*ci_parts)[0].encoded), "06 09 2A 86 48 86 F7 0D 01 07 02");
  EXPECT_EQ((*ci_parts)[1].tag, 0xA0);
  auto sd = der::read_exact((*ci_parts)[1].content, 0x30);
  ASSERT_TRUE(sd);
  auto sd_parts = der::children(sd->content);
  ASSERT_EQ(sd_parts->size(), 5u);  // no crls
  EXPECT_EQ(to_hex((*sd_parts)[0].encoded), "02 01 01");
  EXPECT_EQ(to_hex((*sd_parts)[1].encoded), "31 0D 30 0B 06 09 60 86 48 01 65 03 04 02 01");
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
  EXPECT_EQ(si[3].encoded[0], 0xA0);
  EXPECT_TRUE(std::equal(attrs.begin() + 1, attrs.end(), si[3].encoded.begin() + 1));
  EXPECT_EQ(to_hex(si[4].encoded), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
  EXPECT_EQ(si[5].tag, 0x04);  // ends with the signature
  EXPECT_EQ(si[5].content.size(), 256u);
}

TEST_F(CmsTest, CertificateList) {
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
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      const Bytes x = hex(a), y = hex(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    return v;
  };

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
  EXPECT_EQ(si[6].tag, 0xA1);
  auto attrs = der::children(si[6].content);
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ(to_hex((*attrs)[0].encoded), to_hex(cms::attribute({1, 2, 840, 113549, 1, 9, 16, 2, 14}, token)));

  Cms ci = parse_cms(out);
  ASSERT_NE(ci, nullptr);
  EXPECT_TRUE(openssl_verifies(ci.get(), content_));
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci.get()), 0);
  EXPECT_EQ(CMS_unsigned_get_attr_count(info), 1);
  const auto* seq = static_cast<const ASN1_STRING*>(CMS_unsigned_get0_data_by_OBJ(
      info, OBJ_nid2obj(NID_id_smime_aa_timeStampToken), -3, V_ASN1_SEQUENCE));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(to_hex(ByteView(ASN1_STRING_get0_data(seq), static_cast<std::size_t>(ASN1_STRING_length(seq)))),
            to_hex(token));
  EXPECT_EQ(to_hex(encode<CMS_ContentInfo, i2d_cms>(ci.get())), to_hex(out));
}

TEST_F(CmsTest, CommonNameOfTheTestSubject) {
  const Bytes subject = encode<X509_NAME, i2d_name>(X509_get_subject_name(leaf_->cert.get()));
  auto name = der::read_exact(subject, 0x30);
  ASSERT_TRUE(name);
  EXPECT_EQ(pades::cert::common_name(name->content), "JUAN ESPA\xC3\x91OL (FIRMA)");
}

}  // namespace
