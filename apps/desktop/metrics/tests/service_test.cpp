/*
 * Runs the metrics service from its settings file to a local HTTPS server and checks both the
 * requests that arrive and the files left behind. The fixture prepares a temporary home, then
 * options() points the service at that home, at the test server and at its certificate authority.
 * init() turns those options into a state, which on_launch, set_metrics_consent and
 * record_signature work on. Uploads run as tasks of runner_, so a test calls runner_.wait() before
 * it looks at requests or deleted records. Settings, records and policy files have to be in place
 * before init().
 */
#include "tarnveil_metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "https_fixture.hpp"
#include "state.hpp"

using namespace tarnveil_desktop_lib::metrics;
using events::SignOutcome;
using metrics_test::HttpsServer;
using metrics_test::read_file;
using metrics_test::write_file;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kKey = "phc_testkeytestkeytestkeytestkeytestkeytestkey00";
constexpr const char* kInstallId = "5b9f1c0e-3a7d-4e2b-9c1f-8d6e4a2b7c30";

// Lists the event names in batch order, so one comparison checks both content and order. The body
// needs a "batch" array: operator[] on a const json does not create a missing member.
std::vector<std::string> names_of(const json& body) {
  std::vector<std::string> out;
  for (const auto& e : body["batch"]) out.push_back(e["event"]);
  return out;
}

// Joins the temporary home to a certificate authority and a task runner. The authority is shared
// by the suite because it is costly to make with openssl; the home and the runner belong to one
// test.
class Service : public metrics_test::TempHome {
 protected:
  static void SetUpTestSuite() { pki_ = new metrics_test::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here returns before the home is set up, and GoogleTest then skips the test
    // body but still runs TearDown.
    ASSERT_TRUE(pki_->ok()) << "could not make the test certificates with openssl";
    TempHome::SetUp();
    // A fixed system description, so the expected os_version is "12" on whatever machine runs the
    // tests.
    write_file(home_ / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  }
  void TearDown() override {
    // An upload may still be reading or deleting records, so it has to end before the base fixture
    // takes the home down.
    runner_.wait();
    TempHome::TearDown();
  }

  // The default policy path names no file, which leaves the managed switch off; a test that wants
  // a policy passes its own path.
  Options options(const std::string& host, fs::path policy = "/nonexistent/policy.json") {
    return Options{.app_version = "0.2.0",
                   .spawn = runner_.spawner(),
                   .endpoint = Endpoint{host, kKey, pki_->ca()},
                   .policy_file = std::move(policy),
                   .os_release = home_ / "os-release"};
  }
  // Writes the settings of an installation that has opted in and already reported itself. The
  // fixed identifier lets a test compare distinct_id exactly. Call it before init(), which reads
  // the file.
  void consent_given() {
    write_file(settings_file(), std::string(R"({"enabled":true,"asked":true,"installId":")") + kInstallId +
                                    R"(","installReported":true})");
  }
  // Three records as the token extension leaves them; the names sort A, B, C.
  std::vector<fs::path> three_records() {
    // Three orders are kept apart: the files are written C, A, B, their timestamps sort B, A, C,
    // and their names sort A, B, C. A batch reading success, wrong_pin, card_error can therefore
    // only follow the names.
    const std::pair<const char*, const char*> records[] = {
        {"C0000000-0000-4000-8000-000000000000.json", R"({"event":"browser_authentication","outcome":"card_error","timestamp":300})"},
        {"A0000000-0000-4000-8000-000000000000.json", R"({"event":"browser_authentication","outcome":"success","timestamp":100})"},
        {"B0000000-0000-4000-8000-000000000000.json", R"({"event":"browser_authentication","outcome":"wrong_pin","timestamp":-200})"},
    };
    std::vector<fs::path> paths;
    for (auto [name, text] : records) {
      write_file(outbox() / name, text);
      paths.push_back(outbox() / name);
    }
    return paths;
  }
  // With consent and three records waiting, one launch report to `host`, its upload done;
  // the records' paths.
  std::vector<fs::path> launch_with_three_records(const std::string& host) {
    // Settings and records come first because the launch works from what is on disk. The wait
    // comes before the return, so the state outlives the upload and the caller sees the final
    // files.
    consent_given();
    auto records = three_records();
    auto state = init(options(host));
    on_launch(*state);
    runner_.wait();
    return records;
  }
  static bool all_exist(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      if (!fs::exists(p)) return false;
    }
    return true;
  }
  // Not the opposite of all_exist: with one of three records gone, both answer false, so a partial
  // deletion fails either expectation.
  static bool none_exist(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      if (fs::exists(p)) return false;
    }
    return true;
  }

  static metrics_test::TestPki* pki_;
  metrics_test::TaskRunner runner_;
};

