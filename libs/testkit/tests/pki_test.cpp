#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "ovek/hex.hpp"
#include "testkit/crypto.hpp"
#include "testkit/der.hpp"
#include "testkit/files.hpp"
#include "testkit/pki.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pki = testkit::pki;
using ovek::Bytes;

namespace {

using Store = ovek::openssl::Ptr<X509_STORE, X509_STORE_free>;
using StoreCtx = ovek::openssl::Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using Chain = ovek::openssl::Ptr<STACK_OF(X509), free_stack>;

// 0 when OpenSSL accepts the chain leaf <- intermediates <- root for `purpose`, else its error.
int verify(X509* leaf, std::initializer_list<X509*> intermediates, X509* root, int purpose) {
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  Chain untrusted(sk_X509_new_null());
  for (X509* c : intermediates) sk_X509_push(untrusted.get(), c);
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1 ? 0 : X509_STORE_CTX_get_error(ctx.get());
}

std::string name_text(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

struct Chain3 {
  pki::Pkey root_key = pki::rsa_key(2048), ca_key = pki::ec_key(), leaf_key = pki::ec_key();
  pki::Cert root, ca, leaf;
};

// A root with room for one CA below it, a CA that may only issue end entities, a TLS client.
const Chain3& chain() {
  static const Chain3* c = [] {
    auto* c = new Chain3;
    c->root = pki::certificate({.subject = {{"CN", "Kit Root"}, {"O", "Kit"}},
                                .extensions = {pki::ca_constraints(1),
                                               pki::key_usage("keyCertSign,cRLSign"),
                                               pki::subject_key_id()}},
                               c->root_key.get());
    c->ca = pki::certificate({.subject = {{"CN", "Kit CA"}},
                              .serial = 2,
                              .extensions = {pki::ca_constraints(0),
                                             pki::key_usage("keyCertSign"),
                                             pki::subject_key_id(), pki::authority_key_id()}},
                             c->ca_key.get(), c->root_key.get(), c->root.get());
    c->leaf = pki::certificate({.subject = {{"C", "ES"}, {"CN", "Kit Leaf"}},
                                .serial = 3,
                                .extensions = {pki::end_entity_constraints(),
                                               pki::key_usage("digitalSignature"),
                                               pki::extended_key_usage("clientAuth"),
                                               pki::authority_key_id()}},
                               c->leaf_key.get(), c->ca_key.get(), c->ca.get());
    return c;
  }();
  return *c;
}

TEST(Pki, AChainOfRootCaAndLeafVerifiesOnlyForTheGrantedPurpose) {
  const Chain3& c = chain();
  EXPECT_EQ(verify(c.leaf.get(), {c.ca.get()}, c.root.get(), X509_PURPOSE_SSL_CLIENT), 0);
  EXPECT_EQ(verify(c.leaf.get(), {c.ca.get()}, c.root.get(), X509_PURPOSE_SSL_SERVER),
            X509_V_ERR_INVALID_PURPOSE);
  EXPECT_NE(verify(c.leaf.get(), {}, c.root.get(), X509_PURPOSE_SSL_CLIENT), 0);  // no CA

  // The CA's path length forbids a further CA under it.
  const pki::Pkey sub_key = pki::ec_key();
  const pki::Cert sub = pki::certificate({.subject = {{"CN", "Kit Sub CA"}},
                                          .extensions = {pki::ca_constraints()}},
                                         sub_key.get(), c.ca_key.get(), c.ca.get());
  const pki::Cert under = pki::certificate({.subject = {{"CN", "Under Sub"}}}, pki::ec_key().get(),
                                           sub_key.get(), sub.get());
  EXPECT_EQ(verify(under.get(), {sub.get(), c.ca.get()}, c.root.get(), X509_PURPOSE_ANY),
            X509_V_ERR_PATH_LENGTH_EXCEEDED);
}

TEST(Pki, NamesSerialsExtensionsAndSignatureAreTheOnesAskedFor) {
  const Chain3& c = chain();
  EXPECT_EQ(name_text(X509_get_subject_name(c.root.get())), "/CN=Kit Root/O=Kit");
  EXPECT_EQ(name_text(X509_get_issuer_name(c.root.get())), "/CN=Kit Root/O=Kit");
  EXPECT_EQ(name_text(X509_get_issuer_name(c.leaf.get())), "/CN=Kit CA");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.leaf.get())), 3);
  EXPECT_EQ(X509_get_version(c.leaf.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(c.ca.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_signature_nid(c.leaf.get()), NID_ecdsa_with_SHA256);

  EXPECT_EQ(X509_get_pathlen(c.root.get()), 1);
  EXPECT_EQ(X509_get_pathlen(c.ca.get()), 0);
  EXPECT_EQ(X509_get_extension_flags(c.leaf.get()) & EXFLAG_CA, 0U);
  EXPECT_EQ(X509_get_key_usage(c.ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_key_usage(c.leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(c.leaf.get()), static_cast<std::uint32_t>(XKU_SSL_CLIENT));
  for (X509* cert : {c.root.get(), c.ca.get(), c.leaf.get()}) {
    const int ku = X509_get_ext_by_NID(cert, NID_key_usage, -1);
    ASSERT_GE(ku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, ku)), 1);
  }
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(c.leaf.get()),
                                  X509_get0_subject_key_id(c.ca.get())),
            0);
}

