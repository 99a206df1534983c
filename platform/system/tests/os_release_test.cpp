#include "ovek_system/os_release.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

fs::path write_temp(const std::string& text) {
  static const testkit::TempDir dir("ovek-os-release");
  static int n = 0;
  fs::path p = dir.file(std::to_string(n++));
  testkit::write_file(p, text);
  return p;
}

}  // namespace

TEST(OsRelease, VersionIdForms) {
  struct Case {
    const char* file;
    std::optional<std::string> expected;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
       "12"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "24.04"},
      {"VERSION_ID=39\n", "39"},
      {"VERSION_ID='3.19.1'\n", "3.19.1"},
      {"VERSION_ID=\"a\\\"b\"\n", "a\"b"},
      {"  VERSION_ID=7  \r\n", "7"},
      {"# VERSION_ID=1\nID=arch\n", std::nullopt},     // a comment, and no version at all
      {"MY_VERSION_ID=5\nVERSION_IDX=6\n", std::nullopt},  // only the exact key
      {"VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"VERSION_ID=\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = write_temp(c.file);
    EXPECT_EQ(ovek_system::os_release::version_id(p), c.expected) << c.file;
    fs::remove(p);
  }
}

TEST(OsRelease, MissingFileGivesNone) {
  EXPECT_EQ(ovek_system::os_release::version_id("/nonexistent/os-release"), std::nullopt);
}

TEST(OsRelease, ThisMachineHasAVersion) {
  // Debian 12 in the build container; the default path is the real file.
  if (!fs::exists(ovek_system::os_release::kDefaultPath)) GTEST_SKIP() << "no /etc/os-release";
  auto v = ovek_system::os_release::version_id();
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->empty());
}
