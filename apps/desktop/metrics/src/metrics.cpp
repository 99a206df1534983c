/*
 * Connects consent, the outbox and signing results to the upload. init builds the shared state;
 * on_launch, set_metrics_consent and record_signature then gather timed events and pass them to
 * send, which checks consent, builds the JSON and starts a background task. The store is reached
 * through with_store. Because send takes the store's lock itself, callers call it only after their
 * own locked step has ended.
 */
#include "tarnveil_metrics/metrics.hpp"

#include <ctime>
#include <utility>
#include <thread>

#include "ovek/fatal.hpp"
#include "ovek_system/folders.hpp"
#include "state.hpp"
#include "tarnveil_metrics/managed.hpp"
#include "tarnveil_metrics/outbox.hpp"
#include "upload.hpp"

#ifndef TARNVEIL_METRICS_INGEST_HOST
#error "TARNVEIL_METRICS_INGEST_HOST must be set by the build"
#endif
#ifndef TARNVEIL_METRICS_PROJECT_KEY
#error "TARNVEIL_METRICS_PROJECT_KEY must be set by the build"
#endif

namespace tarnveil_desktop_lib::metrics {
namespace {

// std::time reports failure as -1; that and any other negative time become 0.
std::int64_t now_seconds() {
  const std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::int64_t>(t) : 0;
}

// Runs `body` on the store under its lock. A body that throws leaves the store in an
// unknown state: the lock is marked broken and this and every later use answers none.
template <class Body>
auto with_store(MetricsState& state, Body&& body)
    -> std::optional<decltype(body(std::declval<store::MetricsStore&>()))> {
  // The lock lasts until this function returns, so a body should hand back values, not references
  // into the store. When the body itself returns an optional, the outer none means a broken store
  // and the inner none is the body's own answer.
  auto held = state.store.lock();
  if (held.was_broken()) return std::nullopt;
  try {
    return std::forward<Body>(body)(*held);
  } catch (...) {
    held.mark_broken();
    return std::nullopt;
  }
}

}  // namespace

SpawnDetached thread_spawner() {
  return [](std::function<void()> task) {
    // Catches only a failure to start the thread. An exception that leaves the task on its own
    // thread would end the process through std::terminate, so tasks must handle theirs.
    try {
      std::thread(std::move(task)).detach();
    } catch (...) {
      ovek::fatal("tarnveil: could not start a background thread");
    }
  };
}

Endpoint default_endpoint() {
  return Endpoint{TARNVEIL_METRICS_INGEST_HOST, TARNVEIL_METRICS_PROJECT_KEY, std::nullopt};
}

std::shared_ptr<MetricsState> init(Options options) {
  auto folder = ovek_system::folders::app_data_folder();
  // Read before the store is opened, because open uses it to decide between creating the outbox
  // marker and clearing the outbox.
  const bool managed_off = managed::managed_disabled(options.policy_file);
  auto store = store::MetricsStore::open(std::move(folder), /*available=*/true, managed_off);
  events::Context context{
      .app_version = std::move(options.app_version),
      .os_major_version = managed::os_major_version(options.os_release),
      .os = "linux",
  };
  // A caller may pass an empty function explicitly, and calling that in send would throw
  // std::bad_function_call.
  if (!options.spawn) options.spawn = thread_spawner();
  return std::make_shared<MetricsState>(std::move(context), std::move(options.endpoint),
                                        std::move(options.spawn), std::move(store));
}

void on_launch(MetricsState& state) {
  auto outbox_folder = with_store(state, [](store::MetricsStore& s) -> std::optional<std::filesystem::path> {
    // Three answers come out of this step: none when nothing may be sent, an empty path when there
    // is no outbox folder, and otherwise the folder. With an empty path "app_opened" is still
    // sent, just without records.
    if (!s.consent_effective() || !s.settings().install_id) return std::nullopt;
    return s.outbox_folder().value_or(std::filesystem::path());
  });
  if (!outbox_folder || !*outbox_folder) return;

  std::vector<events::TimedEvent> batch{{events::AppOpened{}, now_seconds()}};
  std::vector<std::filesystem::path> paths;
  if (!(*outbox_folder)->empty()) {
    auto records = outbox::read(**outbox_folder);
    for (auto& e : records.events) batch.push_back(std::move(e));
    paths = std::move(records.paths);
  }
  send(state, std::move(batch), std::move(paths));
}

std::expected<store::MetricsConsentDto, Error> metrics_consent(MetricsState& state) {
  auto dto = with_store(state, [](store::MetricsStore& s) { return s.consent(); });
  if (!dto) return std::unexpected(Error{ErrorKind::StateUnavailable, {}});
  return *dto;
}

std::expected<store::MetricsConsentDto, Error> set_metrics_consent(MetricsState& state, bool enabled) {
  using Outcome = std::expected<std::pair<store::MetricsConsentDto, std::vector<events::Event>>, Error>;
  auto result = with_store(state, [enabled](store::MetricsStore& s) -> Outcome {
    auto produced = s.set_enabled(enabled);
    if (!produced) return std::unexpected(produced.error());
    // The reply is taken under the same lock as the change, so another caller's change can't slip
    // in between.
    return std::pair{s.consent(), std::move(*produced)};
  });
  if (!result) return std::unexpected(Error{ErrorKind::StateUnavailable, {}});
  if (!*result) return std::unexpected(result->error());
  auto& [dto, produced] = **result;
  if (!produced.empty()) {
    // Read once, so that events produced together carry the same timestamp.
    const std::int64_t time = now_seconds();
    std::vector<events::TimedEvent> batch;
    for (const auto& e : produced) batch.emplace_back(e, time);
    send(state, std::move(batch), {});
  }
  return dto;
}

void record_signature(MetricsState& state, std::string_view key, events::SignOutcome outcome) {
  bool first_attempt = true;
  {
    std::lock_guard guard(state.attempt_lock);
    // Compare and update share one lock so that concurrent attempts can't mix. If "a.pdf" fails,
    // the next attempt on it reports false; a cancelled attempt keeps the key, a success clears
    // it, and a failure on "b.pdf" replaces it, making "a.pdf" a first attempt again. This is
    // tracked whatever the consent, which send checks later.
    first_attempt = !(state.last_failed_key && *state.last_failed_key == key);
    if (outcome == events::SignOutcome::Success) {
      state.last_failed_key.reset();
    } else if (outcome != events::SignOutcome::Cancelled) {
      state.last_failed_key = std::string(key);
    }
  }
  send(state, {{events::PdfSignature{first_attempt, outcome}, now_seconds()}}, {});
}

void send(MetricsState& state, std::vector<events::TimedEvent> batch,
          std::vector<std::filesystem::path> record_paths) {
  // Consent is checked here even if the caller did so, as it may have changed since, for instance
  // while on_launch was reading the outbox.
  auto id = with_store(state, [](store::MetricsStore& s) -> std::optional<std::string> {
    if (!s.consent_effective()) return std::nullopt;
    return s.settings().install_id;
  });
  if (!id || !*id) return;
  std::vector<nlohmann::json> captures;
  captures.reserve(batch.size());
  for (const auto& [event, time] : batch) captures.push_back(events::capture(event, state.context, **id, time));
  // The task owns copies of all it needs and holds no reference to the state, so it may outlive
  // it. It is mutable so that the captures can be moved on.
  state.spawn([endpoint = state.endpoint, captures = std::move(captures),
               paths = std::move(record_paths)]() mutable {
    upload::run(endpoint, std::move(captures), paths);
  });
}

}  // namespace tarnveil_desktop_lib::metrics
