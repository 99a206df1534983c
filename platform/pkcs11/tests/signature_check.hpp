#pragma once
// OpenSSL's verdict on the module's signatures, for the unit and the PC/SC suites.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ovek/bytes.hpp"
#include "ovek/openssl.hpp"
#include "testkit/crypto.hpp"

namespace pkcs11_test {

// A PKCS#1 v1.5 signature by the certificate's key: over the message with `md`, or over a
// DigestInfo as it stands when `md` is null.
inline bool verifies(const ovek::Bytes& cert_der, const EVP_MD* md, const ovek::Bytes& input,
                     const ovek::Bytes& signature) {
  const unsigned char* p = cert_der.data();
  const ovek::openssl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) return false;
  const ovek::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  ovek::Bytes tbs = input;
  if (md) {
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
    tbs = testkit::digest(md, input);
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

}  // namespace pkcs11_test