TEST(Pki, ValiditySeconds_FromNowOrFixedTimesInTheFormWritten) {
  const pki::Pkey key = pki::ec_key();
  std::time_t now = std::time(nullptr);
  const pki::Cert relative =
      pki::certificate({.subject = {{"CN", "r"}}, .not_before = -3600L, .not_after = 86400L}, key.get());
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(relative.get()),
                           X509_get0_notAfter(relative.get())),
            1);
  EXPECT_EQ(days * 86400 + seconds, 86400 + 3600);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(relative.get()), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(relative.get()), &now), 0);

  const pki::Cert fixed = pki::certificate(
      {.subject = {{"CN", "f"}}, .not_before = "250101000000Z", .not_after = "21000101000000Z"},
      key.get());
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(fixed.get())), V_ASN1_UTCTIME);
  const pki::Cert at = pki::certificate(
      {.subject = {{"CN", "a"}}, .not_before = pki::Time::at(1'800'000'000), .not_after = pki::Time::at(1'800'086'400)},
      key.get());
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(at.get()), 1'800'000'000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(at.get()), 1'800'086'400), 0);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(fixed.get())), V_ASN1_GENERALIZEDTIME);
  ASN1_TIME* t = ASN1_TIME_new();
  ASN1_TIME_set_string(t, "21000101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(fixed.get()), t), 0);
  ASN1_TIME_free(t);
}

TEST(Pki, StringTypesAndWideSerialsAreEncodedAsGiven) {
  const pki::Pkey key = pki::ec_key();
  const pki::Cert cert = pki::certificate(
      {.subject = {{"C", "ES"}, {"serialNumber", "IDCES-1"}, {"CN", "Ñandú"}, {"O", "Kit", V_ASN1_PRINTABLESTRING}},
       .issuer = pki::Name{{"CN", "Somebody Else"}},
       .serial_magnitude = {0x80, 0x01}},
      key.get());
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const int types[] = {V_ASN1_PRINTABLESTRING, V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING,
                       V_ASN1_PRINTABLESTRING};
  ASSERT_EQ(X509_NAME_entry_count(subject), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))), types[i])
        << i;
  }
  EXPECT_EQ(name_text(X509_get_issuer_name(cert.get())), "/CN=Somebody Else");
  // 80 01 is positive: its INTEGER carries a leading 00.
  const Bytes der = pki::der(cert.get());
  const Bytes integer{0x02, 0x03, 0x00, 0x80, 0x01};
  EXPECT_NE(std::search(der.begin(), der.end(), integer.begin(), integer.end()), der.end());
}

