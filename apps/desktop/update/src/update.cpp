#include "tarnveil_update/update.hpp"

#include <exception>

namespace tarnveil_desktop_lib::update {

// Holds the state's lock; marks it broken if the holder is left by an exception.
class PendingAccess {
 public:
  explicit PendingAccess(PendingUpdate& p)
      : pending_(p), lock_(p.mutex_), exceptions_(std::uncaught_exceptions()) {}
  PendingAccess(const PendingAccess&) = delete;
  PendingAccess& operator=(const PendingAccess&) = delete;
  ~PendingAccess() {
    if (std::uncaught_exceptions() > exceptions_) pending_.broken_ = true;
  }
  bool broken() const { return pending_.broken_; }
  std::optional<ovek_updater::Update>& update() { return pending_.update_; }

 private:
  PendingUpdate& pending_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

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
  return "internal";
}

nlohmann::ordered_json to_json(const std::optional<UpdateInfoDto>& info) {
  if (!info) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = info->version;
  out["currentVersion"] = info->current_version;
  return out;
}

void PendingUpdate::mark_broken() {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;
}

bool PendingUpdate::holds_update() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_.has_value();
}

std::expected<std::optional<UpdateInfoDto>, UpdateError> check_for_update(const UpdateApp& app,
                                                                          PendingUpdate& pending) {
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
  if (*found) info = UpdateInfoDto{(*found)->version(), (*found)->current_version()};
  {
    PendingAccess access(pending);
    if (access.broken()) return std::unexpected(unavailable());
    access.update() = std::move(*found);
  }
  return info;
}

std::expected<void, UpdateError> install_update(const UpdateApp& app, PendingUpdate& pending) {
  std::optional<ovek_updater::Update> update;
  {
    PendingAccess access(pending);
    if (access.broken()) return std::unexpected(unavailable());
    update.swap(access.update());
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
}

}  // namespace tarnveil_desktop_lib::update
