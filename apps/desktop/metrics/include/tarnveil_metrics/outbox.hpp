#pragma once
// The token extension's outbox: one "<UUID>.json" record per browser authentication,
// collected at launch.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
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
// A link in place of the folder is not followed: nothing is read or deleted then.
ReadResult read(const std::filesystem::path& folder);

// One record's content: exactly the three members, "event" "browser_authentication", a
// known outcome and a signed 64-bit timestamp, nothing but white space after it.
std::optional<events::TimedEvent> parse_record(std::string_view text);

// Deletes accepted record files (after their upload), inside their folder itself, never
// through a link in its place; results ignored.
void remove_records(const std::vector<std::filesystem::path>& paths);

}  // namespace tarnveil_desktop_lib::metrics::outbox
