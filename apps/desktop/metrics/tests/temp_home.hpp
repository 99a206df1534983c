#pragma once
// A home folder of the test's own: the program's data folder and outbox live under it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ovek_system/folders.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace metrics_test {

namespace fs = std::filesystem;

// Files the program may not have written read as empty.
inline std::string read_file(const fs::path& p) { return testkit::read_text_if_any(p); }
using testkit::write_file;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    ovek_system::folders::set_home_lookup_for_testing([h = home_] { return h; });
  }
  void TearDown() override { ovek_system::folders::set_home_lookup_for_testing(nullptr); }
  fs::path data() const { return home_ / ".local/share/com.velmora.tarnveil"; }
  fs::path outbox() const { return data() / "metrics-outbox"; }
  fs::path settings_file() const { return data() / "metrics.json"; }

  testkit::TempDir dir_{"tarnveil-metrics"};
  fs::path home_;
};

}  // namespace metrics_test
