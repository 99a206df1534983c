#pragma once
// SHA-256 (FIPS 180-4), one-shot and streamed over several pieces.

#include <array>
#include <cstdint>
#include <memory>

#include "pades/types.hpp"

struct evp_md_ctx_st;

namespace pades {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// Feeds pieces in order without joining them; finish() gives the digest of everything fed.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;

  Sha256& update(ByteView data);
  // Ends this hash; further use of the object aborts.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace pades
