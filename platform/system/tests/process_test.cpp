#include "ovek_system/process.hpp"

#include <gtest/gtest.h>

namespace process = ovek_system::process;

TEST(Process, CapturesBothStreamsAndTheStatusWithoutAShell) {
  // A large stderr alongside stdout: the capture must not dead-lock on either pipe.
  auto finished = process::run_captured(
      "/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; printf 'a b\\n'; exit 3"});
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->out, "a b\n");
  EXPECT_EQ(finished->err.size(), 200000u);
  EXPECT_FALSE(finished->success());
  EXPECT_EQ(finished->status_text(), "exit status: 3");

  // Arguments reach the program as they are: no word splitting, no globbing.
  auto echo = process::run_captured("/bin/echo", {"x y", "*", "$HOME"});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->out, "x y * $HOME\n");
  EXPECT_TRUE(echo->success());
}

TEST(Process, AMissingProgramIsAStartError) {
  auto finished = process::run_captured("/nonexistent/tool", {});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "No such file or directory");
  EXPECT_FALSE(process::run("/nonexistent/tool", {}).has_value());
}

TEST(Process, ASignalIsReported) {
  auto finished = process::run("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->signalled);
  EXPECT_EQ(finished->status_text(), "signal: 15");
}
