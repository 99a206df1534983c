#include "pades/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace pades {

namespace {
// Only an OpenSSL without a SHA-256 provider (or out of memory) fails here: no input can.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "SHA-256: %s\n", what);
  std::abort();
}
}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    fatal("OpenSSL cannot start a digest");
}

Sha256& Sha256::update(ByteView data) {
  if (!ctx_) fatal("update after finish");
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    fatal("OpenSSL digest update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  if (!ctx_) fatal("finish called twice");
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
    fatal("OpenSSL digest final failed");
  ctx_.reset();
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    fatal("OpenSSL one-shot digest failed");
  return out;
}

}  // namespace pades