metrics_test::TestPki* Service::pki_ = nullptr;

}  // namespace

TEST_F(Service, LaunchSendsOneBatchAndDeletesTheRecordsAfter200) {
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  ASSERT_GT(server.port(), 0);
  auto records = launch_with_three_records(server.host());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/batch/");
  EXPECT_EQ(metrics_test::header(r, "content-type"), "application/json");
  EXPECT_FALSE(metrics_test::has_header(r, "user-agent"));
  EXPECT_FALSE(metrics_test::has_header(r, "authorization"));
  EXPECT_FALSE(metrics_test::has_header(r, "expect"));

  const std::string body_text = r["body"];
  const json body = json::parse(body_text);
  // Parsing into json sorts the members and dump() writes no spaces, so the texts are equal only
  // if the sent body already had that form.
  EXPECT_EQ(body.dump(), body_text);  // compact, members in byte order
  EXPECT_EQ(body["api_key"], kKey);
  // The launch event leads and the waiting records follow it in the same request.
  EXPECT_EQ(names_of(body), (std::vector<std::string>{"app_opened", "browser_authentication",
                                                      "browser_authentication", "browser_authentication"}));
  const json& batch = body["batch"];
  EXPECT_EQ(batch[1]["properties"]["outcome"], "success");
  // 100 seconds after the epoch is 1 minute 40 seconds past midnight.
  EXPECT_EQ(batch[1]["timestamp"], "1970-01-01T00:01:40Z");
  EXPECT_EQ(batch[2]["properties"]["outcome"], "wrong_pin");
  // A negative timestamp counts back from the epoch: 200 seconds is 3 minutes 20 seconds, so
  // midnight becomes 23:56:40 on the day before.
  EXPECT_EQ(batch[2]["timestamp"], "1969-12-31T23:56:40Z");
  EXPECT_EQ(batch[3]["properties"]["outcome"], "card_error");
  for (const auto& e : batch) {
    EXPECT_EQ(e["distinct_id"], kInstallId);
    EXPECT_EQ(e["properties"]["app_version"], "0.2.0");
    EXPECT_EQ(e["properties"]["os"], "linux");
    EXPECT_EQ(e["properties"]["os_version"], "12");
  }
  EXPECT_TRUE(none_exist(records));
  // Only the uploaded records go; the marker stays because consent still holds.
  EXPECT_TRUE(fs::exists(outbox() / "enabled"));
}

