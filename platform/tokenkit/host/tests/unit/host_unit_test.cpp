// The host without a card: the PIN dialog over the scripted pinentry, the socket's rules
// (own user only, hostile input ends only that connection), and the program's start rules
// (a second start leaves, a client starts it on demand).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pinentry.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "server.hpp"
#include "token_host.hpp"
#include "tokend/client.hpp"
#include "tokend/io.hpp"

namespace fs = std::filesystem;
namespace wire = tokend::wire;
using namespace std::chrono_literals;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "pinentry");
    env_.set("SCRIPTED_PINENTRY_DIR", (dir_ / "pinentry").string());
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.set("OVEK_PLUGIN_REGISTRY", (dir_ / "plugins.json").string());
  }
  void plan(const std::string& lines) { testkit::write_file(dir_ / "pinentry" / "plan", lines); }
  std::string log() { return testkit::read_text_if_any(dir_ / "pinentry" / "log"); }

  testkit::TempDir tmp_{"tokend-host-test"};
  testkit::ScopedEnv env_;
  fs::path dir_;
};

using PinentryDialog = TempDir;

TEST_F(PinentryDialog, AnswersCancelsAndFailuresComeBackAsTheyAre) {
  tokend_host::Pinentry dialog({SCRIPTED_PINENTRY, std::nullopt, 10s});
  plan("pin 100%-SURE\ncancel\nerror\nfail\n");
  tokend_host::PinPrompt prompt;
  prompt.description = "line one\nline two 50%";
  auto pin = dialog.ask(prompt);
  ASSERT_TRUE(pin);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin->bytes().data()), pin->size()), "100%-SURE");
  EXPECT_EQ(dialog.ask(prompt).error(), tokend_host::PinFailure::Canceled);
  EXPECT_EQ(dialog.ask(prompt).error(), tokend_host::PinFailure::Failed);
  EXPECT_EQ(dialog.ask(prompt).error(), tokend_host::PinFailure::Failed);
  const std::string l = log();
  std::size_t questions = 0;
  for (std::size_t at = l.find("GETPIN"); at != std::string::npos; at = l.find("GETPIN", at + 1)) ++questions;
  EXPECT_EQ(questions, 4u) << l;
  EXPECT_THAT(l, ::testing::HasSubstr("SETDESC"));
  EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("SURE")));

  tokend_host::Pinentry missing({dir_ / "no-such-pinentry", std::nullopt, 10s});
  EXPECT_EQ(missing.ask(prompt).error(), tokend_host::PinFailure::Failed);
  EXPECT_EQ(tokend_host::assuan_escape("a%b\r\nc"), "a%25b%0D%0Ac");
}

// The PIN's data lines as a pinentry sends them: joined and unescaped, or refused whole.
TEST_F(PinentryDialog, DataLinesAreJoinedAndABadEscapeFailsTheQuestion) {
  struct Row {
    const char* lines;  // what the pinentry answers GETPIN with, before its OK
    std::optional<std::string> pin;
  } rows[] = {
      {"D ab\nD c%41%4a", "abcAJ"},
      {"D 12%G4", std::nullopt},
      {"D 12%4", std::nullopt},
      {"D 12%", std::nullopt},
  };
  for (const Row& row : rows) {
    const fs::path program = dir_ / "data-pinentry";
    fs::remove(program);
    std::ofstream(program) << "#!/bin/sh\necho 'OK hello'\nwhile read line; do\n"
                              "  case \"$line\" in GETPIN) printf '%s\\nOK\\n' '"
                           << row.lines << "';; BYE) echo OK; exit 0;; *) echo OK;; esac\ndone\n";
    fs::permissions(program, fs::perms::owner_all);
    tokend_host::Pinentry dialog({program, std::nullopt, 10s});
    auto pin = dialog.ask({});
    if (row.pin) {
      ASSERT_TRUE(pin) << row.lines;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pin->bytes().data()), pin->size()), *row.pin);
    } else {
      EXPECT_EQ(pin.error(), tokend_host::PinFailure::Failed) << row.lines;
    }
  }
}

