#pragma once
// An RSA private key read from a PEM file, signing with PKCS#1 v1.5 type-1 padding over
// the bytes it is given (the card's PSO COMPUTE DIGITAL SIGNATURE signs a DigestInfo).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "bytes.hpp"

struct evp_pkey_st;

namespace virtual_card {

class RsaKey {
 public:
  static std::expected<RsaKey, std::string> load_pem(const std::string& path);
  RsaKey(RsaKey&&) noexcept;
  RsaKey& operator=(RsaKey&&) noexcept;
  ~RsaKey();

  // Bytes of the modulus.
  std::size_t size() const;
  // None when the input does not fit the key with its padding.
  std::optional<Bytes> sign_pkcs1(ByteView data) const;

 private:
  explicit RsaKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};

}  // namespace virtual_card
