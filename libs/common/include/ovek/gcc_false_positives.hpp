#pragma once
// Warnings of GCC 12 at -O3 that are wrong about this code, silenced one statement at a time so
// that the release build stays free of warnings with -Werror:
//
// OVEK_GCC_NO_WRESTRICT(statement): overlapping copies (-Wrestrict) inside std::string's
//   operator+ and its assignment from a literal, between strings that are distinct objects
//   (GCC bug 105329).
// OVEK_GCC_NO_MAYBE_UNINITIALIZED(statement): a std::optional or std::expected taken as
//   "maybe uninitialized" when it is moved on after its engaged member was set (GCC's
//   long-standing -Wmaybe-uninitialized false positive on std::optional).

#if defined(__GNUC__) && !defined(__clang__)
#define OVEK_GCC_IGNORING(warning, ...)                                                  \
  _Pragma("GCC diagnostic push") _Pragma(warning) __VA_ARGS__ _Pragma("GCC diagnostic pop")
#define OVEK_GCC_NO_WRESTRICT(...) \
  OVEK_GCC_IGNORING("GCC diagnostic ignored \"-Wrestrict\"", __VA_ARGS__)
#define OVEK_GCC_NO_MAYBE_UNINITIALIZED(...) \
  OVEK_GCC_IGNORING("GCC diagnostic ignored \"-Wmaybe-uninitialized\"", __VA_ARGS__)
#else
#define OVEK_GCC_NO_WRESTRICT(...) __VA_ARGS__
#define OVEK_GCC_NO_MAYBE_UNINITIALIZED(...) __VA_ARGS__
#endif
