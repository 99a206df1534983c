#pragma once
// Failures that no input can cause: print the message and stop.

#include <cstdio>
#include <cstdlib>

namespace dnie_core::detail {

[[noreturn]] inline void fatal(const char* message) noexcept {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace dnie_core::detail
