/*
 * Runs a real host for tests inside a folder tree of its own and reads back what the host and the
 * scripted pinentry leave there. The constructor prepares folders, registry and an empty plan;
 * start() then runs the host as a child, while the inherit functions put settings into this
 * process's environment. connect() and host_pid() find the host through that environment, so it
 * must name this runtime folder before they are used. Plan and log files in the pinentry folder
 * carry the dialog script in and its results out.
 */
#include "tokend_test/host.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "ovek/fatal.hpp"
#include "ovek_system/plugin_registry.hpp"
#include "testkit/files.hpp"

namespace tokend_test {

fs::path host_program() { return TOKEND_EXECUTABLE; }
fs::path scripted_pinentry() { return SCRIPTED_PINENTRY; }
fs::path home_shim() { return HOME_SHIM; }
fs::path token_appex() { return TOKEN_APPEX; }

namespace {

fs::path pinentry_dir(const fs::path& dir) { return dir / "pinentry"; }

}  // namespace

TestHost::TestHost(std::string_view prefix) : dir_(prefix) {
  for (const fs::path& d : {runtime(), home(), pinentry_dir(dir()), registry().parent_path()}) {
    fs::create_directories(d);
  }
  ::chmod(runtime().c_str(), 0700);
  // Registered before any host starts, so the first one already finds the extension.
  if (auto added = ovek_system::plugins::add(registry(), token_appex()); !added) {
    ovek::fatal(("tokend_test: cannot register the extension: " + added.error()).c_str());
  }
  plan("");
}

// The child of start() goes first, then any other host still answering on this runtime folder.
// Members are destroyed only after this body, so env_ and the folder are still there for the
// search.
TestHost::~TestHost() {
  stop();
  stop_host();
}

// Gives NAME=value entries. The bundle is three levels above the extension: /b/A/x/y/E gives /b/A.
std::vector<std::string> TestHost::settings(HomeShim shim) const {
  std::vector<std::string> s = {
      "XDG_RUNTIME_DIR=" + runtime().string(),
      "TARNVEIL_TOKEND=" + host_program().string(),
      "OVEK_PLUGIN_REGISTRY=" + registry().string(),
      // The bundle in the build tree, whose extension the confined host may load later.
      "OVEK_APP_BUNDLE=" + token_appex().parent_path().parent_path().parent_path().string(),
      "OVEK_PINENTRY=" + scripted_pinentry().string(),
      "SCRIPTED_PINENTRY_DIR=" + pinentry_dir(dir()).string(),
  };
  if (shim == HomeShim::Preloaded) {
    s.push_back("LD_PRELOAD=" + home_shim().string());
    s.push_back("TOKEND_TEST_HOME=" + home().string());
    // The shim is not instrumented; a sanitized host must not insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // An existing value is kept in front: "a=1" becomes "a=1:verify_asan_link_order=0", while an
    // unset or empty one adds no stray colon.
    s.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  }
  return s;
}

void TestHost::inherit_settings(HomeShim shim) {
  for (const std::string& entry : settings(shim)) {
    // Split at the first '=' only, because values can contain more: ASAN_OPTIONS keeps
    // "verify_asan_link_order=0" whole.
    const std::size_t eq = entry.find('=');
    env_.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

void TestHost::inherit_runtime() { env_.set("XDG_RUNTIME_DIR", runtime().string()); }

// True means the process runs, not that its socket accepts yet; connect() allows for that wait.
bool TestHost::start() {
  host_ = testkit::Child::start({host_program().string(), "--frame-timeout-ms", "1000"},
                                testkit::environment_with(settings()));
  return host_.running();
}

void TestHost::stop() { host_.stop(); }

std::optional<pid_t> TestHost::host_pid(std::chrono::milliseconds connect_timeout) const {
  // A client finds the host through this process's runtime folder: only ours is asked.
  const char* runtime_now = std::getenv("XDG_RUNTIME_DIR");
  // Without this check the answer could come from another host of the same user, which stop_host()
  // would then end.
  if (runtime_now == nullptr || fs::path(runtime_now) != runtime()) return std::nullopt;
  tokend::ConnectOptions o;
  // Asking for the pid must not launch a host where none is running.
  o.start_host = false;
  o.connect_timeout = connect_timeout;
  auto c = tokend::Client::connect(o);
  if (!c) return std::nullopt;
  return static_cast<pid_t>(c->host_pid());
}

void TestHost::stop_host() const {
  const auto pid = host_pid();
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  // Up to 400 waits of 25 ms, so 10 seconds for the socket file to disappear; the loop below gives
  // the process another 2 seconds.
  for (int i = 0; i < 400 && fs::exists(socket()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Signal 0 delivers nothing and only tells whether the process exists.
  for (int i = 0; i < 80 && ::kill(*pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A host that has not let go by now is ended (the socket may stay as it was).
  if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::expected<tokend::Client, tokend::Error> TestHost::connect() const {
  tokend::ConnectOptions o;
  o.start_host = false;
  o.connect_timeout = std::chrono::seconds(20);
  o.reply_timeout = std::chrono::seconds(60);  // a dialog step of the plan takes seconds at most
  o.pin_reply_timeout = o.reply_timeout;
  return tokend::Client::connect(o);
}

// Asks at least once, then every 50 ms. After 10 seconds it returns whatever list came last, and
// on an error an empty one, so callers must check the size.
std::vector<tokend::TokenInfo> TestHost::wait_for_tokens(tokend::Client& c, std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto t = c.tokens();
    if (!t || t->size() == count || std::chrono::steady_clock::now() > deadline) {
      return t.value_or(std::vector<tokend::TokenInfo>{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// settings() names the same folder in SCRIPTED_PINENTRY_DIR, which is how the script finds its
// plan.
void TestHost::plan(const std::string& lines) const {
  testkit::write_file(pinentry_dir(dir()) / "plan", lines);
}

// Counts the questions since the previous call, because the log is removed each time. Call
// answer_times() first if both are wanted.
std::size_t TestHost::questions() const {
  const fs::path log = pinentry_dir(dir()) / "log";
  const std::string l = testkit::read_text_if_any(log);
  std::size_t n = 0;
  for (std::size_t at = l.find("GETPIN"); at != std::string::npos; at = l.find("GETPIN", at + 1)) ++n;
  // The error is ignored: with no dialog so far there is no log to remove.
  std::error_code ec;
  fs::remove(log, ec);
  return n;
}

std::vector<long long> TestHost::answer_times() const {
  std::vector<long long> out;
  std::istringstream in(testkit::read_text_if_any(pinentry_dir(dir()) / "log"));
  for (std::string line; std::getline(in, line);) {
    // The prefix is 9 characters with its space, so "ANSWERED 1234" gives 1234.
    if (line.starts_with("ANSWERED ")) out.push_back(std::stoll(line.substr(9)));
  }
  return out;
}

fs::path TestHost::outbox() const { return home() / ".local/share/com.velmora.tarnveil/metrics-outbox"; }

void TestHost::enable_outbox() const { testkit::write_file(outbox() / "enabled", ""); }

// The "enabled" marker has no .json extension and is not counted. A missing folder gives an empty
// list through `ec`, and the order of the records is unspecified.
std::vector<std::string> TestHost::records() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outbox(), ec)) {
    if (e.path().extension() == ".json") out.push_back(testkit::read_text(e.path()));
  }
  return out;
}

// The preload is set inside the script, so the launching process stays without it. exec keeps the
// pid, so signals reach the host and not a shell.
fs::path TestHost::host_with_home_shim() const {
  const fs::path script = dir() / "tokend-with-home";
  testkit::write_file(script, "#!/bin/sh\nLD_PRELOAD=" + testkit::shell_quote(home_shim().string()) +
                                  " exec " + testkit::shell_quote(host_program().string()) + " \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace tokend_test
