#pragma once
// Certificates made with OpenSSL at test time, and what OpenSSL reads back from them.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnie_core/types.hpp"
#include "ovek/openssl.hpp"

namespace dnie_core::test {

using X509Ptr = ovek::openssl::Cert;
using PkeyPtr = ovek::openssl::Pkey;

// One RSA key for every certificate of a test run (generating keys is slow).
inline EVP_PKEY* test_key() {
  static PkeyPtr key(EVP_RSA_gen(2048));
  return key.get();
}

struct NameEntry {
  std::string oid;  // dotted
  int type;         // V_ASN1_UTF8STRING, ...; the value bytes are stored as they are
  Bytes value;
  bool same_rdn = false;  // joins the previous entry's RDN
};

struct CertRecipe {
  std::vector<NameEntry> subject;
  std::vector<NameEntry> issuer;  // empty: same as subject
  Bytes serial{0x01};             // big-endian magnitude
  std::string not_before = "250101000000Z";
  std::string not_after = "350101000000Z";
  std::vector<std::pair<int, std::string>> extensions;  // (NID, X509V3 config value)
  const EVP_MD* md = EVP_sha256();
  long version = 2;  // v3
};

inline void add_entries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const NameEntry& e : entries) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASSERT_NE(obj, nullptr) << e.oid;
    ASSERT_EQ(X509_NAME_add_entry_by_OBJ(name, obj, e.type, e.value.data(),
                                         static_cast<int>(e.value.size()), -1,
                                         e.same_rdn ? -1 : 0),
              1);
    ASN1_OBJECT_free(obj);
  }
}

inline Bytes make_cert(const CertRecipe& recipe) {
  X509Ptr x(X509_new());
  EXPECT_EQ(X509_set_version(x.get(), recipe.version), 1);
  BIGNUM* bn = BN_bin2bn(recipe.serial.data(), static_cast<int>(recipe.serial.size()), nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  EXPECT_EQ(X509_set_serialNumber(x.get(), serial), 1);
  ASN1_INTEGER_free(serial);
  add_entries(X509_get_subject_name(x.get()), recipe.subject);
  add_entries(X509_get_issuer_name(x.get()), recipe.issuer.empty() ? recipe.subject : recipe.issuer);
  ASN1_TIME* t = ASN1_TIME_new();
  EXPECT_EQ(ASN1_TIME_set_string(t, recipe.not_before.c_str()), 1);
  EXPECT_EQ(X509_set1_notBefore(x.get(), t), 1);
  EXPECT_EQ(ASN1_TIME_set_string(t, recipe.not_after.c_str()), 1);
  EXPECT_EQ(X509_set1_notAfter(x.get(), t), 1);
  ASN1_TIME_free(t);
  EXPECT_EQ(X509_set_pubkey(x.get(), test_key()), 1);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : recipe.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    EXPECT_EQ(X509_add_ext(x.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x.get(), test_key(), recipe.md), 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  EXPECT_GT(len, 0);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

inline X509Ptr read_cert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(x);
  return x;
}

inline Bytes asn1_bytes(const ASN1_STRING* s) {
  const unsigned char* d = ASN1_STRING_get0_data(s);
  return Bytes(d, d + ASN1_STRING_length(s));
}

inline Bytes bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

inline std::int64_t openssl_time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace dnie_core::test
