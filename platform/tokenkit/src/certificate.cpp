/*
 * Accepts bytes as a certificate only if OpenSSL parses them as one; the parsed X509 is just a
 * check and is freed, and the result is built from a copy of the DER.
 */
#include "tk/certificate.hpp"

#include <openssl/x509.h>

namespace tk {

std::shared_ptr<const Certificate> Certificate::create_with_data(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) return nullptr;
  X509_free(x509);
  // Exactly one certificate: bytes after it are refused.
  if (p != der.data() + der.size()) return nullptr;
  return std::make_shared<const Certificate>(std::vector<std::uint8_t>(der.begin(), der.end()));
}

}  // namespace tk
