#pragma once
// Failures that no input can cause (out of memory inside OpenSSL, a broken build):
// print the message and stop.

#include <cstdio>
#include <cstdlib>

namespace ovek {

[[noreturn]] inline void fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ovek
