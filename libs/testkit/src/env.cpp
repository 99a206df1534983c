/*
 * Records a variable's value before its first change and puts it back on restore() or destruction.
 */
#include "testkit/env.hpp"

#include <stdlib.h>

#include <algorithm>
#include <ranges>

namespace testkit {

ScopedEnv::~ScopedEnv() { restore(); }

void ScopedEnv::remember(const std::string& name) {
  // Only the first value counts: it is what the variable was before this test.
  if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
  const char* old = ::getenv(name.c_str());
  // An empty optional marks a variable that was not set, as opposed to one set to an empty string;
  // restore() then unsets it.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  for (auto& [name, value] : std::views::reverse(saved_)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // With the list empty the destructor has nothing left to do, and a later set() saves afresh.
  saved_.clear();
}

}  // namespace testkit
