#pragma once
// The program's self-updater: one HTTPS feed ("latest.json"), a minisign-signed archive of
// the whole install tree, and a swap of that tree in one step.
//
// Feed: a JSON object with exactly "version" (semantic version), "notes" (text),
// "pub_date" (RFC 3339 time) and "platforms", an object keyed by target ("linux-x86_64",
// ...) whose entries have exactly "url" (https) and "signature" (the text of a minisign
// signature file). Archive: a tar, plain or gzip-compressed, whose every entry lies under
// "Ovek.app/", holding "Ovek.app/Contents/MacOS/tarnveil-desktop" and
// "Ovek.app/Contents/Info.plist", whose "CFBundleShortVersionString" is the feed's version.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovek_updater {

// The target key of the running build in the feed's "platforms", e.g. "linux-x86_64".
const char* current_target();

// What the program configures. The first two come from the generated configuration; the
// rest have working defaults.
struct Settings {
  // Exactly one https address whose path ends "/latest.json".
  std::vector<std::string> endpoints;
  // Standard base64 of the two-line minisign public key text (152 characters).
  std::string pubkey;
  // The running program's version, a semantic version ("0.2.0").
  std::string current_version;
  // The feed entry to use; empty: current_target().
  std::string target;
  // The installed "Ovek.app" folder; empty: the tree holding the running program
  // (/proc/self/exe is <tree>/Contents/MacOS/tarnveil-desktop).
  std::filesystem::path install_tree;
  // Trust anchors for the feed and the download; empty: the system trust store.
  std::filesystem::path ca_file;
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_download_bytes = 512ull << 20;
  // Total bytes of the unpacked files, and the number of archive entries.
  std::uint64_t max_unpacked_bytes = 2ull << 30;
  std::uint64_t max_entries = 100000;
  long connect_timeout_seconds = 30;
  // A transfer slower than 1 byte/s for this long is abandoned.
  long stall_timeout_seconds = 60;
  // Whole deadlines, however the server trickles: the feed check, and the download.
  long check_timeout_seconds = 60;
  long download_timeout_seconds = 15 * 60;
};

// A failure, with the text shown to the user and logged.
struct Error {
  std::string message;
};

// Download progress: bytes of this chunk, and the announced total when the server sent one.
using ProgressFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Called once when the download has finished, before verification and installation.
using DownloadFinishedFn = std::function<void()>;

// An update that the feed offered: newer than the running version, for this target.
class Update {
 public:
  const std::string& version() const;          // offered
  const std::string& current_version() const;  // running
  const std::string& notes() const;
  const std::string& pub_date() const;
  const std::string& url() const;

  // Downloads the archive to a private file beside the install tree, verifies its minisign
  // signature with the configured key, unpacks exactly the verified bytes into a new sibling
  // folder, checks the unpacked tree (modes, and that its Info.plist declares this update's
  // version, newer than the running one), flushes it to disk and exchanges it with the
  // installed tree in one step; the old tree is then removed. On any failure the installed
  // tree is left as it was and nothing of this install stays beside it. What interrupted
  // installs left there is removed first.
  std::expected<void, Error> download_and_install(const ProgressFn& on_chunk,
                                                  const DownloadFinishedFn& on_finished) const;

  struct Data;
  explicit Update(std::shared_ptr<const Data> data);

 private:
  std::expected<void, Error> install(const ProgressFn& on_chunk, const DownloadFinishedFn& on_finished) const;
  std::shared_ptr<const Data> data_;
};

class Updater {
 public:
  // Checks the settings (endpoint form, public key, version); fails with a description.
  static std::expected<Updater, Error> create(Settings settings);

  // Fetches and reads the feed: an update when it offers a newer version for this target,
  // none when it does not. Removes first what interrupted installs left beside the
  // installed tree, when there is one.
  std::expected<std::optional<Update>, Error> check() const;

  const Settings& settings() const;

  struct Data;

 private:
  explicit Updater(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// The installed tree that `settings` names (see Settings::install_tree).
std::expected<std::filesystem::path, Error> install_tree(const Settings& settings);

// Replaces the running process with the installed program
// (<tree>/Contents/MacOS/tarnveil-desktop), with the arguments the running program was
// started with and its environment. Does not return; if the program cannot be started the
// process ends with a message.
[[noreturn]] void restart(const Settings& settings);

}  // namespace ovek_updater
