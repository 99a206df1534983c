#include "tarnveil_metrics/outbox.hpp"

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
std::optional<std::string> read_record_file(const fs::path& path) {
  ovek::UniqueFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!f.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
  std::string text;
  char buffer[kMaxRecordBytes + 1];
  // One byte more than allowed, so a file that grew after fstat is still refused.
  while (text.size() <= kMaxRecordBytes) {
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

std::optional<events::TimedEvent> parse_record(std::string_view text) {
  auto value = detail::parse_strict(text);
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

}  // namespace

ReadResult read(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path name = it->path().filename();
    if (name.extension() == ".json") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  if (names.size() > kMaxRecordsPerRead) names.resize(kMaxRecordsPerRead);

  ReadResult out;
  for (const auto& name : names) {
    fs::path path = folder / name;
    std::optional<events::TimedEvent> record;
    if (auto text = read_record_file(path)) record = parse_record(*text);
    if (!record) {
      (void)::unlink(path.c_str());  // a folder of that name stays: unlink refuses it
      continue;
    }
    out.paths.push_back(std::move(path));
    out.events.push_back(std::move(*record));
  }
  return out;
}

}  // namespace tarnveil_desktop_lib::metrics::outbox
