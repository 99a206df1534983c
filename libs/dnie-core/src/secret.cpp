/*
 * Erases memory with OPENSSL_cleanse, which compilers do not optimise away.
 */
#include "dnie_core/secret.hpp"

#include <openssl/crypto.h>

namespace dnie_core {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace dnie_core
