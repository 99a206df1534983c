#pragma once
// The token host that a keychain starts on demand, over the real pcscd and the virtual DNIe,
// for the card tests and the card benchmark: a folder of its own (runtime folder, plug-in
// registry naming the built extension, the host tests' scripted pinentry and its plan, a home
// for the extension's outbox through the host tests' home shim), the environment that the
// host inherits, and the card library's settings with the virtual card's issuing CA.
//
// The host is not started here: the first keychain request starts it, as it does for the
// desktop. stop_host() ends the host found on the socket.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovek_system/plugin_registry.hpp"
#include "tokend/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace card_host {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string base64(const Bytes& der) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::uint32_t n = der[i] << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) |
                            (i + 2 < der.size() ? der[i + 2] : 0);
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < der.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < der.size() ? digits[n & 63] : '=';
  }
  return out;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The virtual DNIe, with the card library's settings file (this process's and the host's)
// holding its terminal key sets and, as the one issuing CA, the CA of its holder certificates.
// Must come before anything reads the settings (they are read once per process).
inline const virtual_card::FullDnie& dnie() {
  static const virtual_card::FullDnie& d = []() -> const virtual_card::FullDnie& {
    const virtual_card::FullDnie& made = virtual_card::full_dnie();
    nlohmann::json settings = nlohmann::json::parse(read_text(made.settings_path));
    settings["issuer_certificates"] = {base64(made.holder.ca_certificate)};
    const fs::path path = fs::path(made.settings_path).replace_filename("card-settings-issuer.json");
    std::ofstream(path, std::ios::trunc) << settings.dump();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("OVEK_CARD_SETTINGS", path.c_str(), 1);
    return made;
  }();
  return d;
}

// Fails with a message.
class Environment {
 public:
  // `token_appex`, `pinentry`, `host`: the built extension, the scripted pinentry and the host
  // program; `home_shim`: the host tests' shim, or empty when the build has none.
  static std::expected<Environment, std::string> create(const fs::path& token_appex,
                                                        const fs::path& pinentry,
                                                        const fs::path& host,
                                                        const fs::path& home_shim) {
    dnie();
    char tmpl[] = "/tmp/keychain-card-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::unexpected("mkdtemp failed");
    Environment e;
    e.dir_ = tmpl;
    for (const char* d : {"run", "home", "pinentry"}) fs::create_directories(e.dir_ / d);
    ::chmod((e.dir_ / "run").c_str(), 0700);
    if (auto added = ovek_system::plugins::add(e.dir_ / "plugins.json", token_appex); !added) {
      return std::unexpected("cannot register the extension: " + added.error());
    }
    std::ofstream(e.dir_ / "pinentry" / "plan");
    e.set("XDG_RUNTIME_DIR", (e.dir_ / "run").string());
    e.set("TARNVEIL_TOKEND", host.string());
    e.set("OVEK_PLUGIN_REGISTRY", (e.dir_ / "plugins.json").string());
    e.set("OVEK_PINENTRY", pinentry.string());
    e.set("SCRIPTED_PINENTRY_DIR", (e.dir_ / "pinentry").string());
    if (!home_shim.empty()) {
      // Inherited by the host (and by whatever else this process starts, which the shim
      // leaves alone but for the home of TOKEND_TEST_HOME).
      e.set("LD_PRELOAD", home_shim.string());
      e.set("TOKEND_TEST_HOME", (e.dir_ / "home").string());
      const char* asan = std::getenv("ASAN_OPTIONS");
      e.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                "verify_asan_link_order=0");
    }
    return e;
  }

  Environment(Environment&& o) noexcept : dir_(std::move(o.dir_)), saved_(std::move(o.saved_)) {
    o.dir_.clear();
    o.saved_.clear();
  }
  Environment& operator=(Environment&&) = delete;

  ~Environment() {
    if (dir_.empty()) return;
    stop_host();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  fs::path socket() const { return dir_ / "run" / "tarnveil-tokend" / tokend::kSocketName; }

  // The pid of the host that serves now, or none.
  std::optional<pid_t> host_pid() const {
    tokend::ConnectOptions o;
    o.start_host = false;
    o.connect_timeout = std::chrono::milliseconds(0);
    auto c = tokend::Client::connect(o);
    if (!c) return std::nullopt;
    return static_cast<pid_t>(c->host_pid());
  }

  // Ends the host and waits until it has left its socket (and the card) behind.
  void stop_host() const {
    const auto pid = host_pid();
    if (!pid) return;
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 400 && fs::exists(socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A host that has not let go by now is ended (the socket may stay as it was).
    if (fs::exists(socket())) ::kill(*pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The dialog's answers, one line per question ("pin <text>", "cancel", ...).
  void plan(const std::string& lines) const {
    std::ofstream(dir_ / "pinentry" / "plan", std::ios::trunc) << lines;
  }
  // How often the dialog asked since the last call.
  std::size_t questions() const {
    const fs::path log = dir_ / "pinentry" / "log";
    const std::string l = read_text(log);
    std::size_t n = 0;
    for (std::size_t at = l.find("GETPIN"); at != std::string::npos; at = l.find("GETPIN", at + 1)) ++n;
    std::error_code ec;
    fs::remove(log, ec);
    return n;
  }

 private:
  Environment() = default;
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace card_host
