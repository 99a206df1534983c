#pragma once
// A home folder of the test's own: the program's data folder and outbox live under it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ovek_system/folders.hpp"

namespace metrics_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnveil-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ovek_system::folders::set_home_lookup_for_testing([h = home_] { return h; });
  }
  void TearDown() override {
    ovek_system::folders::set_home_lookup_for_testing(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path data() const { return home_ / ".local/share/com.velmora.tarnveil"; }
  fs::path outbox() const { return data() / "metrics-outbox"; }
  fs::path settings_file() const { return data() / "metrics.json"; }

  fs::path home_;
};

}  // namespace metrics_test
