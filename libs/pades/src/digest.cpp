#include "digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace pades::internal {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // One-shot digest of memory; only an OpenSSL fault (no SHA-256 provider) fails.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::fputs("SHA-256 is not available from OpenSSL\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace pades::internal
