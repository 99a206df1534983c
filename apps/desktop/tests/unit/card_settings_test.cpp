// The program's report on the card library's settings file: each problem once, through the
// program's log, naming the file and the member at fault.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "card_settings.hpp"
#include "shell/log.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// Gives the settings file three separate problems and asks for the report twice, so both a lost
// warning and a repeated one fail the test.
TEST(CardSettingsReport, ASettingsFileWithABadMemberIsReportedOnceThroughTheLog) {
  const testkit::TempDir dir("card-settings-report");
  const auto file = dir.path() / "card-settings.json";
  testkit::write_file(file, R"({"terminals": {"user": [], "pin": []}, "issuer_certificates": "none"})");
  // Set explicitly, because the mode of a new file depends on the umask. Read access for group and
  // others causes the first expected warning.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  testkit::ScopedEnv env;
  env.set("OVEK_CARD_SETTINGS", file.string());

  std::vector<std::string> warnings;
  // The logger writes into a local vector by reference, so it must be removed before the test
  // ends.
  shell::log::set_logger([&](const shell::log::Record& r) {
    if (r.level == shell::log::Level::Warn) warnings.push_back(std::string(r.target) + ": " + std::string(r.message));
  });
  tarnveil_desktop_lib::card_settings::report_problems();
  tarnveil_desktop_lib::card_settings::report_problems();
  shell::log::set_logger(nullptr);

  const std::string target = std::string(tarnveil_desktop_lib::card_settings::kLogTarget) + ": " + file.string();
  // ElementsAre fixes both the number and the order: permissions, then the empty `terminals.user`
  // list, then the member with the wrong type. Each warning must begin with the log target and the
  // file's path.
  EXPECT_THAT(warnings, ::testing::ElementsAre(
                            ::testing::AllOf(::testing::StartsWith(target), ::testing::HasSubstr("users other than its owner")),
                            ::testing::AllOf(::testing::StartsWith(target), ::testing::HasSubstr("terminals.user holds 0 records")),
                            ::testing::AllOf(::testing::StartsWith(target),
                                             ::testing::HasSubstr("issuer_certificates must be a list"))));
}

}  // namespace