// Only a final 200 may delete records. The cases cover plain errors, redirects whose last answer
// is not a success, and a loop the client has to leave by itself.
TEST_F(Service, FailedUploadsKeepTheRecords) {
  struct Case {
    const char* what;
    json routes;
    bool reaches_server;
  } cases[] = {
      {"500", {{"/batch/", {{"status", 500}}}}, true},
      {"404", {{"/batch/", {{"status", 404}}}}, true},
      {"a redirect that ends in 304",
       {{"/batch/", {{"status", 302}, {"location", "/moved"}}}, {"/moved", {{"status", 304}}}}, true},
      {"a 300 with nowhere to go", {{"/batch/", {{"status", 300}}}}, true},
      {"a redirect loop", {{"/batch/", {{"status", 307}, {"location", "/batch/"}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass has a server of its own, and the helper writes the settings and the three records
    // again, so no case depends on what the one before left.
    HttpsServer server(*pki_, c.routes);
    ASSERT_GT(server.port(), 0);
    auto records = launch_with_three_records(server.host());
    // A logged request shows that the records were kept because of the answer, not because the
    // connection failed.
    EXPECT_FALSE(server.requests().empty());
    EXPECT_TRUE(all_exist(records));
  }
}

TEST_F(Service, ServerDownKeepsTheRecords) {
  auto records = launch_with_three_records("127.0.0.1:" + std::to_string(metrics_test::closed_port()));
  // One started task proves that an upload was tried; without this check, a launch that did
  // nothing would pass too.
  EXPECT_EQ(runner_.started(), 1);
  EXPECT_TRUE(all_exist(records));
}

TEST_F(Service, UntrustedServerKeepsTheRecords) {
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  consent_given();
  auto records = three_records();
  auto opts = options(server.host());
  // The test authority is not in the system's bundle, so the certificate check fails during the
  // TLS handshake and the server never logs a request.
  opts.endpoint.ca_file = "/etc/ssl/certs/ca-certificates.crt";  // the system's store only
  auto state = init(std::move(opts));
  on_launch(*state);
  runner_.wait();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(all_exist(records));
}

// The server takes the request and never answers. The single logged request shows that the
// time-out is not followed by another try, and the records stay because no 200 came.
TEST_F(Service, TimeOutKeepsTheRecords) {
  HttpsServer server(*pki_, {{"/batch/", {{"hang", true}}}});
  consent_given();
  auto records = three_records();
  auto state = init(options(server.host()));
  // A steady clock, so a change of the system time during the wait can't falsify the measured
  // duration.
  const auto start = std::chrono::steady_clock::now();
  on_launch(*state);
  runner_.wait();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(all_exist(records));
  EXPECT_GE(took, std::chrono::seconds(9));  // the upload gave up at its time-out, not before
}

// HTTP clients commonly turn a POST into a GET after 301, 302 or 303, which would drop the events.
// Each status here has to repeat the POST with the same body and content type.
TEST_F(Service, RedirectsKeepTheMethodAndTheBody) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // The target is started first because its address goes into the redirect of the other server.
    HttpsServer target(*pki_, {{"/batch/", {{"status", 200}}}});
    HttpsServer server(*pki_, {{"/batch/", {{"status", status}, {"location", target.url("/batch/")}}}});
    ASSERT_GT(target.port(), 0);
    ASSERT_GT(server.port(), 0);
    auto records = launch_with_three_records(server.host());
    auto first = server.requests();
    auto second = target.requests();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["method"], "POST");
    EXPECT_EQ(second[0]["body"], first[0]["body"]);
    EXPECT_EQ(metrics_test::header(second[0], "content-type"), "application/json");
    // Four events: app_opened and the three records.
    EXPECT_EQ(names_of(json::parse(std::string(second[0]["body"]))).size(), 4u);
    // The 200 of the redirect's target counts as success, so the records are deleted.
    EXPECT_TRUE(none_exist(records));
  }
}

// Walks one state through opt-in, opt-out and a second opt-in. The request count is checked after
// each step, so an upload in the wrong place shows up at once.
TEST_F(Service, ConsentCommandsAndTheirBatches) {
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  auto state = init(options(server.host()));
  on_launch(*state);  // no consent yet: nothing
  EXPECT_EQ(runner_.started(), 0);
  // The values stand for available, enabled, asked and managed: here the user has not been asked
  // yet.
  EXPECT_EQ(metrics_consent(*state), (store::MetricsConsentDto{true, false, false, false}));

  auto on = set_metrics_consent(*state, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(*on, (store::MetricsConsentDto{true, true, true, false}));
  runner_.wait();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  json first = json::parse(std::string(requests[0]["body"]));
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"app_installed", "app_opened"}));
  // The two events of the first opt-in carry one common time.
  EXPECT_EQ(first["batch"][0]["timestamp"], first["batch"][1]["timestamp"]);
  const auto saved = store::parse_settings(read_file(settings_file()));
  ASSERT_TRUE(saved && saved->install_id);
  // The identifier sent is the one saved on disk, so later launches report under the same one.
  EXPECT_EQ(first["batch"][0]["distinct_id"], *saved->install_id);

  // A record that arrives after the opt-in, to show that opting out deletes what is still waiting.
  write_file(outbox() / "R.json", R"({"event":"browser_authentication","outcome":"success","timestamp":1})");
  auto off = set_metrics_consent(*state, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->asked);
  runner_.wait();
  EXPECT_EQ(server.requests().size(), 1u);  // opting out sends nothing
  EXPECT_FALSE(fs::exists(outbox() / "R.json"));
  EXPECT_FALSE(fs::exists(outbox() / "enabled"));
  record_signature(*state, "/a.pdf", SignOutcome::Success);
  // The count is still 1 from the opt-in: a signature without consent starts no task.
  EXPECT_EQ(runner_.started(), 1);

  ASSERT_TRUE(set_metrics_consent(*state, true).has_value());
  runner_.wait();
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  json second = json::parse(std::string(requests[1]["body"]));
  // The report of the installation survives the opt-out, so app_installed is not sent a second
  // time.
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"app_opened"}));
  // Opting out dropped the old identifier. The new one keeps the events of the two consent periods
  // from being joined.
  EXPECT_NE(second["batch"][0]["distinct_id"], first["batch"][0]["distinct_id"]);
}

