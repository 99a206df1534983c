#include "ovek_system/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "testkit/env.hpp"

namespace folders = ovek_system::folders;

namespace {

struct RestoreLookup {
  ~RestoreLookup() { folders::set_home_lookup_for_testing(nullptr); }
};

}  // namespace

TEST(Folders, HomeComesFromTheUserDatabaseNotTheEnvironment) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  testkit::ScopedEnv env;
  env.set("HOME", "/nonexistent/elsewhere");
  auto home = folders::home_folder();
  env.restore();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, std::filesystem::path(entry->pw_dir));
}

TEST(Folders, NamesFollowTheHome) {
  RestoreLookup restore;
  folders::set_home_lookup_for_testing([] { return std::filesystem::path("/home/ana"); });
  EXPECT_EQ(folders::application_support_folder(), std::filesystem::path("/home/ana/.local/share"));
  EXPECT_EQ(folders::app_data_folder(), std::filesystem::path("/home/ana/.local/share/com.velmora.tarnveil"));
  EXPECT_EQ(folders::app_data_folder("org.example"), std::filesystem::path("/home/ana/.local/share/org.example"));
  EXPECT_EQ(folders::metrics_outbox_folder(),
            std::filesystem::path("/home/ana/.local/share/com.velmora.tarnveil/metrics-outbox"));
}

TEST(Folders, NoHomeGivesNoFolders) {
  RestoreLookup restore;
  folders::set_home_lookup_for_testing([] { return std::optional<std::filesystem::path>(); });
  EXPECT_FALSE(folders::home_folder());
  EXPECT_FALSE(folders::application_support_folder());
  EXPECT_FALSE(folders::app_data_folder());
  EXPECT_FALSE(folders::metrics_outbox_folder());
}
