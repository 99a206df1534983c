#pragma once
// The token extension's outbox: one "<UUID>.json" record per browser authentication,
// collected at launch.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "tarnveil_metrics/events.hpp"

namespace tarnveil_desktop_lib::metrics::outbox {

inline constexpr std::size_t kMaxRecordsPerRead = 200;
inline constexpr std::size_t kMaxRecordBytes = 1024;

struct ReadResult {
  std::vector<std::filesystem::path> paths;  // accepted record files, still on disk
  std::vector<events::TimedEvent> events;    // the same records as BrowserAuthentication events
};

// The first 200 "*.json" entries of `folder` in ascending name order. A regular file of at
// most 1,024 bytes holding exactly {"event":"browser_authentication","outcome":…,
// "timestamp":…} is accepted; every other examined entry is deleted at once. Entries are
// opened without following links and without blocking, and the opened file is what is
// checked, so a FIFO or link put in place of a record is refused, never waited on or read.
ReadResult read(const std::filesystem::path& folder);

}  // namespace tarnveil_desktop_lib::metrics::outbox
