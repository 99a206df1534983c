#pragma once
// A byte buffer for secrets (PINs): its size is fixed when it is made, so it is never
// reallocated, and every byte is overwritten with zeros (OPENSSL_cleanse) before its memory
// is released or when it is moved from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tk/export.hpp"

namespace tk {

class TK_API SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);               // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const char* text, std::size_t length);    // the bytes of a text, as they are
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> mutable_bytes() { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Zeros every byte and releases the memory; the buffer is then empty.
  void wipe() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tk
