#pragma once
// Algorithm identifiers of signature requests (the same texts as the other platform's
// security framework) and the requested algorithm that a session is asked about.

#include <string>
#include <string_view>

#include "tk/export.hpp"

namespace tk {

namespace algorithm {
inline constexpr std::string_view kRSASignatureDigestPKCS1v15Raw = "algid:sign:RSA:digest-PKCS1v15";
inline constexpr std::string_view kRSASignatureDigestPKCS1v15SHA1 = "algid:sign:RSA:digest-PKCS1v15:SHA1";
inline constexpr std::string_view kRSASignatureDigestPKCS1v15SHA224 = "algid:sign:RSA:digest-PKCS1v15:SHA224";
inline constexpr std::string_view kRSASignatureDigestPKCS1v15SHA256 = "algid:sign:RSA:digest-PKCS1v15:SHA256";
inline constexpr std::string_view kRSASignatureDigestPKCS1v15SHA384 = "algid:sign:RSA:digest-PKCS1v15:SHA384";
inline constexpr std::string_view kRSASignatureDigestPKCS1v15SHA512 = "algid:sign:RSA:digest-PKCS1v15:SHA512";
inline constexpr std::string_view kRSASignatureMessagePKCS1v15SHA256 = "algid:sign:RSA:message-PKCS1v15:SHA256";
inline constexpr std::string_view kRSASignatureDigestPSSSHA256 = "algid:sign:RSA:digest-PSS:SHA256:SHA256:32";
inline constexpr std::string_view kRSAEncryptionPKCS1 = "algid:encrypt:RSA:PKCS1";
}  // namespace algorithm

// The algorithm of one request. The data handed to sign is already in the form that this
// algorithm names (a bare digest for the digest algorithms, a DigestInfo for the raw one).
class TK_API KeyAlgorithm {
 public:
  explicit KeyAlgorithm(std::string_view identifier) : identifier_(identifier) {}
  const std::string& identifier() const { return identifier_; }
  // True when this request is for exactly that algorithm.
  bool is_algorithm(std::string_view algorithm) const { return identifier_ == algorithm; }

 private:
  std::string identifier_;
};

}  // namespace tk
