// The host without a card: the PIN dialog over the scripted pinentry, the socket's rules
// (own user only, hostile input ends only that connection), and the program's start rules
// (a second start leaves, a client starts it on demand).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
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

#include "ovek_system/folders.hpp"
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
    server_ = std::make_unique<tokend_host::Server>(*host_, settings());
    auto folder = tokend::runtime_folder();
    ASSERT_TRUE(folder);
    socket_ = *folder / tokend::kSocketName;
    ASSERT_TRUE(server_->listen(socket_));
    thread_ = std::thread([this] { server_->serve(); });
  }
  virtual tokend_host::ServerSettings settings() const { return {400ms, 64}; }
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

// The limits as the host has them, only the silent time shortened where a case needs it.
class ServingAtItsLimits : public Serving {
 protected:
  tokend_host::ServerSettings settings() const override {
    tokend_host::ServerSettings s;
    s.silent_timeout = silent_;
    return s;
  }
  std::chrono::milliseconds silent_ = std::chrono::minutes(10);
};

TEST_F(ServingAtItsLimits, ThreeHundredSilentConnectionsDoNotKeepANewClientOut) {
  tokend::ConnectOptions o;
  o.start_host = false;
  o.connect_timeout = 5s;
  o.reply_timeout = 5s;
  // A client that greeted before the flood, and rests between its requests.
  auto early = tokend::Client::connect(o);
  ASSERT_TRUE(early) << early.error().message;

  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(raw_connect());
  auto late = tokend::Client::connect(o);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_TRUE(late->tokens());
  // Room was made among the connections that never said anything, not by closing the
  // client that had.
  EXPECT_TRUE(early->tokens());

  // The oldest silent ones made that room: each sees its end of the stream.
  std::size_t closed = 0;
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) ++closed;
  }
  EXPECT_GE(closed, 300u - 256u + 2u);
  EXPECT_LE(closed, 300u);
  for (int fd : silent) close(fd);
}

TEST_F(ServingAtItsLimits, ALongIdleClientMakesRoomWhenNothingElseCan) {
  tokend::ConnectOptions o;
  o.start_host = false;
  o.connect_timeout = 5s;
  o.reply_timeout = 5s;
  std::vector<tokend::Client> clients;
  for (int i = 0; i < 256; ++i) {
    auto c = tokend::Client::connect(o);
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    clients.push_back(std::move(*c));
  }
  // The one that has rested longest goes; every other one is still served.
  for (std::size_t i = 1; i < clients.size(); ++i) ASSERT_TRUE(clients[i].tokens()) << i;
  auto newcomer = tokend::Client::connect(o);
  ASSERT_TRUE(newcomer) << newcomer.error().message;
  EXPECT_TRUE(newcomer->tokens());
  auto first = clients[0].tokens();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(tokend::ErrorCode::CommunicationError));
  EXPECT_TRUE(clients[1].tokens());
}

class ServingWithAShortSilence : public ServingAtItsLimits {
 protected:
  void SetUp() override {
    silent_ = 300ms;
    ServingAtItsLimits::SetUp();
  }
};

TEST_F(ServingWithAShortSilence, AConnectionThatSendsNothingIsClosedButAClientMayRestAfterItsGreeting) {
  tokend::ConnectOptions o;
  o.start_host = false;
  auto resting = tokend::Client::connect(o);
  ASSERT_TRUE(resting);
  const int fd = raw_connect();
  const auto t0 = std::chrono::steady_clock::now();
  auto [code, closed] = error_then_close(fd);
  EXPECT_EQ(code, std::optional<std::int32_t>(-8));
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  close(fd);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(resting->tokens());
}

// A host serving in this process that leaves once it has had no connection for a while.
class ServingUntilIdle : public Serving {
 protected:
  tokend_host::ServerSettings settings() const override {
    tokend_host::ServerSettings s{400ms, 64};
    s.idle_exit = 600ms;
    return s;
  }
  bool left_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->idle_exited()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return server_->idle_exited();
  }
};

TEST_F(ServingUntilIdle, ItStaysWhileAClientIsConnectedAndLeavesAfterTheLastOneWithItsSocket) {
  tokend::ConnectOptions o;
  o.start_host = false;
  {
    auto c = tokend::Client::connect(o);
    ASSERT_TRUE(c);
    // Connected but quiet for longer than the idle time: still there.
    EXPECT_FALSE(left_within(1500ms));
    EXPECT_TRUE(c->tokens());
  }
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(left_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 500ms);
  thread_.join();  // serve() has returned by itself
  thread_ = std::thread([] {});
  EXPECT_FALSE(fs::exists(socket_));
  o.connect_timeout = 200ms;
  EXPECT_FALSE(tokend::Client::connect(o));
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

  kill(host, SIGTERM);
  for (int i = 0; i < 200 && alive(host); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(host));
  EXPECT_FALSE(first->tokens());  // its connection went with it
}

// Without XDG_RUNTIME_DIR the socket folder is in the user's home: what another local user
// made in /tmp under the name the host once used there keeps nothing from starting.
TEST_F(HostProgram, WithoutARuntimeDirectoryAFolderInTmpOfAnotherUserStopsNothing) {
  const fs::path squatted = fs::path("/tmp") / ("tarnveil-tokend-" + std::to_string(geteuid()));
  bool made = false;
  if (!fs::exists(squatted)) {
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(mkdir(squatted.c_str(), 0755), 0);
      ASSERT_EQ(chown(squatted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    } else {
      // Without root, a file of that name stands in for the other user's folder.
      testkit::write_file(squatted, "");
    }
    made = true;
  }
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  ovek_system::folders::set_home_lookup_for_testing([home] { return std::optional<fs::path>(home); });
  env_.unset("XDG_RUNTIME_DIR");
  env_.set("OVEK_PINENTRY", SCRIPTED_PINENTRY);
  // The host started on demand finds the same home through the user database.
  env_.set("LD_PRELOAD", HOME_SHIM);
  env_.set("TOKEND_TEST_HOME", home.string());
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_.set("ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");

  tokend::ConnectOptions o;
  o.host_program = TOKEND_EXECUTABLE;
  auto client = tokend::Client::connect(o);
  EXPECT_TRUE(client) << client.error().message;
  auto folder = tokend::runtime_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->parent_path(), home / ".cache");
  EXPECT_THAT(folder->filename().string(), ::testing::StartsWith("tarnveil-tokend-"));
  struct stat st{};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(*folder / tokend::kSocketName));
  if (client) {
    EXPECT_TRUE(client->tokens());
    const pid_t host = static_cast<pid_t>(client->host_pid());
    kill(host, SIGTERM);
    for (int i = 0; i < 200 && alive(host); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(host));
  }
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
  if (made) fs::remove(squatted);
}

}  // namespace
