/*
 * Holds bytes in a heap buffer that has one owner and is overwritten before it is freed. The
 * constructors fill the buffer, moves hand it over and leave the source empty, and the destructor,
 * move assignment and explicit clearing share one wipe routine.
 */
#include "tk/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace tk {

// The trailing () zeroes the buffer. Size 0 allocates nothing, so null data and size 0 go
// together.
SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes::SecretBytes(const char* text, std::size_t length) : SecretBytes(length) {
  if (size_ != 0) std::memcpy(data_, text, size_);
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old buffer must be wiped before its pointer is overwritten, or it would leak with its
    // contents intact.
    wipe();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (data_ != nullptr) {
    // A plain memset just before delete[] could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tk
