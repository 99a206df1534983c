#pragma once
// The two update commands' bodies: check the feed and remember what it offers; install the
// remembered update and restart. The command layer runs them on the blocking pool (both
// block on the network), one check at a time, and turns an UpdateError into its
// CommandError:
//
//   UpdateErrorCode   CommandError code        message
//   CheckFailed       "updateCheckFailed"      "update check failed: {e}"
//   InstallFailed     "updateInstallFailed"    "update install failed: {e}"
//   NoPendingUpdate   "noPendingUpdate"        "the last check found no update"
//   Internal          "internal"               "the update state is unavailable"
//
// UpdateError::message already holds the full message; code_text() gives the code.

#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovek/guarded.hpp"
#include "ovek_updater/updater.hpp"

namespace tarnveil_desktop_lib::update {

enum class UpdateErrorCode { CheckFailed, InstallFailed, NoPendingUpdate, Internal };

// "updateCheckFailed", "updateInstallFailed", "noPendingUpdate", "internal".
const char* code_text(UpdateErrorCode code);

struct UpdateError {
  UpdateErrorCode code;
  std::string message;
};

// The reply of check_for_update when an update exists.
struct UpdateInfoDto {
  std::string version;          // offered by the feed
  std::string current_version;  // running
};

// {"version": ..., "currentVersion": ...} in that order, or null for no update.
nlohmann::ordered_json to_json(const std::optional<UpdateInfoDto>& info);

using CheckAnswer = std::expected<std::optional<UpdateInfoDto>, UpdateError>;
using CheckWaiter = std::function<void(const CheckAnswer&)>;

// The update that the last successful check found, shared by the two commands; managed
// state, registered empty at start-up. The lock is held only to replace or take the update.
struct UpdateApp;

class PendingUpdate {
 public:
  PendingUpdate() = default;
  PendingUpdate(const PendingUpdate&) = delete;
  PendingUpdate& operator=(const PendingUpdate&) = delete;

  // For the task runner: a holder ended abnormally; every later use answers "internal".
  void mark_broken();
  bool holds_update() const;

  // One check of the feed at a time. `waiter` gets the answer of the check that runs now;
  // true when none ran and the caller must run one, then hand its answer to finish_check.
  bool join_check(CheckWaiter waiter);
  // Ends the running check: every waiter, in the order they joined, gets `answer`.
  void finish_check(const CheckAnswer& answer);

 private:
  std::mutex check_mutex_;
  bool checking_ = false;  // under check_mutex_, with waiters_
  std::vector<CheckWaiter> waiters_;

  friend std::expected<std::optional<UpdateInfoDto>, UpdateError> check_for_update(const UpdateApp&,
                                                                                   PendingUpdate&);
  friend std::expected<void, UpdateError> install_update(const UpdateApp&, PendingUpdate&);
  // A holder left by an exception breaks the lock.
  mutable ovek::Guarded<std::optional<ovek_updater::Update>> update_;
};

// What the application handle gives these commands: the updater settings of the generated
// configuration, and how to restart (empty: ovek_updater::restart, which does not return).
struct UpdateApp {
  ovek_updater::Settings settings;
  std::function<void(const ovek_updater::Settings&)> restart;
};

// Blocks while the feed answers. The result replaces the remembered update (none clears
// it); a failed check leaves it as it was. Never throws: whatever fails is "updateCheckFailed".
std::expected<std::optional<UpdateInfoDto>, UpdateError> check_for_update(const UpdateApp& app,
                                                                          PendingUpdate& pending);

// Takes the remembered update (the state becomes empty), downloads, verifies and installs
// it, then restarts. Returns only on failure, or when a restart hook returns. Never throws:
// whatever fails while installing is "updateInstallFailed".
std::expected<void, UpdateError> install_update(const UpdateApp& app, PendingUpdate& pending);

}  // namespace tarnveil_desktop_lib::update
