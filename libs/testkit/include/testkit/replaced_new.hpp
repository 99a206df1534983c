#pragma once
// The global allocation functions of a test program that watches its own memory, all sent to
// the program's own pair: include in exactly one source file of that program, after defining
//   void* testkit_allocate(std::size_t n);          (throws std::bad_alloc when out of memory)
//   void testkit_release(void* p) noexcept;
// at namespace scope.

#include <cstddef>
#include <new>

void* testkit_allocate(std::size_t n);
void testkit_release(void* p) noexcept;

void* operator new(std::size_t n) { return testkit_allocate(n); }
void* operator new[](std::size_t n) { return testkit_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testkit_allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testkit_allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { testkit_release(p); }
void operator delete[](void* p) noexcept { testkit_release(p); }
void operator delete(void* p, std::size_t) noexcept { testkit_release(p); }
void operator delete[](void* p, std::size_t) noexcept { testkit_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testkit_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testkit_release(p); }
