// Whose PIN dialog it is: the environment it runs with (the asking client's display and
// locale, else the host's), the launcher that runs it from outside the host's confinement,
// and a dialog that ends when the connection that asked closes or its request runs out of
// time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "pinentry.hpp"
#include "pinentry_launcher.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
namespace wire = tokend::wire;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using tokend_host::DialogContext;
using tokend_host::PinFailure;

namespace {

TEST(DialogEnvironment, TheClientsDisplayAndLocaleEachReplaceTheHostsWhole) {
  const std::vector<std::string> host = {"PATH=/usr/bin", "DISPLAY=:100", "XAUTHORITY=/tmp/old", "LANG=C.UTF-8",
                                         "LC_ALL=C", "HOME=/home/u"};
  struct Row {
    const char* what;
    wire::Environment client;
    std::vector<std::string> expected;
  } rows[] = {
      {"none: the host's own", {}, host},
      {"a display: none of the host's display variables stay",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       {"PATH=/usr/bin", "LANG=C.UTF-8", "LC_ALL=C", "HOME=/home/u", "WAYLAND_DISPLAY=wayland-0"}},
      {"a locale: the host's display stays",
       {{"LANG", "es_ES.UTF-8"}},
       {"PATH=/usr/bin", "DISPLAY=:100", "XAUTHORITY=/tmp/old", "HOME=/home/u", "LANG=es_ES.UTF-8"}},
      {"both",
       {{"DISPLAY", ":3"}, {"LC_MESSAGES", "es_ES.UTF-8"}},
       {"PATH=/usr/bin", "HOME=/home/u", "DISPLAY=:3", "LC_MESSAGES=es_ES.UTF-8"}},
  };
  for (const Row& row : rows) {
    EXPECT_THAT(tokend_host::dialog_environment(host, row.client), ElementsAreArray(row.expected)) << row.what;
  }

  tokend_host::PinentrySettings automatic;
  EXPECT_EQ(tokend_host::dialog_program(automatic, {"DISPLAY=:3"}), "/usr/bin/pinentry-gnome3");
  EXPECT_EQ(tokend_host::dialog_program(automatic, {"WAYLAND_DISPLAY=wayland-0"}), "/usr/bin/pinentry-gnome3");
  EXPECT_EQ(tokend_host::dialog_program(automatic, {"DISPLAY=", "LANG=C"}), "/usr/bin/pinentry-curses");
  tokend_host::PinentrySettings fixed{"/opt/my-pinentry", std::nullopt, 1s};
  EXPECT_EQ(tokend_host::dialog_program(fixed, {"DISPLAY=:3"}), "/opt/my-pinentry");
}

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "pinentry");
    env_.set("SCRIPTED_PINENTRY_DIR", (dir_ / "pinentry").string());
    env_.set("DISPLAY", ":100");
    env_.set("LANG", "C.UTF-8");
  }
  void plan(const std::string& lines) { testkit::write_file(dir_ / "pinentry" / "plan", lines); }
  std::string log() { return testkit::read_text_if_any(dir_ / "pinentry" / "log"); }
  std::string seen() { return testkit::read_text_if_any(dir_ / "pinentry" / "environment"); }
  static std::string text(const tk::SecretBytes& pin) {
    return std::string(reinterpret_cast<const char*>(pin.bytes().data()), pin.size());
  }
  tokend_host::PinentrySettings settings() const { return {SCRIPTED_PINENTRY, std::nullopt, 10s}; }

  testkit::TempDir tmp_{"tokend-dialog"};
  fs::path dir_ = tmp_.path();
  testkit::ScopedEnv env_;
};

