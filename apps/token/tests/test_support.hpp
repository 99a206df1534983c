#pragma once
// Helpers of the token tests: a temporary home folder behind the user-database look-up, and
// the outbox files in it.

#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "metrics_outbox.hpp"
#include "ovek_system/folders.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace token_test {

namespace fs = std::filesystem;

// A file the extension has not written reads as empty.
inline std::string read_file(const fs::path& path) { return testkit::read_text_if_any(path); }
using testkit::write_file;

// A fresh home with the outbox folder (and the marker unless told otherwise).
class TempHome {
 public:
  explicit TempHome(bool outbox = true, bool marker = true) : home_(dir_.path()) {
    ovek_system::folders::set_home_lookup_for_testing([home = home_] { return std::optional<fs::path>(home); });
    if (outbox) fs::create_directories(this->outbox());
    if (outbox && marker) write_file(this->outbox() / "enabled", "");
  }
  ~TempHome() {
    ovek_system::folders::set_home_lookup_for_testing(nullptr);
    tarnveil_token::MetricsOutbox::setUUIDSourceForTesting(nullptr);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& home() const { return home_; }
  fs::path outbox() const { return home_ / ".local/share/com.velmora.tarnveil/metrics-outbox"; }

  std::vector<fs::path> with_suffix(const std::string& suffix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(outbox(), ec)) {
      if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }
  std::vector<fs::path> records() const { return with_suffix(".json"); }

  // The outcomes of the records, in any order.
  std::vector<std::string> outcomes() const {
    static const std::regex form(R"re(\{"event":"browser_authentication","outcome":"([a-z_]+)","timestamp":-?[0-9]+\})re");
    std::vector<std::string> out;
    for (const auto& path : records()) {
      std::smatch m;
      const std::string text = read_file(path);
      out.push_back(std::regex_match(text, m, form) ? m[1].str() : "malformed:" + text);
    }
    return out;
  }

 private:
  testkit::TempDir dir_{"tarnveil-token"};
  fs::path home_;
};

}  // namespace token_test
