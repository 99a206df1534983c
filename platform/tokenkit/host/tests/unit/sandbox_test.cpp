// The confinement without a card: what a process confined by a set of rules can still do
// (in a process of its own), and the host program confined as it starts, or, on a kernel
// whose Landlock is not there, running as before after one warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sandbox.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "tokend/client.hpp"

namespace fs = std::filesystem;
namespace sandbox = tokend_host::sandbox;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

extern char** environ;

namespace {

// Returns 0 or the errno of the failed open. The descriptor is closed at once, but a file made
// through O_CREAT stays on disk, which lets the parent test check for it afterwards. Mode 0600
// matters only when a file is created.
int open_errno(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// posix_spawn hands back the error number as its result and need not set errno, so rc is what the
// caller compares. A child that did start is reaped here and its exit status ignored: only whether
// it could be executed counts.
int exec_errno(const char* program) {
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return rc;
}

int connect_errno(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  return rc == 0 ? 0 : e;
}

// A process of its own (run by AConfinedProcessReachesOnlyWhatItsRulesName) confines itself
// over the folder SANDBOX_TEST_DIR and tries each kind of access.
TEST(Sandbox, DISABLED_Confined) {
  const fs::path dir = std::getenv("SANDBOX_TEST_DIR");
  // A Landlock confinement cannot be lifted again, so it would hold for every later test in the
  // same process; hence the separate run.
  const auto result = sandbox::confine({
      {dir / "readable", sandbox::kRead},
      {dir / "writable", sandbox::kRead | sandbox::kWrite},
      {dir / "one-file", sandbox::kRead},
      {dir / "sockets", sandbox::kConnect},
      {dir / "missing", sandbox::kRead},  // skipped
  });
  // Stops here unless the rules are in force, since the calls below would otherwise run unconfined
  // and really create, remove and execute.
  ASSERT_EQ(result.outcome, sandbox::Outcome::Applied) << result.detail;
  EXPECT_EQ(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 1);

  EXPECT_EQ(open_errno(dir / "readable" / "a", O_RDONLY), 0);
  EXPECT_EQ(open_errno(dir / "readable" / "a", O_WRONLY), EACCES);
  EXPECT_EQ(open_errno(dir / "readable" / "new", O_WRONLY | O_CREAT), EACCES);
  EXPECT_EQ(open_errno(dir / "one-file", O_RDONLY), 0);
  // This file exists, so EACCES shows a refusal by the rules; an absent file could have given
  // ENOENT.
  EXPECT_EQ(open_errno(dir / "other" / "b", O_RDONLY), EACCES);
  // With O_EXCL a result of 0 proves that this call created the file and did not open one already
  // there.
  EXPECT_EQ(open_errno(dir / "writable" / "new", O_WRONLY | O_CREAT | O_EXCL), 0);
  EXPECT_EQ(::unlink((dir / "writable" / "old").c_str()), 0);
  EXPECT_NE(::mkdir((dir / "writable" / "folder").c_str(), 0700), 0);  // files only
  EXPECT_EQ(exec_errno("/bin/true"), EACCES);
  if (result.abi >= 9) {
    EXPECT_EQ(connect_errno(dir / "sockets" / "allowed.sock"), 0);
    EXPECT_EQ(connect_errno(dir / "other" / "denied.sock"), EACCES);
  }
  // Landlock can scope signals from ABI 6 on. Signal 0 delivers nothing and only runs the
  // permission check, so the parent is undisturbed even if the call gets through.
  if (result.abi >= 6) {
    // Outside the confinement: the parent that started this process.
    EXPECT_NE(::kill(::getppid(), 0), 0);
  }
}

TEST(Sandbox, AConfinedProcessReachesOnlyWhatItsRulesName) {
  if (sandbox::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  testkit::TempDir tmp("sandbox-test");
  const fs::path dir = tmp.path();
  // "missing" is left out on purpose: the confined process names it in a rule to show that an
  // absent path does not stop the others from applying.
  for (const char* d : {"readable", "writable", "other", "sockets"}) fs::create_directories(dir / d);
  testkit::write_file(dir / "readable" / "a", "a");
  testkit::write_file(dir / "other" / "b", "b");
  testkit::write_file(dir / "one-file", "c");
  testkit::write_file(dir / "writable" / "old", "d");
  // Returns a listening socket whose file bind creates at the path. Nothing calls accept: a
  // connect completes once it is queued in the backlog, so the confined process needs no peer
  // thread.
  auto listen_on = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  const int allowed = listen_on(dir / "sockets" / "allowed.sock");
  // Listening as well, so that a failed connect to it comes from the rules and not from a socket
  // nobody serves.
  const int denied = listen_on(dir / "other" / "denied.sock");

  // LeakSanitizer reads /proc at exit, which the confined process may not: no leak check there.
  const auto ran = testkit::run_test_alone(
      "Sandbox.DISABLED_Confined", {"SANDBOX_TEST_DIR=" + dir.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  EXPECT_EQ(ran.status, 0) << ran.output;
  // A run whose filter matches no test can also exit with 0, so the output must show that one test
  // ran.
  EXPECT_THAT(ran.output, HasSubstr("1 test"));
  // Its one allowed creation and removal happened; nothing else changed.
  EXPECT_TRUE(fs::exists(dir / "writable" / "new"));
  EXPECT_FALSE(fs::exists(dir / "writable" / "old"));
  EXPECT_FALSE(fs::exists(dir / "readable" / "new"));
  EXPECT_FALSE(fs::exists(dir / "writable" / "folder"));
  ::close(allowed);
  ::close(denied);
}

// A host program of its own folder; `without_landlock` runs it as on a kernel that has
// none (the Landlock calls fail with ENOSYS).
class HostStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // Set before start builds the environment that the host receives.
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
  }
  void TearDown() override {
    // pid_ stays -1 when a test skips before start, and kill(-1, ...) would signal every process
    // this user may signal. Waiting also ensures the host has ended before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Forks and returns without waiting for the host to be ready; connect allows for that with its
  // timeout. In the child, exit code 126 means the filter could not be installed and 127 that the
  // program could not be executed.
  void start(bool without_landlock) {
    const std::string err = (dir_ / "stderr").string();
    const std::vector<std::string> env = testkit::environment_with(
        {"OVEK_PLUGIN_REGISTRY=" + (dir_ / "plugins.json").string(), "OVEK_PINENTRY=" SCRIPTED_PINENTRY});
    // Built before the fork, so the child need not allocate memory. The pointers refer to the
    // strings in env, which must stay unchanged until execve.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 2);
      if (without_landlock) {
        // Jump counts are relative to the next instruction. On x86-64 the first jump skips one,
        // over the ALLOW, and loads the call number; landlock_create_ruleset then falls through to
        // ENOSYS, while any other number skips one to the last ALLOW. On another architecture
        // everything is allowed, because call numbers differ there. Refusing this one call is
        // enough, as it also answers the ABI version query.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_landlock_create_ruleset, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so the
        // order matters. Both survive execve and so apply to the host program.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
          ::_exit(126);
        }
      }
      char program[] = TOKEND_EXECUTABLE;
      char* argv[] = {program, nullptr};
      ::execve(program, argv, envp.data());
      ::_exit(127);
    }
  }
  std::string stderr_text() const { return testkit::read_text_if_any(dir_ / "stderr"); }
  // Gives the text from the first occurrence of name up to the line's end, such as
  // "NoNewPrivs:\t1" for "NoNewPrivs:", or an empty string when it does not occur.
  std::string status_line(const char* name) const {
    const std::string status = testkit::read_text_if_any("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find(name);
    return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
  }
  std::expected<tokend::Client, tokend::Error> connect() {
    tokend::ConnectOptions o;
    // The client must reach the host that start launched, with its filter and its captured stderr,
    // and not launch another.
    o.start_host = false;
    o.connect_timeout = 10s;
    return tokend::Client::connect(o);
  }

  // Declared before dir_, which is initialised from it, and therefore destroyed after env_ has
  // gone.
  testkit::TempDir tmp_{"tokend-start"};
  fs::path dir_ = tmp_.path();
  testkit::ScopedEnv env_;
  pid_t pid_ = -1;
};

TEST_F(HostStart, ConfinedItServesAndSaysNothing) {
  if (sandbox::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  start(false);
  // Connecting first means the host is already serving when its status and stderr are read below.
  auto c = connect();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->tokens());
  EXPECT_EQ(status_line("NoNewPrivs:"), "NoNewPrivs:\t1");
  EXPECT_THAT(stderr_text(), ::testing::Not(HasSubstr("warning")));
}

TEST_F(HostStart, WithoutLandlockItWarnsOnceAndServesAsBefore) {
  start(true);
  auto c = connect();
  ASSERT_TRUE(c) << c.error().message << "\n" << stderr_text();
  EXPECT_TRUE(c->tokens());
  EXPECT_TRUE(c->identities());
  const std::string err = stderr_text();
  EXPECT_THAT(err, HasSubstr("warning: this kernel has no Landlock"));
  std::size_t warnings = 0;
  // Counts occurrences, not lines: each search resumes one character past the last hit, so a
  // second "warning" within the same message would make it 2.
  for (auto at = err.find("warning"); at != std::string::npos; at = err.find("warning", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << err;
  EXPECT_EQ(status_line("NoNewPrivs:"), "NoNewPrivs:\t1");
}

}  // namespace