TEST_F(Service, SaveFailureAnswersTheErrorAndSendsNothing) {
  // A plain file where the path needs a folder makes creating the data folder fail, even for root,
  // which permission bits would not stop.
  write_file(home_ / ".local/share", "not a folder");
  auto state = init(options("127.0.0.1:1"));
  auto r = set_metrics_consent(*state, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "metricsSaveFailed");
  EXPECT_EQ(r.error().message(), "could not save the metrics settings: Not a directory");
  // The events depend on a successful save; otherwise they would go out under an identifier that
  // no later launch knows.
  EXPECT_EQ(runner_.started(), 0);
}

// One key is remembered, that of the last failed document, and an attempt is a first one when its
// key differs. Step 0 stores A, so steps 1 to 4 are repeats; the success in step 4 clears it and
// step 5 counts as first again. Step 6 stores B, which makes A first in step 7.
TEST_F(Service, FirstAttemptSequence) {
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  consent_given();
  auto state = init(options(server.host()));
  struct Step {
    const char* key;
    SignOutcome outcome;
    bool first_attempt;
  } steps[] = {
      {"/docs/A.pdf", SignOutcome::SigningError, true},
      {"/docs/A.pdf", SignOutcome::Other, false},
      {"/docs/A.pdf", SignOutcome::Cancelled, false},
      {"/docs/A.pdf", SignOutcome::DocumentError, false},  // a cancel did not forget A
      {"/docs/A.pdf", SignOutcome::Success, false},
      {"/docs/A.pdf", SignOutcome::NoIdentity, true},       // the success forgot A
      {"/docs/B.pdf", SignOutcome::SigningError, true},
      {"/docs/A.pdf", SignOutcome::Cancelled, true},        // B replaced A
      {"/docs/a.pdf", SignOutcome::Other, true},            // keys compare byte for byte
      {"/docs/B.pdf", SignOutcome::Success, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    record_signature(*state, steps[i].key, steps[i].outcome);
    runner_.wait();  // one upload at a time, so the log is in step order
    auto requests = server.requests();
    // Each step adds exactly one request, a cancelled signature included, so requests[i] belongs
    // to steps[i].
    ASSERT_EQ(requests.size(), i + 1);
    json body = json::parse(std::string(requests[i]["body"]));
    ASSERT_EQ(names_of(body), (std::vector<std::string>{"pdf_signature"}));
    EXPECT_EQ(body["batch"][0]["properties"]["first_attempt"], steps[i].first_attempt) << "step " << i;
    EXPECT_EQ(body["batch"][0]["properties"]["outcome"], events::text(steps[i].outcome)) << "step " << i;
  }
}

// A failure before the opt-in sends nothing but is remembered. The same document failing after the
// opt-in is therefore reported as a repeat.
TEST_F(Service, AttemptsAreTrackedWithoutConsent) {
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  auto state = init(options(server.host()));
  record_signature(*state, "/A.pdf", SignOutcome::SigningError);
  EXPECT_EQ(runner_.started(), 0);
  ASSERT_TRUE(set_metrics_consent(*state, true).has_value());
  runner_.wait();
  record_signature(*state, "/A.pdf", SignOutcome::SigningError);
  runner_.wait();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Request 0 is the batch of the opt-in; the signature is request 1.
  json body = json::parse(std::string(requests[1]["body"]));
  EXPECT_EQ(body["batch"][0]["properties"]["first_attempt"], false);
}

TEST_F(Service, ManagedSwitchSendsNothingEver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a root-owned policy file";
  HttpsServer server(*pki_, {{"/batch/", {{"status", 200}}}});
  const fs::path policy = home_ / "policy.json";
  write_file(policy, R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})");
  // Sets the mode explicitly, so the umask of the test run has no say in it.
  ASSERT_EQ(::chmod(policy.c_str(), 0644), 0);
  consent_given();
  auto records = three_records();
  // A marker left from an earlier run, which init() has to remove along with the records.
  write_file(outbox() / "enabled", "");

  auto state = init(options(server.host(), policy));
  EXPECT_TRUE(none_exist(records));  // the outbox is cleared at start-up
  EXPECT_FALSE(fs::exists(outbox() / "enabled"));
  on_launch(*state);
  // The file on disk says enabled, but the managed switch wins; asked still comes from the file.
  EXPECT_EQ(metrics_consent(*state), (store::MetricsConsentDto{true, false, true, true}));
  auto r = set_metrics_consent(*state, true);
  // Under the managed switch a change is answered with the unchanged consent, not with an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (store::MetricsConsentDto{true, false, true, true}));
  record_signature(*state, "/A.pdf", SignOutcome::Success);
  // Calls send directly, past the entry points above, to show that the switch stops it there as
  // well.
  send(*state, {{events::AppOpened{}, 1}}, {});
  runner_.wait();
  EXPECT_EQ(runner_.started(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// The same policy text as in the managed test, now owned by an ordinary user. Consent stays
// enabled and managed reads false, so the owner decides whether the file counts.
TEST_F(Service, PolicyFileOfAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  const fs::path policy = home_ / "policy.json";
  write_file(policy, R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})");
  ASSERT_EQ(::chmod(policy.c_str(), 0644), 0);
  const passwd* nobody = getpwnam("nobody");
  // getpwnam answers null for an unknown user, so this has to come before nobody is used.
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(policy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  consent_given();
  auto state = init(options("127.0.0.1:1", policy));
  EXPECT_EQ(metrics_consent(*state), (store::MetricsConsentDto{true, true, true, false}));
}

// With the store's lock marked broken, the calls that return a value answer StateUnavailable,
// while on_launch and record_signature do nothing visible. No task starts and the records stay.
TEST_F(Service, BrokenStoreLock) {
  consent_given();
  auto records = three_records();
  auto state = init(options("127.0.0.1:1"));
  state->store.lock().mark_broken();
  const Error unavailable{ErrorKind::StateUnavailable, {}};
  EXPECT_EQ(metrics_consent(*state), std::unexpected(unavailable));
  EXPECT_EQ(set_metrics_consent(*state, false), std::unexpected(unavailable));
  EXPECT_EQ(unavailable.code(), "internal");
  EXPECT_EQ(unavailable.message(), "the metrics state is unavailable");
  on_launch(*state);
  record_signature(*state, "/A.pdf", SignOutcome::Other);
  EXPECT_EQ(runner_.started(), 0);
  EXPECT_TRUE(all_exist(records));
  {
    // The remembered key has a lock of its own, apart from the store's, which is why it is still
    // updated here.
    std::lock_guard lock(state->attempt_lock);
    EXPECT_EQ(state->last_failed_key, "/A.pdf");  // tracking goes on
  }
}

TEST_F(Service, WithoutAHomeNothingIsSent) {
  // Has to be replaced before init(), so that the service finds no home when it looks for its data
  // folder.
  ovek_system::folders::set_home_lookup_for_testing([] { return std::optional<fs::path>(); });
  auto state = init(options("127.0.0.1:1"));
  // Without a data folder asked reads true although nobody has answered, and enabled stays false.
  EXPECT_EQ(metrics_consent(*state), (store::MetricsConsentDto{true, false, true, false}));
  auto r = set_metrics_consent(*state, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not save the metrics settings: no data folder");
  on_launch(*state);
  EXPECT_EQ(runner_.started(), 0);
}
