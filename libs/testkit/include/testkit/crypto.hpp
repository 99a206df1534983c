#pragma once
// Message digests from OpenSSL, so that what a test expects does not lean on the code under
// test's own hashing.

#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "ovek/bytes.hpp"

namespace testkit {

inline ovek::Bytes digest(const EVP_MD* md, ovek::ByteView data) {
  ovek::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    std::fputs("test kit: EVP_Digest failed\n", stderr);
    std::abort();
  }
  out.resize(n);
  return out;
}

inline ovek::Bytes digest(const EVP_MD* md, std::string_view text) {
  return digest(md, ovek::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline ovek::Bytes sha256(ovek::ByteView data) { return digest(EVP_sha256(), data); }

}  // namespace testkit
