#include "ovek_system/managed_preference.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
namespace mp = ovek_system::managed_preference;

namespace {

constexpr const char* kApp = "com.velmora.tarnveil";

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and foreign files";
    tmp_.emplace("ovek-policy");
    dir_ = tmp_->path();
    path_ = dir_ / "policy.json";
  }
  void write(const std::string& text, mode_t mode = 0644) {
    fs::remove(path_);
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::optional<bool> disabled() { return mp::app_boolean_value(kApp, "MetricsDisabled", path_); }

  std::optional<testkit::TempDir> tmp_;
  fs::path dir_, path_;
};

}  // namespace

TEST_F(PolicyFile, RootOwnedValues) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})", true},
      {R"({"com.velmora.tarnveil":{"MetricsDisabled":false}})", false},
      {R"({"com.velmora.tarnveil":{"MetricsDisabled":1}})", std::nullopt},
      {R"({"com.velmora.tarnveil":{"MetricsDisabled":"true"}})", std::nullopt},
      {R"({"com.velmora.tarnveil":{"metricsdisabled":true}})", std::nullopt},
      {R"({"org.example":{"MetricsDisabled":true}})", std::nullopt},
      {R"({"MetricsDisabled":true})", std::nullopt},
      {R"({"com.velmora.tarnveil":{"MetricsDisabled":true})", std::nullopt},  // cut short
      {R"([true])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(disabled(), c.expected) << c.text;
  }
}

TEST_F(PolicyFile, FileAnotherUserOwnsIsIgnored) {
  write(R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})");
  ASSERT_EQ(disabled(), true);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(disabled(), std::nullopt);
}

TEST_F(PolicyFile, FileOthersMayWriteIsIgnored) {
  for (mode_t mode : {0666, 0664, 0646}) {
    write(R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})", mode);
    EXPECT_EQ(disabled(), std::nullopt) << std::oct << mode;
  }
  write(R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})", 0600);
  EXPECT_EQ(disabled(), true);
}

TEST_F(PolicyFile, NotARegularFile) {
  fs::create_directory(path_);
  EXPECT_EQ(disabled(), std::nullopt);
  fs::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(disabled(), std::nullopt);  // and does not wait for a writer
}

TEST_F(PolicyFile, AnOversizedFileIsNotRead) {
  // Valid JSON padded with spaces: up to 256 KiB it is read, one byte more and it is not.
  const std::string policy = R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})";
  const std::size_t limit = 256 * 1024;
  write(policy + std::string(limit - policy.size(), ' '));
  EXPECT_EQ(disabled(), true);
  write(policy + std::string(limit + 1 - policy.size(), ' '));
  EXPECT_EQ(disabled(), std::nullopt);
}

TEST_F(PolicyFile, MissingFile) { EXPECT_EQ(disabled(), std::nullopt); }

TEST(ManagedPreference, DefaultPolicyFile) {
  EXPECT_EQ(mp::default_policy_file(), fs::path("/etc/ovek/policy.json"));
}
