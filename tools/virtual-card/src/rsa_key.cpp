/*
 * Loads an RSA private key from a PEM file and signs with it; the object owns one EVP_PKEY, which
 * a move hands over and the destructor frees.
 */
#include "rsa_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <utility>

namespace virtual_card {

std::expected<RsaKey, std::string> RsaKey::load_pem(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected("cannot open " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return std::unexpected("no private key in " + path);
  // Other key types are refused here because sign_pkcs1 sets RSA padding on the key.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected("not an RSA key: " + path);
  }
  return RsaKey(key);
}

// The moved-from key holds null, which EVP_PKEY_free accepts.
RsaKey::RsaKey(RsaKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}
RsaKey::~RsaKey() { EVP_PKEY_free(key_); }

std::size_t RsaKey::size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_)); }

std::optional<Bytes> RsaKey::sign_pkcs1(ByteView data) const {
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte key signs up to 245. No digest is
  // set, so the data is padded as given, with no hashing or DigestInfo added.
  if (data.empty() || data.size() + 11 > size()) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  if (!ctx) return std::nullopt;
  std::optional<Bytes> out;
  std::size_t len = 0;
  // The first EVP_PKEY_sign, with a null output, only asks for the buffer size; the second one
  // signs.
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, data.data(), data.size()) == 1) {
      sig.resize(len);
      out = std::move(sig);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace virtual_card
