/*
 * Keeps the user's metrics choice in a small JSON file and carries it over to an outbox folder,
 * where a marker file stands for consent in force. Opening the store reads and parses the
 * settings, then either makes the marker or empties the outbox, so the folder is brought back in
 * line with the saved choice at each start. A change works on a copy of settings_, saves that
 * copy, and takes it over in memory once the save has succeeded. Saving goes through a temporary
 * file, a flush and a rename, so a reader finds either the old settings or the new ones.
 */
#include "tarnveil_metrics/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "ovek/unique_fd.hpp"
#include "strict_json.hpp"
#include "uuid.hpp"

namespace tarnveil_desktop_lib::metrics::store {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSettingsFile = "metrics.json";
constexpr const char* kOutboxFolder = "metrics-outbox";
constexpr const char* kMarker = "enabled";

Error save_failed(std::string detail) { return Error{ErrorKind::SaveFailed, std::move(detail)}; }

// "metrics.json" as the outbox records are read: not through a link, without waiting on
// a FIFO, a regular file of a bounded size; anything else is no settings at all.
std::optional<std::string> read_settings_file(const fs::path& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging, and the
  // S_ISREG check below then refuses it. O_NOFOLLOW makes the open fail when the last part of the
  // path is a link.
  ovek::UniqueFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!f.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return std::nullopt;
  std::string text;
  char buffer[4096];
  // One byte more than allowed, so a file that grew after fstat is still refused.
  while (text.size() <= kMaxSettingsBytes) {
    const ssize_t n = ::read(f.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxSettingsBytes) return std::nullopt;
  return text;
}

// A new file of our own at `path`, readable by the user only. Whatever holds the name
// (a temporary file a crash left, a link someone put there) is removed, never written
// through.
std::expected<ovek::UniqueFd, std::string> create_private(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  ovek::UniqueFd fd{::open(path.c_str(), kFlags, 0600)};
  // O_EXCL fails with EEXIST for anything under the name, a dangling link included. The second
  // open keeps O_EXCL, so a name taken again in between ends in an error; so does a folder in the
  // way, which unlink cannot remove.
  if (!fd.valid() && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    fd.reset(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

// Writes all of `bytes` to a new private file at `path` and flushes them to the disk, so
// that the rename that follows never exposes a file whose content was not yet written.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view bytes) {
  auto created = create_private(path);
  if (!created) return std::unexpected(created.error());
  ovek::UniqueFd fd = std::move(*created);
  std::size_t done = 0;
  // One write may take fewer bytes than offered: if it takes 60 of 100, done becomes 60 and the
  // next call offers the remaining 40. A call interrupted by a signal wrote nothing and is
  // repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closed by hand because some file systems report a failed write no earlier than close, and a
  // destructor could not pass that on.
  if (!fd.close()) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The outbox folder itself, never a link in its place.
ovek::UniqueFd open_outbox(const fs::path& folder) {
  // Callers go on through this descriptor with openat and unlinkat, so they stay in the folder
  // that was opened even if its path is renamed or replaced meanwhile.
  return ovek::UniqueFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// The folder's entry for the renamed file reaches the disk too; best effort.
void sync_folder(const fs::path& folder) {
  // The rename has already taken effect by now, so a failure here is dropped rather than reported
  // as a failed save.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  auto value = detail::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  Settings s;
  // An absent member keeps its default from Settings, but a present one must be true or false:
  // {"enabled":true,"asked":1} refuses the whole text, not just "asked". Null is refused here as
  // well.
  for (auto [name, field] : {std::pair{"enabled", &s.enabled}, std::pair{"asked", &s.asked},
                             std::pair{"installReported", &s.install_reported}}) {
    auto it = value->find(name);
    if (it == value->end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  // Null is accepted here and means no id, which is how serialize writes a missing one. Any other
  // type than a string refuses the whole text.
  if (auto it = value->find("installId"); it != value->end()) {
    if (it->is_string()) {
      s.install_id = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  return s;
}

std::string serialize(const Settings& settings) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = settings.enabled;
  j["asked"] = settings.asked;
  j["installId"] = settings.install_id ? nlohmann::ordered_json(*settings.install_id) : nullptr;
  j["installReported"] = settings.install_reported;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
  // would throw instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::ordered_json& j, const MetricsConsentDto& dto) {
  j = nlohmann::ordered_json::object();
  j["available"] = dto.available;
  j["enabled"] = dto.enabled;
  j["asked"] = dto.asked;
  j["managed"] = dto.managed;
}

MetricsStore MetricsStore::open(std::optional<fs::path> data_folder, bool available, bool managed) {
  Settings settings;
  if (data_folder) {
    // A missing, oversized or malformed file ends in default settings rather than an error, and
    // the file is left as it is.
    if (auto text = read_settings_file(*data_folder / kSettingsFile)) {
      settings = parse_settings(*text).value_or(Settings{});
    }
  }
  // data_folder is moved away here, so the code below has to ask the store for its paths.
  MetricsStore store(std::move(data_folder), std::move(settings), available, managed);
  if (store.consent_effective()) {
    store.create_marker();
  } else if (auto outbox = store.outbox_folder()) {
    clear_outbox(*outbox);
  }
  return store;
}

std::optional<fs::path> MetricsStore::outbox_folder() const {
  if (!data_folder_) return std::nullopt;
  return *data_folder_ / kOutboxFolder;
}

MetricsConsentDto MetricsStore::consent() const noexcept {
  // Without a data folder save cannot succeed, so no answer could be kept; asked is then reported
  // as true.
  return MetricsConsentDto{
      .available = available_,
      .enabled = consent_effective(),
      .asked = data_folder_ ? settings_.asked : true,
      .managed = managed_,
  };
}

std::expected<void, Error> MetricsStore::save(const Settings& settings) const {
  if (!data_folder_) return std::unexpected(save_failed("no data folder"));
  std::error_code ec;
  fs::create_directories(*data_folder_, ec);
  if (ec) return std::unexpected(save_failed(ec.message()));
  const fs::path target = *data_folder_ / kSettingsFile;
  const fs::path temp = *data_folder_ / "metrics.json.tmp";
  // The temporary file lies in the same folder as its target because rename cannot move a file
  // across file systems.
  if (auto written = write_synced(temp, serialize(settings)); !written) {
    (void)::unlink(temp.c_str());
    return std::unexpected(save_failed(written.error()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // errno is copied first, since the unlink below may overwrite it.
    const int e = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(save_failed(std::strerror(e)));
  }
  sync_folder(*data_folder_);
  return {};
}

// Changes the choice and hands the resulting events to the caller without sending them. A managed
// or unavailable store succeeds with an empty list and changes nothing. Turning off what is
// already off still runs through, so that asked becomes true and is saved.
std::expected<std::vector<events::Event>, Error> MetricsStore::set_enabled(bool enable) {
  if (managed_ || !available_ || (enable && settings_.enabled)) return std::vector<events::Event>{};
  Settings next = settings_;
  next.enabled = enable;
  next.asked = true;
  std::vector<events::Event> out;
  if (enable) {
    // Turning off drops install_id but keeps install_reported. The first time on therefore gives
    // AppInstalled and AppOpened, while off and on again gives a new id and AppOpened alone.
    if (!next.install_id) next.install_id = detail::new_uuid_v4();
    if (!next.install_reported) {
      out.emplace_back(events::AppInstalled{});
      next.install_reported = true;
    }
    out.emplace_back(events::AppOpened{});
    // If the save fails, the events are dropped with the copy and settings_ stays as it was, so a
    // later try builds the same events again.
    if (auto saved = save(next); !saved) return std::unexpected(saved.error());
    settings_ = std::move(next);
    create_marker();
    return out;
  }
  next.install_id.reset();
  // The outbox is emptied before the save, so the marker and the waiting records go even when the
  // save returns an error; settings_ then keeps its earlier value.
  if (auto outbox = outbox_folder()) clear_outbox(*outbox);
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  settings_ = std::move(next);
  return out;
}

void MetricsStore::create_marker() const {
  auto outbox = outbox_folder();
  if (!outbox) return;
  std::error_code ec;
  fs::create_directories(*data_folder_, ec);
  if (ec) return;
  // EEXIST is let through because open_outbox decides next whether the thing under that name is a
  // real folder.
  if (::mkdir(outbox->c_str(), 0777) != 0 && errno != EEXIST) return;
  const ovek::UniqueFd dir = open_outbox(*outbox);
  if (!dir.valid()) return;
  // An empty regular file, made here: a link or a FIFO in its place is replaced, never
  // opened through.
  ovek::UniqueFd marker{::openat(dir.get(), kMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
  struct stat st{};
  if (marker.valid() && ::fstat(marker.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::ftruncate(marker.get(), 0);
    return;
  }
  // Reached when the name holds something other than a regular file, or one that could not be
  // opened. The name is freed, with ENOENT meaning it already was, and O_EXCL then insists on a
  // fresh file.
  marker.reset();
  if (::unlinkat(dir.get(), kMarker, 0) != 0 && errno != ENOENT) return;
  marker.reset(::openat(dir.get(), kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

void clear_outbox(const fs::path& folder) {
  const ovek::UniqueFd dir = open_outbox(folder);
  if (!dir.valid()) return;  // missing, or not the folder itself
  (void)::unlinkat(dir.get(), kMarker, 0);
  // The marker has been dealt with before the listing, so trouble in reading the folder does not
  // keep it alive. fdopendir takes over the descriptor it is given and closedir closes it, hence a
  // duplicate, while dir stays open for unlinkat.
  const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(entries)) {
    // The extension starts at the last dot and is compared by case: "a.json.tmp" gives ".tmp" and
    // goes, "a.JSON" stays.
    const std::string ext = fs::path(e->d_name).extension().string();
    if (ext == ".json" || ext == ".tmp") (void)::unlinkat(dir.get(), e->d_name, 0);
  }
  ::closedir(entries);
}

}  // namespace tarnveil_desktop_lib::metrics::store
