#pragma once
// Message digests over OpenSSL's EVP interface: SHA-256 one-shot, over several pieces, or
// streamed. Only an OpenSSL without the digest (or out of memory) fails, and that stops
// the program: no input can.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ovek/bytes.hpp"
#include "ovek/fatal.hpp"
#include "ovek/openssl.hpp"

namespace ovek {

// Feeds pieces in order without joining them; finish() gives the digest of everything fed.
template <std::size_t N>
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
      fatal("digest: OpenSSL cannot start a digest");
  }

  Digest& update(ByteView data) {
    if (!ctx_) fatal("digest: update after finish");
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
      fatal("digest: OpenSSL digest update failed");
    return *this;
  }

  // Ends this hash; further use of the object stops the program.
  std::array<std::uint8_t, N> finish() {
    if (!ctx_) fatal("digest: finish called twice");
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N)
      fatal("digest: OpenSSL digest final failed");
    ctx_.reset();
    return out;
  }

 private:
  openssl::MdCtx ctx_;
};

// The digest of the concatenation of the parts, without building it.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const ByteView> parts) {
  Digest<N> d(md);
  for (ByteView p : parts) d.update(p);
  return d.finish();
}

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 : public Digest<32> {
 public:
  Sha256() : Digest<32>(EVP_sha256()) {}
  Sha256& update(ByteView data) {
    Digest<32>::update(data);
    return *this;
  }
};

inline Sha256Digest sha256(std::span<const ByteView> parts) { return digest<32>(EVP_sha256(), parts); }
inline Sha256Digest sha256(ByteView data) { return sha256(std::span<const ByteView>(&data, 1)); }

}  // namespace ovek
