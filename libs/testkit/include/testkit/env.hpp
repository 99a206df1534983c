#pragma once
// Environment variables set for one test and put back as they were when it ends.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Puts every variable back now.
  void restore();

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testkit
