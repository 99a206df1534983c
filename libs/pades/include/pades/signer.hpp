#pragma once
// The private-key holder the engine signs with.

#include <expected>
#include <vector>

#include "pades/error.hpp"
#include "pades/types.hpp"

namespace pades::signer {

class Signer {
 public:
  virtual ~Signer() = default;
  // The signer's X.509 certificate, DER.
  virtual std::expected<Bytes, BoxedError> certificate() = 0;
  // Further DER certificates to carry in the SignedData (may be empty).
  virtual std::expected<std::vector<Bytes>, BoxedError> chain() = 0;
  // Raw signature value over a 32-byte SHA-256 digest.
  virtual std::expected<Bytes, BoxedError> sign_sha256(ByteView digest) = 0;
};

}  // namespace pades::signer

namespace pades {
using signer::Signer;
}
