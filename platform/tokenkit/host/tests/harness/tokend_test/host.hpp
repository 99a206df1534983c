#pragma once
// The token host as the suites and benchmarks run it: a folder of its own (runtime folder,
// plug-in registry naming the built extension, the scripted pinentry's plan and log, a home
// for the extension's outbox through the preloaded home shim), the settings a host of that
// folder runs with, and the host started here or found on its socket.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "tokend/client.hpp"

namespace tokend_test {

namespace fs = std::filesystem;

// The built pieces.
fs::path host_program();
fs::path scripted_pinentry();
fs::path home_shim();
fs::path token_appex();

// Whether the host gets the home shim preloaded (its home lookups answer home()).
enum class HomeShim { Preloaded, None };

class TestHost {
 public:
  // Aborts when the folder or the registry cannot be made: nothing that follows could run.
  explicit TestHost(std::string_view prefix = "tokend-host");
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const fs::path& dir() const { return dir_.path(); }
  fs::path runtime() const { return dir() / "run"; }
  fs::path home() const { return dir() / "home"; }
  // Where the desktop keeps it: in the application data folder of home().
  fs::path registry() const { return home() / ".local/share/com.velmora.tarnveil/plugins.json"; }
  fs::path socket() const { return runtime() / "tarnveil-tokend" / tokend::kSocketName; }

  // "NAME=value" for a host of this folder (TARNVEIL_TOKEND naming the built host).
  std::vector<std::string> settings(HomeShim shim = HomeShim::Preloaded) const;
  // Sets them in this process until the host goes, for a host started on demand (by a
  // keychain, the module, the desktop) to inherit.
  void inherit_settings(HomeShim shim = HomeShim::Preloaded);
  // Only the runtime folder, so that clients made here find a host started by start().
  void inherit_runtime();
  // This process's variables, put back with the host's when it goes.
  testkit::ScopedEnv& env() { return env_; }

  // Starts the host itself with settings(); stop() ends it.
  bool start();
  void stop();

  // The host serving on the socket now, or none.
  std::optional<pid_t> host_pid(std::chrono::milliseconds connect_timeout = {}) const;
  // Ends the host found on the socket and waits until it has left it (and the card) behind.
  void stop_host() const;

  std::expected<tokend::Client, tokend::Error> connect() const;
  // Waits (at most 10 s) until the host shows `count` tokens.
  std::vector<tokend::TokenInfo> wait_for_tokens(tokend::Client& c, std::size_t count) const;

  // The dialog's answers from now on, one line per question ("pin <text>", "cancel", ...).
  void plan(const std::string& lines) const;
  // How often the dialog asked since the last call.
  std::size_t questions() const;
  // The monotonic times (ns) at which the dialog answered a PIN, since the last questions().
  std::vector<long long> answer_times() const;

  // The extension's outbox in home(), and what it holds.
  fs::path outbox() const;
  void enable_outbox() const;
  std::vector<std::string> records() const;

  // A script that starts the built host with the home shim preloaded into it alone (for
  // programs that must not have it themselves).
  fs::path host_with_home_shim() const;

 private:
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
  testkit::Child host_;
};

}  // namespace tokend_test
