#pragma once
// Storage for secrets (PINs, session keys, command buffers that carry a PIN):
// every byte is overwritten with zeros before its memory goes back to the heap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dnie_core {

// Overwrites the bytes in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
inline void wipe(std::span<T> bytes) noexcept {
  wipe(bytes.data(), bytes.size_bytes());
}

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A byte vector whose storage is wiped whenever it is released or reallocated.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace dnie_core
