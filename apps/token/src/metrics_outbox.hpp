#pragma once
// The authentication outbox: one small JSON record per use of the authentication key, left
// for the desktop program while its "enabled" marker is present. Nothing here fails
// visibly: every problem ends the write quietly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dnie_error.hpp"

namespace tarnveil_token {

enum class AuthOutcome { success, wrongPin, pinBlocked, cardError };

std::string_view text(AuthOutcome outcome);

class MetricsOutbox {
 public:
  static constexpr int maxRecords = 200;

  explicit MetricsOutbox(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The outbox under the real user's home; none without a home folder. Creates nothing.
  static std::optional<MetricsOutbox> standard();
  static std::optional<AuthOutcome> outcome(const ExtensionError& error);

  // {"event":"browser_authentication","outcome":"O","timestamp":T}
  static std::string recordText(AuthOutcome outcome, std::chrono::system_clock::time_point at);

  void record(AuthOutcome outcome, std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) const;
  void recordFailure(const ExtensionError& error) const;

  const std::filesystem::path& directory() const { return directory_; }

  // A new version-4 UUID in upper-case canonical text (36 characters).
  static std::string newUUID();
  // Tests only: replaces the UUID source (nullptr restores it).
  static void setUUIDSourceForTesting(std::function<std::string()> source);

 private:
  std::filesystem::path directory_;
};

}  // namespace tarnveil_token
