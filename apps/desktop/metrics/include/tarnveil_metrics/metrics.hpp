#pragma once
// The running side of the usage metrics: the shared state start-up creates, the launch
// report, the consent commands, the signing hook and the detached upload.
//
// The desktop shell calls, in its setup hook:
//   auto state = metrics::init({.app_version = "0.2.0", .spawn = <runtime's detached spawn>});
//   <manage `state` as the metrics state>;  metrics::on_launch(*state);
// The command layer calls metrics_consent / set_metrics_consent and maps an Error to its
// CommandError with Error::code() and Error::message() (see error.hpp); the reply DTO goes
// to JSON with store::to_json. The signing command calls record_signature after each
// attempt. Nothing here waits for the network.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovek_system/managed_preference.hpp"
#include "ovek_system/os_release.hpp"
#include "tarnveil_metrics/error.hpp"
#include "tarnveil_metrics/events.hpp"
#include "tarnveil_metrics/store.hpp"

namespace tarnveil_desktop_lib::metrics {

// Runs a task in the background; nobody waits for it or learns its result.
using SpawnDetached = std::function<void(std::function<void()>)>;

// A new detached thread per task (for programs and tests without a runtime of their own).
SpawnDetached thread_spawner();

// Where batches go: POST https://<host>/batch/.
struct Endpoint {
  std::string host;         // host[:port]; the build's ingest host by default
  std::string project_key;  // the analytics project's 48-character write key
  // A CA bundle to trust instead of the system's trust store (tests only).
  std::optional<std::filesystem::path> ca_file;
};

// The build's ingest host and project key, with the system's trust store.
Endpoint default_endpoint();

struct Options {
  std::string app_version;  // major.minor.patch
  SpawnDetached spawn = thread_spawner();
  Endpoint endpoint = default_endpoint();
  std::filesystem::path policy_file = ovek_system::managed_preference::default_policy_file();
  std::filesystem::path os_release = ovek_system::os_release::kDefaultPath;
};

// Shared by every caller for the life of the process; its two locks are never held across
// file reads of the outbox, the start of a task or any network work.
class MetricsState;

// Opens the consent store in the user's data folder, reads the administrator's switch and
// the OS version once, and returns the state to manage.
std::shared_ptr<MetricsState> init(Options options);

// With effective consent, sends "app_opened" and the outbox's records in one batch.
void on_launch(MetricsState& state);

std::expected<store::MetricsConsentDto, Error> metrics_consent(MetricsState& state);
std::expected<store::MetricsConsentDto, Error> set_metrics_consent(MetricsState& state, bool enabled);

// One signing attempt on the document `key` (the source path); "first_attempt" is false
// while the last failed attempt was on the same key.
void record_signature(MetricsState& state, std::string_view key, events::SignOutcome outcome);

// Starts one detached upload of the events when consent is effective; the record files are
// deleted after it succeeds. Without consent the events are dropped and the files kept.
void send(MetricsState& state, std::vector<events::TimedEvent> events,
          std::vector<std::filesystem::path> record_paths);

}  // namespace tarnveil_desktop_lib::metrics