TEST(Pki, DerAndPemReadBackAndTheKeyFileIsTheOwnersOnly) {
  const Chain3& c = chain();
  const Bytes der = pki::der(c.leaf.get());
  const pki::Cert back = pki::parse(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_cmp(back.get(), c.leaf.get()), 0);
  Bytes longer = der;
  longer.push_back(0x00);
  EXPECT_FALSE(pki::parse(longer));
  EXPECT_FALSE(pki::parse(Bytes(der.begin(), der.end() - 1)));

  testkit::TempDir dir("testkit-pki");
  pki::write_pem(dir.file("leaf.pem"), c.leaf.get());
  pki::write_private_key(dir.file("leaf.key"), c.leaf_key.get());
  EXPECT_EQ((fs::status(dir.file("leaf.key")).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string cert_pem = testkit::read_text(dir.file("leaf.pem"));
  EXPECT_EQ(cert_pem, pki::pem(c.leaf.get()));
  ovek::openssl::Bio bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  const pki::Cert from_pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(from_pem);
  EXPECT_EQ(X509_cmp(from_pem.get(), c.leaf.get()), 0);

  const std::string key_pem = testkit::read_text(dir.file("leaf.key"));
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ovek::openssl::Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  const pki::Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(c.leaf.get(), key.get()), 1);
  EXPECT_EQ(pki::public_key_der(key.get()), pki::public_key_der(X509_get0_pubkey(c.leaf.get())));
}

TEST(Pki, RsaKeysHaveTheAskedSizeAndExponent65537) {
  const pki::Pkey key = pki::rsa_key(1024);
  const Bytes n = pki::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  EXPECT_EQ(n.size(), 128U);
  EXPECT_GE(n[0], 0x80);
  EXPECT_EQ(pki::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E), (Bytes{0x01, 0x00, 0x01}));
}

TEST(Pki, Sha256SignaturesAreOverTheDigestInfoAndVerifyWithTheCertificatesKey) {
  const pki::Pkey key = pki::rsa_key(1024);
  const Bytes digest = testkit::sha256(Bytes{'x'});
  const Bytes info = pki::sha256_digest_info(digest);
  ASSERT_EQ(info.size(), 19U + 32U);
  EXPECT_EQ(Bytes(info.end() - 32, info.end()), digest);
  const auto signature = pki::rsa_sign_sha256(key.get(), digest);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 128U);
  // Recovering the signed block gives the DigestInfo back: OpenSSL's own verify of the message.
  ovek::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), digest.data(), digest.size()), 1);
  EXPECT_FALSE(pki::rsa_sign_sha256(pki::ec_key().get(), digest));  // not an RSA key
}

TEST(Digest, MatchesKnownValuesForBytesAndText) {
  EXPECT_EQ(ovek::hex::lower(testkit::digest(EVP_sha256(), std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ovek::hex::lower(testkit::sha256(Bytes{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ovek::hex::lower(testkit::digest(EVP_sha1(), std::string_view("abc"))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Der, LengthsTakeTheShortestDefiniteForm) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  const Case cases[] = {
      {0, {0x04, 0x00}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {65535, {0x04, 0x82, 0xFF, 0xFF}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    const Bytes content(c.size, 0x5A);
    const Bytes out = testkit::der::tlv(0x04, content);
    ASSERT_EQ(out.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header)
        << c.size;
  }
  EXPECT_EQ(testkit::der::tlv(0x30, testkit::der::join({testkit::der::tlv(0x0C, testkit::der::text("ab")),
                                                        Bytes{0x05, 0x00}})),
            (Bytes{0x30, 0x06, 0x0C, 0x02, 'a', 'b', 0x05, 0x00}));
}

}  // namespace