TEST_F(Dialog, TheLauncherRunsItWithTheClientsDisplayAndNothingElseOfTheRequest) {
  auto launcher = tokend_host::PinentryLauncher::fork(settings());
  ASSERT_TRUE(launcher);
  const pid_t launcher_pid = launcher->pid();
  tokend_host::Pinentry dialog(settings(), std::move(launcher));

  plan("pin 0123456789\npin ABCDEFGH\n");
  DialogContext mine{{{"DISPLAY", ":7"}, {"LANG", "es_ES.UTF-8"}}, -1, std::nullopt};
  auto pin = dialog.ask({}, mine);
  ASSERT_TRUE(pin);
  EXPECT_EQ(text(*pin), "0123456789");
  EXPECT_THAT(seen(), HasSubstr("DISPLAY=:7\n"));
  EXPECT_THAT(seen(), HasSubstr("LANG=es_ES.UTF-8\n"));
  // A client with none: the launcher's own, which are the host's.
  pin = dialog.ask({}, {});
  ASSERT_TRUE(pin);
  EXPECT_EQ(text(*pin), "ABCDEFGH");
  EXPECT_THAT(seen(), HasSubstr("DISPLAY=:100\n"));
  EXPECT_THAT(seen(), HasSubstr("LANG=C.UTF-8\n"));

  // The launcher checks what it is sent as the wire does: another variable starts nothing.
  fs::remove(dir_ / "pinentry" / "environment");
  DialogContext hostile{{{"LD_PRELOAD", (dir_ / "evil.so").string()}}, -1, std::nullopt};
  EXPECT_EQ(dialog.ask({}, hostile).error(), PinFailure::Failed);
  EXPECT_FALSE(fs::exists(dir_ / "pinentry" / "environment"));
  EXPECT_EQ(::kill(launcher_pid, 0), 0);
}

TEST_F(Dialog, TheLauncherEndsOnlyWhatItStartedAndLeavesWithTheHost) {
  auto launcher = tokend_host::PinentryLauncher::fork(settings());
  ASSERT_TRUE(launcher);
  const pid_t launcher_pid = launcher->pid();
  // A process it did not start is not its to end.
  testkit::Child bystander = testkit::Child::start({"/bin/sleep", "30"});
  ASSERT_TRUE(bystander.running());
  launcher->end(bystander.pid(), true);
  // One it started goes when asked (the greeting is the sign it runs).
  plan("wait 20 pin 12345678\n");
  auto started = launcher->start({});
  ASSERT_TRUE(started);
  char greeting[8] = {};
  EXPECT_GT(::read(started->fd, greeting, sizeof greeting), 0);
  launcher->end(started->pid, true);
  // Its end of the pipe closed with it: what is left of the greeting, then the end.
  char rest[64];
  ssize_t n = -1;
  for (pollfd p{started->fd, POLLIN, 0}; ::poll(&p, 1, 5000) == 1;) {
    n = ::read(started->fd, rest, sizeof rest);
    if (n <= 0) break;
  }
  EXPECT_EQ(n, 0);
  ::close(started->fd);
  EXPECT_TRUE(bystander.running());

  // With the host's end of the pair gone, the launcher leaves (and is reaped).
  launcher.reset();
  EXPECT_NE(::kill(launcher_pid, 0), 0);
}

TEST_F(Dialog, AnAskerThatLeavesEndsItsDialogAndOneWaitingForTheDialogNeverGetsOne) {
  tokend_host::Pinentry dialog(settings());
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  plan("wait 2 pin 12345678\npin 87654321\n");
  auto asking = std::async(std::launch::async, [&] { return dialog.ask({}, {{}, first[0], std::nullopt}); });
  // The second request waits for the first's dialog; its asker leaves meanwhile.
  auto waiting = std::async(std::launch::async, [&] { return dialog.ask({}, {{}, second[0], std::nullopt}); });
  for (int i = 0; i < 200 && log().find("GETPIN") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ::close(second[1]);
  EXPECT_EQ(waiting.get().error(), PinFailure::Abandoned);

  const auto t0 = std::chrono::steady_clock::now();
  ::close(first[1]);
  EXPECT_EQ(asking.get().error(), PinFailure::Abandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  std::this_thread::sleep_for(2500ms);  // when the user would have answered
  EXPECT_THAT(log(), Not(HasSubstr("ANSWERED")));
  std::size_t questions = 0;
  for (auto at = log().find("GETPIN"); at != std::string::npos; at = log().find("GETPIN", at + 1)) ++questions;
  EXPECT_EQ(questions, 1u);
  ::close(first[0]);
  ::close(second[0]);

  // A request's own time limit ends its dialog the same way.
  plan("wait 5 pin 12345678\n");
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(dialog.ask({}, {{}, -1, t1 + 300ms}).error(), PinFailure::Abandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
}

}  // namespace
