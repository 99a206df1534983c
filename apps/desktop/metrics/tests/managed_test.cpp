/*
 * Checks what the metrics code learns from the machine: the major OS version, and whether a policy
 * file turns metrics off. Version parsing is tested first on bare strings and then through
 * os-release files. The policy test changes the owner and content of one file step by step, so its
 * order matters.
 */
#include "tarnveil_metrics/managed.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_home.hpp"

using namespace tarnveil_desktop_lib::metrics;
namespace fs = std::filesystem;

TEST(MajorVersion, Parsing) {
  // White space around the text is dropped, and the part before the first dot must then be ASCII
  // digits alone. "12.0.1" gives "12", while "26b.1" leaves "26b" and ".5" leaves nothing, so both
  // are refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"26.1\n", "26"}, {"26", "26"},    {"26b.1", std::nullopt}, {"", std::nullopt},
      {" 12 ", "12"},   {"12.0.1", "12"}, {".5", std::nullopt},   {"\n", std::nullopt},
      {"1\xff", std::nullopt}, {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(managed::major_version(text), expected) << text;
}

TEST(OsMajorVersion, FromOsRelease) {
  // VERSION_ID may be quoted or bare. A missing one, or one that is no number such as "rolling",
  // gives no version.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\n", "12"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "24"},
      {"ID=alpine\nVERSION_ID=3.19.1\n", "3"},
      {"ID=arch\n", std::nullopt},
      {"VERSION_ID=\"rolling\"\n", std::nullopt},
  };
  const testkit::TempDir dir("tarnveil-os-release");
  const fs::path file = dir.file("os-release");
  for (const auto& [text, expected] : cases) {
    metrics_test::write_file(file, text);
    EXPECT_EQ(managed::os_major_version(file), expected) << text;
  }
  EXPECT_EQ(managed::os_major_version(dir.file("missing")), std::nullopt);
}

TEST(ManagedDisabled, RootOwnedPolicyOnly) {
  // Both the root-owned file and the chown to another user below depend on running as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  const testkit::TempDir dir("tarnveil-policy");
  const fs::path policy = dir.file("policy.json");
  EXPECT_FALSE(managed::managed_disabled(policy));
  metrics_test::write_file(policy, R"({"com.velmora.tarnveil":{"MetricsDisabled":true}})");
  // Sets the mode outright, so the result does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(policy.c_str(), 0644), 0);
  EXPECT_TRUE(managed::managed_disabled(policy));
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The content still says true; the owner alone changes, and that is enough for the policy to be
  // ignored.
  ASSERT_EQ(::chown(policy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(managed::managed_disabled(policy));
  // Root owns the file again, so the false below comes from the member's value and not from the
  // owner.
  ASSERT_EQ(::chown(policy.c_str(), 0, 0), 0);
  metrics_test::write_file(policy, R"({"com.velmora.tarnveil":{"MetricsDisabled":false}})");
  EXPECT_FALSE(managed::managed_disabled(policy));
}
