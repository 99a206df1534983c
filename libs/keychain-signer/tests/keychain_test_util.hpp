#pragma once
// What the keychain signer's tests put in a fake keychain: certificates of the test PKI with a
// chosen key usage, identities with or without a token ID, keys that sign with OpenSSL, and the
// card library's settings naming the test root as the issuing CA.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ovek_keychain/fake_backend.hpp"
#include "signing_test_util.hpp"
#include "testkit/files.hpp"

namespace keychain_test {

namespace kc = ovek_keychain;
using namespace signing_test;

inline constexpr const char* kCardA = "com.velmora.tarnveil.token:dnie-5f3a9c07e1b24d68";
inline constexpr const char* kCardB = "com.velmora.tarnveil.token:dnie-0123456789abcdef";

// A certificate from the PKI's root for `key` with the given keyUsage value.
inline Bytes certificate(const Pki& pki, EVP_PKEY* key, const std::string& cn,
                         const char* key_usage, long serial = 10) {
  namespace kit = testkit::pki;
  const Cert cert = kit::certificate({.subject = {{"CN", cn}},
                                      .serial = serial,
                                      .not_before = -3600L,
                                      .not_after = 86400L,
                                      .extensions = {kit::subject_key_id(), kit::authority_key_id(),
                                                     {NID_key_usage, key_usage}}},
                                     key, pki.ca.key.get(), pki.ca.cert.get());
  return der_of(cert.get());
}

inline Bytes signing_certificate(const Pki& pki, const std::string& cn = "HOLDER (FIRMA)") {
  return certificate(pki, pki.signer.key.get(), cn, "critical,nonRepudiation");
}
inline Bytes authentication_certificate(const Pki& pki, const std::string& cn = "HOLDER (AUTENTICACION)") {
  return certificate(pki, pki.signer.key.get(), cn, "critical,digitalSignature", 11);
}

inline kc::IdentityRecord identity(Bytes der, std::optional<std::string> token_id,
                                   std::string reference) {
  kc::Dictionary attributes = {{kc::kSecAttrLabel, reference}};
  if (token_id) attributes[kc::kSecAttrTokenID] = *token_id;
  return {std::move(der), kc::KeyRecord{std::move(reference), std::move(attributes)}};
}

// A key that signs SHA-256 digests as the card does, with `key`.
inline kc::FakeBackend::SignFunction openssl_signer(EVP_PKEY* key) {
  return [key](std::string_view algorithm, kc::ByteView data) -> std::expected<Bytes, kc::Error> {
    if (algorithm != kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256)
      return std::unexpected(kc::Error(kc::kTKErrorDomain, kc::kTKErrorCodeBadParameter));
    return rsa_sign_digest(key, data);
  };
}

// The RSA PKI, with the card library's settings file naming its root as the one issuing CA.
// The settings are read once per process: every test that reaches them comes through here first.
inline const Pki& pki_as_card_issuer() {
  static const Pki& pki = [] () -> const Pki& {
    const Pki& p = Pki::shared();
    static TempDir dir("keychain-signer");
    const auto file = dir.file("card-settings.json");
    testkit::write_file(file, "{\"issuer_certificates\": [\"" + testkit::base64(p.ca.der) + "\"]}");
    ::setenv("OVEK_CARD_SETTINGS", file.c_str(), 1);  // the card library's settings file
    return p;
  }();
  return pki;
}

}  // namespace keychain_test