TEST_F(PinentryDialog, AnUnansweredDialogEndsAtItsTimeout) {
  const fs::path slow = dir_ / "slow-pinentry";
  std::ofstream(slow) << "#!/bin/sh\necho 'OK hello'\nwhile read line; do\n"
                         "  case \"$line\" in GETPIN) sleep 30;; *) echo OK;; esac\ndone\n";
  fs::permissions(slow, fs::perms::owner_all);
  tokend_host::Pinentry dialog({slow, std::nullopt, 300ms});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dialog.ask({}).error(), tokend_host::PinFailure::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A host with no drivers serving on a socket in the test's folder.
class Serving : public TempDir {
 protected:
  struct NoDialog : tokend_host::PinDialog {
    std::expected<tk::SecretBytes, tokend_host::PinFailure> ask(const tokend_host::PinPrompt&) override {
      return std::unexpected(tokend_host::PinFailure::Canceled);
    }
  };
  void SetUp() override {
    TempDir::SetUp();
    host_ = std::make_unique<tokend_host::TokenHost>(std::vector<tokend_host::Driver>{}, dialog_);
    server_ = std::make_unique<tokend_host::Server>(*host_, tokend_host::ServerSettings{400ms, 64});
    auto folder = tokend::runtime_folder();
    ASSERT_TRUE(folder);
    socket_ = *folder / tokend::kSocketName;
    ASSERT_TRUE(server_->listen(socket_));
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
    host_.reset();
    TempDir::TearDown();
  }
  int raw_connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // The reply the host sends before it closes, and whether it closed.
  std::pair<std::optional<std::int32_t>, bool> error_then_close(int fd) {
    auto body = tokend::io::read_frame(fd, 5s, 5s);
    std::optional<std::int32_t> code;
    if (body) {
      auto parsed = wire::parse_signature_reply(*body);
      if (!parsed) code = parsed.error();
    }
    auto after = tokend::io::read_frame(fd, 5s, 5s);
    return {code, !after && after.error() == tokend::io::ReadError::Closed};
  }

  NoDialog dialog_;
  std::unique_ptr<tokend_host::TokenHost> host_;
  std::unique_ptr<tokend_host::Server> server_;
  std::thread thread_;
  fs::path socket_;
};

TEST_F(Serving, HostileInputEndsOnlyThatConnection) {
  tokend::ConnectOptions o;
  o.start_host = false;
  auto good = tokend::Client::connect(o);
  ASSERT_TRUE(good) << good.error().message;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
      {"length 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"length 0", {0, 0, 0, 0}},
      {"unknown operation", {0, 0, 0, 1, 0x42}},
      {"bytes after the request", {0, 0, 0, 2, 2, 0}},
      {"half a message, then silence", {0, 0, 0, 20, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    const int fd = raw_connect();
    ASSERT_TRUE(tokend::io::write_all(fd, c.bytes)) << c.what;
    auto [code, closed] = error_then_close(fd);
    EXPECT_EQ(code, std::optional<std::int32_t>(-8)) << c.what;
    EXPECT_TRUE(closed) << c.what;
    close(fd);
    // The well-behaved client is served all along.
    auto tokens = good->tokens();
    ASSERT_TRUE(tokens) << c.what << ": " << tokens.error().message;
  }

  // A silent client holding a half frame does not hold up another one meanwhile.
  const int silent = raw_connect();
  ASSERT_TRUE(tokend::io::write_all(silent, std::vector<std::uint8_t>{0, 0, 0, 9, 3}));
  auto other = tokend::Client::connect(o);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->identities());
  EXPECT_TRUE(other->items("no:such").error().is(tokend::ErrorCode::TokenNotFound));
  EXPECT_TRUE(other->sign("no:such", std::string("k"), tokend::kAlgorithmPKCS1v15Raw, {})
                  .error()
                  .is(tokend::ErrorCode::TokenNotFound));
  close(silent);
}

TEST_F(Serving, OnlyItsOwnUserIsServed) {
  struct stat st{};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The folder's mode keeps other users out already; open it for the child so that the
  // host's own check is what refuses it.
  chmod(dir_.c_str(), 0755);
  chmod(socket_.parent_path().parent_path().c_str(), 0755);
  chmod(socket_.parent_path().c_str(), 0755);
  chmod(socket_.c_str(), 0666);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    char verdict = 'x';
    if (setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 && getuid() == nobody->pw_uid) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, socket_.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        verdict = 'c';  // could not even connect
      } else {
        const auto hello = wire::frame(wire::encode_request(wire::Hello{}));
        tokend::io::write_all(fd, hello);
        auto reply = tokend::io::read_frame(fd, 5s, 5s);
        verdict = reply ? 'a' : 'r';  // answered, or refused
      }
    }
    [[maybe_unused]] ssize_t n = write(result[1], &verdict, 1);
    _exit(0);
  }
  close(result[1]);
  char verdict = 0;
  ASSERT_EQ(read(result[0], &verdict, 1), 1);
  close(result[0]);
  waitpid(child, nullptr, 0);
  chmod(socket_.parent_path().c_str(), 0700);
  EXPECT_EQ(verdict, 'r') << "a: served, c: could not connect, x: could not become nobody";

  // The own user is still served.
  tokend::ConnectOptions o;
  o.start_host = false;
  EXPECT_TRUE(tokend::Client::connect(o));
}

using HostProgram = TempDir;

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST_F(HostProgram, AClientStartsItOnDemandAndASecondStartLeaves) {
  env_.set("OVEK_PINENTRY", SCRIPTED_PINENTRY);
  tokend::ConnectOptions o;
  o.host_program = TOKEND_EXECUTABLE;
  auto first = tokend::Client::connect(o);
  ASSERT_TRUE(first) << first.error().message;
  const pid_t host = static_cast<pid_t>(first->host_pid());
  ASSERT_GT(host, 0);
  EXPECT_TRUE(alive(host));
  EXPECT_NE(host, getpid());

  // A second client finds the same host; a second host started by hand leaves at once.
  auto second = tokend::Client::connect(o);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host_pid(), first->host_pid());
  const testkit::Ran again = testkit::run({TOKEND_EXECUTABLE});
  EXPECT_EQ(again.status, 0) << again.output;
  auto third = tokend::Client::connect(o);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->host_pid(), first->host_pid());
  EXPECT_TRUE(first->tokens());

  // Its pid file names it, so that it can be stopped without looking for it by name.
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder);
  const fs::path pid_file = *folder / "tarnveil-tokend.pid";
  EXPECT_EQ(testkit::read_text_if_any(pid_file), std::to_string(host) + "\n");

  kill(host, SIGTERM);
  for (int i = 0; i < 200 && alive(host); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(host));
  EXPECT_FALSE(first->tokens());  // its connection went with it
  EXPECT_FALSE(fs::exists(pid_file)) << "the pid file goes with the host";
}

}  // namespace
