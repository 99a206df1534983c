/*
 * Collects the authentication records left in the outbox folder and later deletes those that were
 * uploaded. read lists the folder, loads each chosen file and passes its text to parse_record;
 * rejected entries go at once, while accepted ones stay on disk until remove_records is given
 * their paths. Files are opened and deleted relative to an open folder descriptor, so renaming or
 * replacing the folder midway can't redirect the work.
 */
#include "tarnveil_metrics/outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "ovek/unique_fd.hpp"
#include "strict_json.hpp"

namespace tarnveil_desktop_lib::metrics::outbox {
namespace fs = std::filesystem;
namespace {

// The record's bytes, when the entry is a regular file of at most kMaxRecordBytes.
std::optional<std::string> read_record_file(int dir_fd, const char* name) {
  ovek::UniqueFd f{::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!f.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
  std::string text;
  char buffer[kMaxRecordBytes + 1];
  // One byte more than allowed, so a file that grew after fstat is still refused.
  while (text.size() <= kMaxRecordBytes) {
    // The room shrinks as text grows, so the total never passes 1,025 bytes: with 1,000 read, at
    // most 25 more are asked for. At exactly 1,024 one more read tells the end of the file from an
    // oversized one.
    const ssize_t n = ::read(f.get(), buffer, sizeof buffer - text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  return text;
}

// The outbox folder itself, never a link in its place.
ovek::UniqueFd open_folder(const fs::path& folder) {
  return ovek::UniqueFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

}  // namespace

std::optional<events::TimedEvent> parse_record(std::string_view text) {
  auto value = detail::parse_strict(text);
  // Three members in all, with the three names found below, leaves no place for an unknown one.
  if (!value || !value->is_object() || value->size() != 3) return std::nullopt;
  auto event = value->find("event");
  auto outcome = value->find("outcome");
  auto timestamp = value->find("timestamp");
  if (event == value->end() || outcome == value->end() || timestamp == value->end()) {
    return std::nullopt;
  }
  if (!event->is_string() || event->get_ref<const std::string&>() != "browser_authentication") {
    return std::nullopt;
  }
  auto parsed = events::auth_outcome_from_json(*outcome);
  if (!parsed) return std::nullopt;
  std::int64_t time = 0;
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808
  // is refused here instead of wrapping to a negative time, and a fraction such as 1.5 reaches the
  // last branch and is refused too.
  if (timestamp->is_number_unsigned()) {
    const auto u = timestamp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    time = static_cast<std::int64_t>(u);
  } else if (timestamp->is_number_integer()) {
    time = timestamp->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return events::TimedEvent{events::BrowserAuthentication{*parsed}, time};
}

ReadResult read(const fs::path& folder) {
  const ovek::UniqueFd dir = open_folder(folder);
  if (!dir.valid()) return {};
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dir
    // stays open for the calls below.
    const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
      if (listing >= 0) ::close(listing);
      return {};
    }
    while (const dirent* e = ::readdir(entries)) {
      // A file named just ".json" has no extension by this rule, so it is passed over and not
      // deleted.
      if (fs::path(e->d_name).extension() == ".json") names.emplace_back(e->d_name);
    }
    ::closedir(entries);
  }
  // readdir promises no order, so sorting must come before the cut. Of 250 names the first 200 are
  // examined and the other 50 stay for a later read.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxRecordsPerRead) names.resize(kMaxRecordsPerRead);

  ReadResult out;
  for (const auto& name : names) {
    std::optional<events::TimedEvent> record;
    if (auto text = read_record_file(dir.get(), name.c_str())) record = parse_record(*text);
    if (!record) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);  // a folder of that name stays: unlinkat refuses it
      continue;
    }
    // paths and events grow together, so the same index means the same record.
    out.paths.push_back(folder / name);
    out.events.push_back(std::move(*record));
  }
  return out;
}

void remove_records(const std::vector<fs::path>& paths) {
  std::optional<fs::path> open_path;
  ovek::UniqueFd dir;
  for (const auto& path : paths) {
    const fs::path parent = path.parent_path();
    // Consecutive paths with the same parent share one open folder. A failed open is remembered
    // too, so the rest of that run is skipped without another try.
    if (!open_path || *open_path != parent) {
      dir = open_folder(parent);
      open_path = parent;
    }
    if (dir.valid()) (void)::unlinkat(dir.get(), path.filename().c_str(), 0);
  }
}

}  // namespace tarnveil_desktop_lib::metrics::outbox
