#pragma once
// What the benchmark programs share: ending with a message under the program's name, results
// checked on the way, and the card's protocol steps on one line.

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <class T>
T check(std::expected<T, std::string> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

inline void check(std::expected<void, std::string> r) {
  if (!r) die(r.error());
}

// Errors other than a message: `what` failed.
template <class T, class E>
T check(std::expected<T, E> r, const char* what) {
  if (!r) die(what);
  return std::move(*r);
}

template <class E>
void check(std::expected<void, E> r, const char* what) {
  if (!r) die(what);
}

inline std::string joined(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : " ") + s;
  return out;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
