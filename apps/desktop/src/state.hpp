#pragma once
// The three pieces of state that commands receive, each behind its own mutex.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "dnie_core/dnie.hpp"

namespace tarnveil_desktop_lib {

namespace update {
struct Update;  // an update found by the last check
}

// Holds the mock card for the process's life; it is never replaced.
struct CardHandle {
  std::mutex mutex;
  std::unique_ptr<dnie_core::dnie::Dnie> card;
};

struct PendingUpdate {
  std::mutex mutex;
  std::shared_ptr<update::Update> update;  // empty when the last check found none
};

struct LastSignedPdf {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

}  // namespace tarnveil_desktop_lib
