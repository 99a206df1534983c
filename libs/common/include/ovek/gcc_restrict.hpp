#pragma once
// GCC 12 at -O3 reports overlapping copies (-Wrestrict) inside std::string's operator+ and its
// assignment from a literal, between strings that are distinct objects: a false positive of
// that compiler (GCC bug 105329). OVEK_GCC_NO_WRESTRICT(statement) silences it for that one
// statement, so that the release build can stay free of warnings with -Werror.

#if defined(__GNUC__) && !defined(__clang__)
#define OVEK_GCC_NO_WRESTRICT(...)                                                          \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"") __VA_ARGS__ \
      _Pragma("GCC diagnostic pop")
#else
#define OVEK_GCC_NO_WRESTRICT(...) __VA_ARGS__
#endif
