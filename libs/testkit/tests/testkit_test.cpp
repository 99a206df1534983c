#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDir, IsPrivateAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    testkit::TempDir dir("testkit-check");
    kept = dir.path();
    EXPECT_TRUE(kept.filename().string().starts_with("testkit-check-"));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    testkit::write_file(dir.file("a/b/c.txt"), "nested");
    EXPECT_EQ(testkit::read_text(dir.file("a/b/c.txt")), "nested");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, AMovedFolderIsRemovedOnceByItsNewOwner) {
  testkit::TempDir first("testkit-move");
  const fs::path p = first.path();
  testkit::TempDir second = std::move(first);
  EXPECT_TRUE(first.path().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(second.path(), p);
  EXPECT_TRUE(fs::exists(p));
  second = testkit::TempDir("testkit-move");
  EXPECT_FALSE(fs::exists(p));
}

TEST(Files, BytesRoundTripAndAMissingFileReadsEmptyOnlyWhenAllowed) {
  testkit::TempDir dir;
  const ovek::Bytes data = {0x00, 0xff, 0x0a, 0x0d, 0x00};
  testkit::write_file(dir.file("bin"), data);
  EXPECT_EQ(testkit::read_file(dir.file("bin")), data);
  EXPECT_EQ(testkit::read_text_if_any(dir.file("missing")), "");
  EXPECT_DEATH(testkit::read_text(dir.file("missing")), "cannot read");
}

TEST(Files, Base64PadsEachTailLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(testkit::base64(text), encoded) << text;
  const ovek::Bytes high = {0xff, 0xfe, 0x00, 0x80};
  EXPECT_EQ(testkit::base64(high), "//4AgA==");
}

TEST(ScopedEnv, PutsBackSetChangedAndAbsentVariables) {
  ::setenv("TESTKIT_SET", "before", 1);
  ::unsetenv("TESTKIT_ABSENT");
  {
    testkit::ScopedEnv env;
    env.set("TESTKIT_SET", "one");
    env.set("TESTKIT_SET", "two");  // the first value seen is the one put back
    env.set("TESTKIT_ABSENT", "now");
    env.unset("HOME_OF_NOBODY_TESTKIT");
    EXPECT_STREQ(::getenv("TESTKIT_SET"), "two");
    EXPECT_STREQ(::getenv("TESTKIT_ABSENT"), "now");
  }
  EXPECT_STREQ(::getenv("TESTKIT_SET"), "before");
  EXPECT_EQ(::getenv("TESTKIT_ABSENT"), nullptr);
  ::unsetenv("TESTKIT_SET");
}

TEST(Process, RunGivesOutputStatusAndSignal) {
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9, ""},
      {{"/bin/sh", "-c", "cat"}, 0, ""},  // standard input is empty, never the test's
      {{"/nonexistent/program"}, -1, ""},
  };
  for (const auto& c : cases) {
    const auto r = testkit::run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST(Process, EnvironmentReplacesNamedVariablesOnly) {
  testkit::ScopedEnv env;
  env.set("TESTKIT_A", "old");
  env.set("TESTKIT_AB", "kept");
  const auto r = testkit::run({"/bin/sh", "-c", "echo $TESTKIT_A $TESTKIT_AB $TESTKIT_C"},
                              testkit::environment_with({"TESTKIT_A=new", "TESTKIT_C=c"}));
  EXPECT_EQ(r.output, "new kept c\n");
}

TEST(Process, ShellQuoteSurvivesQuotesAndSpaces) {
  const std::string text = "it's a \"test\" $HOME `x`";
  EXPECT_EQ(testkit::run_shell("printf %s " + testkit::shell_quote(text)).output, text);
  EXPECT_EQ(testkit::run_shell("exit 4").status, 4);
}

// Run only through RunTestAloneGivesThatTestItsEnvironment.
TEST(Process, DISABLED_AloneWithItsVariable) {
  ASSERT_NE(::getenv("TESTKIT_ALONE"), nullptr);
  EXPECT_STREQ(::getenv("TESTKIT_ALONE"), "yes");
}

TEST(Process, RunTestAloneGivesThatTestItsEnvironment) {
  const auto passed = testkit::run_test_alone("Process.DISABLED_AloneWithItsVariable", {"TESTKIT_ALONE=yes"});
  EXPECT_EQ(passed.status, 0) << passed.output;
  EXPECT_NE(passed.output.find("1 test"), std::string::npos) << passed.output;
  const auto failed = testkit::run_test_alone("Process.DISABLED_AloneWithItsVariable", {"TESTKIT_ALONE=no"});
  EXPECT_NE(failed.status, 0) << failed.output;
}

TEST(Child, StopEndsAProgramThatIgnoresTerm) {
  auto child = testkit::Child::start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"},
                                     std::nullopt, testkit::Child::Output::Discarded);
  ASSERT_TRUE(child.running());
  std::this_thread::sleep_for(100ms);  // let the shell set its trap
  EXPECT_EQ(child.stop(200ms), 128 + 9);
  EXPECT_FALSE(child.running());
}

TEST(Child, StartReadingLineGivesTheFirstLineWhileItRuns) {
  std::string line;
  auto child = testkit::Child::start_reading_line(
      {"/bin/sh", "-c", "printf '4242\\nsecond\\n'; exec sleep 30"}, line);
  EXPECT_EQ(line, "4242");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stop(), 128 + 15);
  auto none = testkit::Child::start_reading_line({"/nonexistent/program"}, line);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(none.running());
}

TEST(Child, WaitForSeesTheEndAndItsStatus) {
  auto child = testkit::Child::start({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(child.wait_for(5s));
  EXPECT_EQ(child.wait(), 7);
  EXPECT_FALSE(testkit::Child::start({"/nonexistent/program"}).running());
}
