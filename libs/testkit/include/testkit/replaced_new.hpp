#pragma once
// The global allocation functions of a test program that watches its own memory. Each block
// carries its size (and a byte the program may set) in front of it, so that a release sees the
// whole block. Include in exactly one source file of that program, which defines at namespace
// scope
//   void testkit_allocated(const testkit::Block& block);           (after the block is made)
//   void testkit_releasing(const testkit::Block& block) noexcept;  (before it is freed)

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace testkit {

struct Block {
  void* data;
  std::size_t size;
  unsigned char* mark;  // 0 when made; the program's own from then on
};

}  // namespace testkit

void testkit_allocated(const testkit::Block& block);
void testkit_releasing(const testkit::Block& block) noexcept;

namespace testkit::replaced_new {

inline constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader > sizeof(std::size_t));

inline void* allocate(std::size_t n) {
  auto* header = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (header == nullptr) throw std::bad_alloc();
  std::memcpy(header, &n, sizeof n);
  header[sizeof n] = 0;
  testkit_allocated({header + kHeader, n, header + sizeof n});
  return header + kHeader;
}

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, header, sizeof n);
  testkit_releasing({p, n, header + sizeof n});
  std::free(header);
}

}  // namespace testkit::replaced_new

void* operator new(std::size_t n) { return testkit::replaced_new::allocate(n); }
void* operator new[](std::size_t n) { return testkit::replaced_new::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testkit::replaced_new::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testkit::replaced_new::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { testkit::replaced_new::release(p); }
void operator delete[](void* p) noexcept { testkit::replaced_new::release(p); }
void operator delete(void* p, std::size_t) noexcept { testkit::replaced_new::release(p); }
void operator delete[](void* p, std::size_t) noexcept { testkit::replaced_new::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testkit::replaced_new::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testkit::replaced_new::release(p); }
