#pragma once
// The user's consent to usage metrics, kept in "metrics.json" in the application's data
// folder, and the outbox marker that tells the token extension it may record.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveil_metrics/error.hpp"
#include "tarnveil_metrics/events.hpp"

namespace tarnveil_desktop_lib::metrics::store {

// A settings file larger than this is not read at all (its settings are the defaults).
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

struct Settings {
  bool enabled = false;
  bool asked = false;
  std::optional<std::string> install_id;  // lower-case UUID v4 while opted in
  bool install_reported = false;
  bool operator==(const Settings&) const = default;
};

// Strict reading of "metrics.json": a wrong type, a repeated member or anything but white
// space after the object makes it invalid (none); missing members take their defaults,
// other members are ignored.
std::optional<Settings> parse_settings(std::string_view text);

// {"enabled":…,"asked":…,"installId":…|null,"installReported":…}, no spaces, no line break.
std::string serialize(const Settings& settings);

// The reply of the two consent commands.
struct MetricsConsentDto {
  bool available;
  bool enabled;  // consent is effective
  bool asked;
  bool managed;
  bool operator==(const MetricsConsentDto&) const = default;
};

// {"available","enabled","asked","managed"} in that order.
void to_json(nlohmann::ordered_json& j, const MetricsConsentDto& dto);

class MetricsStore {
 public:
  // Reads "metrics.json" (defaults when missing or invalid; never rewritten here), then
  // creates the outbox marker when consent is effective, or clears the outbox when not.
  // The file is opened without following a link and without waiting: a link, a FIFO,
  // anything but a regular file, or one larger than kMaxSettingsBytes is invalid.
  static MetricsStore open(std::optional<std::filesystem::path> data_folder, bool available,
                           bool managed);

  // Writes the settings to a new "metrics.json.tmp" (mode 0600; whatever held that name is
  // removed, never written through), flushes it to disk and renames it over "metrics.json".
  // On success the store does not change: set_enabled takes them.
  std::expected<void, Error> save(const Settings& settings) const;

  // Opts in or out; the events to send (AppInstalled on the first opt-in of this settings
  // file, then AppOpened), or none.
  std::expected<std::vector<events::Event>, Error> set_enabled(bool enable);

  // Creates "metrics-outbox/enabled" in the data folder, inside the outbox folder itself
  // (not a link in its place) and as a file of its own (a link or FIFO named "enabled" is
  // replaced); errors are ignored.
  void create_marker() const;

  bool consent_effective() const noexcept { return available_ && settings_.enabled && !managed_; }
  MetricsConsentDto consent() const noexcept;

  const Settings& settings() const noexcept { return settings_; }
  const std::optional<std::filesystem::path>& data_folder() const noexcept { return data_folder_; }
  std::optional<std::filesystem::path> outbox_folder() const;
  bool available() const noexcept { return available_; }
  bool managed() const noexcept { return managed_; }

 private:
  MetricsStore(std::optional<std::filesystem::path> folder, Settings settings, bool available,
               bool managed)
      : data_folder_(std::move(folder)), settings_(std::move(settings)), available_(available),
        managed_(managed) {}

  std::optional<std::filesystem::path> data_folder_;
  Settings settings_;
  bool available_;
  bool managed_;
};

// Removes the marker and every "*.json" and "*.tmp" directly in `folder` (exact,
// case-sensitive extensions; nothing else, no recursion). A link in place of the folder is
// not followed: nothing is removed then. Errors are ignored.
void clear_outbox(const std::filesystem::path& folder);

}  // namespace tarnveil_desktop_lib::metrics::store
