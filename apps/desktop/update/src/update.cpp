/*
 * Runs the update check and the install, and guards the state they share. A check asks the feed
 * through a fresh updater and then stores what it found in PendingUpdate; an install moves that
 * update out and works on its own object. Two locks split the state: check_mutex_ covers the
 * waiter list and the running flag, update_ the remembered update. Neither is held during network
 * work or while waiters are called.
 */
#include "tarnveil_update/update.hpp"

#include <exception>
#include <utility>

namespace tarnveil_desktop_lib::update {

namespace {

UpdateError unavailable() { return {UpdateErrorCode::Internal, "the update state is unavailable"}; }

}  // namespace

const char* code_text(UpdateErrorCode code) {
  switch (code) {
    case UpdateErrorCode::CheckFailed: return "updateCheckFailed";
    case UpdateErrorCode::InstallFailed: return "updateInstallFailed";
    case UpdateErrorCode::NoPendingUpdate: return "noPendingUpdate";
    case UpdateErrorCode::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "internal";
}

nlohmann::ordered_json to_json(const std::optional<UpdateInfoDto>& info) {
  if (!info) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = info->version;
  out["currentVersion"] = info->current_version;
  return out;
}

void PendingUpdate::mark_broken() { update_.lock().mark_broken(); }

bool PendingUpdate::join_check(CheckWaiter waiter) {
  std::lock_guard lock(check_mutex_);
  waiters_.push_back(std::move(waiter));
  // exchange returns the old flag: the first caller finds false and gets true, later ones get
  // false. The runner's own waiter is queued too, so finish_check answers it with the rest.
  return !std::exchange(checking_, true);
}

void PendingUpdate::finish_check(const CheckAnswer& answer) {
  std::vector<CheckWaiter> waiters;
  {
    std::lock_guard lock(check_mutex_);
    // List and flag change under one lock, so a request arriving afterwards starts a new check
    // instead of joining a list already taken.
    waiters.swap(waiters_);
    checking_ = false;
  }
  // Called without the lock, so a waiter may itself call join_check; std::mutex is not recursive.
  for (const auto& waiter : waiters) {
    // Calling an empty std::function would throw and leave the remaining waiters unanswered.
    if (waiter) waiter(answer);
  }
}

bool PendingUpdate::holds_update() const { return update_.lock()->has_value(); }

std::expected<std::optional<UpdateInfoDto>, UpdateError> check_for_update(const UpdateApp& app,
                                                                          PendingUpdate& pending) try {
  auto updater = ovek_updater::Updater::create(app.settings);
  if (!updater) {
    return std::unexpected(UpdateError{UpdateErrorCode::CheckFailed,
                                       "update check failed: " + updater.error().message});
  }
  // No lock while the feed answers.
  auto found = updater->check();
  if (!found) {
    return std::unexpected(UpdateError{UpdateErrorCode::CheckFailed,
                                       "update check failed: " + found.error().message});
  }
  std::optional<UpdateInfoDto> info;
  // The versions are read before *found is moved into the shared state.
  if (*found) info = UpdateInfoDto{(*found)->version(), (*found)->current_version()};
  {
    auto held = pending.update_.lock();
    if (held.was_broken()) return std::unexpected(unavailable());
    *held = std::move(*found);
  }
  return info;
} catch (const std::exception& e) {
  return std::unexpected(UpdateError{UpdateErrorCode::CheckFailed, std::string("update check failed: ") + e.what()});
}

std::expected<void, UpdateError> install_update(const UpdateApp& app, PendingUpdate& pending) try {
  std::optional<ovek_updater::Update> update;
  {
    auto held = pending.update_.lock();
    if (held.was_broken()) return std::unexpected(unavailable());
    // Swapping with an empty optional takes the update and clears the state in one step. A failed
    // install does not put it back.
    update.swap(*held);
  }
  if (!update) {
    return std::unexpected(
        UpdateError{UpdateErrorCode::NoPendingUpdate, "the last check found no update"});
  }
  // Nothing reaches the page while this runs.
  auto installed = update->download_and_install([](std::size_t, std::optional<std::uint64_t>) {},
                                                [] {});
  if (!installed) {
    return std::unexpected(UpdateError{UpdateErrorCode::InstallFailed,
                                       "update install failed: " + installed.error().message});
  }
  if (app.restart) {
    app.restart(app.settings);
    return {};
  }
  ovek_updater::restart(app.settings);
} catch (const std::exception& e) {
  return std::unexpected(
      UpdateError{UpdateErrorCode::InstallFailed, std::string("update install failed: ") + e.what()});
}

}  // namespace tarnveil_desktop_lib::update
