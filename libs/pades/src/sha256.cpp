/*
 * Computes SHA-256 through OpenSSL's EVP interface, either over several pieces or in one call. The
 * context pointer doubles as the state of the streaming form: the constructor starts a digest,
 * update feeds it, and finish takes the result and drops the context, so a later update or second
 * finish ends in ovek::fatal.
 */
#include "pades/sha256.hpp"

#include <openssl/evp.h>

#include "ovek/fatal.hpp"

// Only an OpenSSL without a SHA-256 provider (or out of memory) fails here: no input can.
namespace pades {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    ovek::fatal("SHA-256: OpenSSL cannot start a digest");
}

Sha256& Sha256::update(ByteView data) {
  if (!ctx_) ovek::fatal("SHA-256: update after finish");
  // An empty view may hold a null pointer, so it is not passed on; hashing nothing leaves the
  // digest unchanged.
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    ovek::fatal("SHA-256: OpenSSL digest update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  if (!ctx_) ovek::fatal("SHA-256: finish called twice");
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
    ovek::fatal("SHA-256: OpenSSL digest final failed");
  ctx_.reset();
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    ovek::fatal("SHA-256: OpenSSL one-shot digest failed");
  return out;
}

}  // namespace pades
