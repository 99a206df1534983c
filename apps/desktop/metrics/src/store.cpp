#include "tarnveil_metrics/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "strict_json.hpp"
#include "uuid.hpp"

namespace tarnveil_desktop_lib::metrics::store {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSettingsFile = "metrics.json";
constexpr const char* kOutboxFolder = "metrics-outbox";
constexpr const char* kMarker = "enabled";

Error save_failed(std::string detail) { return Error{ErrorKind::SaveFailed, std::move(detail)}; }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Writes all of `bytes` to `path` (created or truncated) and flushes them to the disk, so
// that the rename that follows never exposes a file whose content was not yet written.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The folder's entry for the renamed file reaches the disk too; best effort.
void sync_folder(const fs::path& folder) {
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
  for (auto [name, field] : {std::pair{"enabled", &s.enabled}, std::pair{"asked", &s.asked},
                             std::pair{"installReported", &s.install_reported}}) {
    auto it = value->find(name);
    if (it == value->end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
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
    if (auto text = read_text(*data_folder / kSettingsFile)) {
      settings = parse_settings(*text).value_or(Settings{});
    }
  }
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
  if (auto written = write_synced(temp, serialize(settings)); !written) {
    (void)::unlink(temp.c_str());
    return std::unexpected(save_failed(written.error()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(save_failed(std::strerror(e)));
  }
  sync_folder(*data_folder_);
  return {};
}

std::expected<std::vector<events::Event>, Error> MetricsStore::set_enabled(bool enable) {
  if (managed_ || !available_ || (enable && settings_.enabled)) return std::vector<events::Event>{};
  Settings next = settings_;
  next.enabled = enable;
  next.asked = true;
  std::vector<events::Event> out;
  if (enable) {
    if (!next.install_id) next.install_id = detail::new_uuid_v4();
    if (!next.install_reported) {
      out.emplace_back(events::AppInstalled{});
      next.install_reported = true;
    }
    out.emplace_back(events::AppOpened{});
    if (auto saved = save(next); !saved) return std::unexpected(saved.error());
    settings_ = std::move(next);
    create_marker();
    return out;
  }
  next.install_id.reset();
  if (auto outbox = outbox_folder()) clear_outbox(*outbox);
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  settings_ = std::move(next);
  return out;
}

void MetricsStore::create_marker() const {
  auto outbox = outbox_folder();
  if (!outbox) return;
  std::error_code ec;
  fs::create_directories(*outbox, ec);
  if (ec) return;
  const int fd = ::open((*outbox / kMarker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void clear_outbox(const fs::path& folder) {
  (void)::unlink((folder / kMarker).c_str());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();
    if (ext == ".json" || ext == ".tmp") (void)::unlink(path.c_str());
  }
}

}  // namespace tarnveil_desktop_lib::metrics::store
