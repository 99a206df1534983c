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
#include "testkit/pki.hpp"

namespace dnie_core::test {

using X509Ptr = ovek::openssl::Cert;
using PkeyPtr = ovek::openssl::Pkey;

// One RSA key for every certificate of a test run (generating keys is slow).
inline EVP_PKEY* test_key() {
  static PkeyPtr key = testkit::pki::rsa_key(2048);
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

inline testkit::pki::Name kit_name(const std::vector<NameEntry>& entries) {
  testkit::pki::Name name;
  for (const NameEntry& e : entries)
    name.push_back({e.oid, std::string(e.value.begin(), e.value.end()), e.type, e.same_rdn});
  return name;
}

inline Bytes make_cert(const CertRecipe& recipe) {
  std::vector<testkit::pki::Extension> extensions;
  for (const auto& [nid, value] : recipe.extensions) extensions.push_back({nid, value});
  const X509Ptr x = testkit::pki::certificate(
      {.subject = kit_name(recipe.subject),
       .issuer = kit_name(recipe.issuer.empty() ? recipe.subject : recipe.issuer),
       .serial = 0,  // an empty magnitude
       .serial_magnitude = recipe.serial,
       .not_before = recipe.not_before.c_str(),
       .not_after = recipe.not_after.c_str(),
       .extensions = std::move(extensions),
       .md = recipe.md,
       .version = recipe.version},
      test_key());
  return testkit::pki::der(x.get());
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

using testkit::pki::bn_param;

inline std::int64_t openssl_time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace dnie_core::test
