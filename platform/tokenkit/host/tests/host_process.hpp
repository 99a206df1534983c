#pragma once
// The token host as its own process for tests and benchmarks: its own runtime folder, a
// plug-in registry with the built extension, the scripted pinentry with its plan and log,
// and a home folder of its own (the extension's outbox) through the preloaded home shim.
// Needs TOKEND_EXECUTABLE, SCRIPTED_PINENTRY, HOME_SHIM and TOKEN_APPEX from the build.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovek_system/plugin_registry.hpp"
#include "tokend/client.hpp"

extern char** environ;

namespace tokend_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostProcess {
 public:
  // Makes the folders and points this process's XDG_RUNTIME_DIR at the host's, so that
  // clients made here find it.
  HostProcess() {
    char tmpl[] = "/tmp/tokend-host-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    for (const char* d : {"run", "home", "pinentry"}) fs::create_directories(dir_ / d);
    chmod((dir_ / "run").c_str(), 0700);
    if (!ovek_system::plugins::add(dir_ / "plugins.json", TOKEN_APPEX)) std::abort();
    std::ofstream(dir_ / "pinentry" / "plan");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    if (saved) saved_runtime_ = saved;
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  ~HostProcess() {
    stop();
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The host's environment: ours with the test's settings in place.
  std::vector<std::string> environment() const {
    const std::vector<std::string> ours = {
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "OVEK_PLUGIN_REGISTRY=" + (dir_ / "plugins.json").string(),
        std::string("OVEK_PINENTRY=") + SCRIPTED_PINENTRY,
        "SCRIPTED_PINENTRY_DIR=" + (dir_ / "pinentry").string(),
        std::string("LD_PRELOAD=") + HOME_SHIM,
        "TOKEND_TEST_HOME=" + (dir_ / "home").string(),
    };
    // The shim is not instrumented; a sanitized host must not insist on coming first.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      bool replaced = false;
      for (const auto& o : ours) replaced = replaced || v.starts_with(o.substr(0, o.find('=') + 1));
      if (v.starts_with("ASAN_OPTIONS=")) {
        asan = std::string(v) + ":verify_asan_link_order=0";
        replaced = true;
      }
      if (!replaced) env.emplace_back(v);
    }
    env.insert(env.end(), ours.begin(), ours.end());
    env.push_back(asan);
    return env;
  }

  bool start() {
    auto env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TOKEND_EXECUTABLE;
    std::string frame_flag = "--frame-timeout-ms", frame_ms = "1000";
    char* argv[] = {program.data(), frame_flag.data(), frame_ms.data(), nullptr};
    return posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::expected<tokend::Client, tokend::Error> connect() const {
    tokend::ConnectOptions o;
    o.start_host = false;
    o.connect_timeout = std::chrono::seconds(20);
    o.reply_timeout = std::chrono::seconds(60);  // a dialog step of the plan takes seconds at most
    return tokend::Client::connect(o);
  }

  // Waits (at most 10 s) until the host shows `count` tokens.
  std::vector<tokend::TokenInfo> wait_for_tokens(tokend::Client& c, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto t = c.tokens();
      if (!t || t->size() == count || std::chrono::steady_clock::now() > deadline) {
        return t.value_or(std::vector<tokend::TokenInfo>{});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The dialog's answers from now on, one line per question (see tests/scripted-pinentry).
  void plan(const std::string& lines) const { std::ofstream(dir_ / "pinentry" / "plan") << lines; }
  // How often the dialog asked since the last call.
  std::size_t questions() const {
    const fs::path log = dir_ / "pinentry" / "log";
    const std::string l = read_file(log);
    std::size_t n = 0;
    for (std::size_t at = l.find("GETPIN"); at != std::string::npos; at = l.find("GETPIN", at + 1)) ++n;
    fs::remove(log);
    return n;
  }
  // The monotonic times (ns) at which the dialog answered a PIN, since the last questions().
  std::vector<long long> answer_times() const {
    std::vector<long long> out;
    std::istringstream in(read_file(dir_ / "pinentry" / "log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ANSWERED ")) out.push_back(std::stoll(line.substr(9)));
    }
    return out;
  }

  fs::path outbox() const { return dir_ / "home/.local/share/com.velmora.tarnveil/metrics-outbox"; }
  void enable_outbox() const {
    fs::create_directories(outbox());
    std::ofstream(outbox() / "enabled");
  }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    if (!fs::exists(outbox())) return out;
    for (const auto& e : fs::directory_iterator(outbox())) {
      if (e.path().extension() == ".json") out.push_back(read_file(e.path()));
    }
    return out;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_runtime_;
};

}  // namespace tokend_test
