#include "testkit/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace testkit {

namespace {

int decode(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with standard input from /dev/null; output to `out_fd` (-1: inherited, -2: /dev/null),
// standard error with it unless `errors_inherited`.
pid_t spawn(const Argv& what, const Env& with, int out_fd, bool errors_inherited = false) {
  if (what.empty()) return -1;
  std::vector<std::string> args = what;
  std::vector<std::string> env = with ? *with : environment_with({});
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd == -2) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (!errors_inherited) posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    posix_spawn_file_actions_addclose(&fa, out_fd);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

std::string shell_quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Ran run_shell(const std::string& line) {
  Ran r;
  FILE* pipe = ::popen((line + " </dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int raw = ::pclose(pipe);
  r.status = raw == -1 ? -1 : decode(raw);
  return r;
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& c : changes) {
      const std::string_view name = std::string_view(c).substr(0, c.find('=') + 1);
      replaced = replaced || entry.starts_with(name);
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

Ran run(const Argv& argv, const Env& env) {
  Ran r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t pid = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  r.status = decode(raw);
  return r;
}

Ran run_test_alone(const std::string& test, const std::vector<std::string>& env_changes) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  return run({self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
             environment_with(env_changes));
}

Child::~Child() { stop(); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child Child::start(const Argv& argv, const Env& env, Output output) {
  Child c;
  c.pid_ = spawn(argv, env, output == Output::Discarded ? -2 : -1);
  return c;
}

Child Child::start_reading_line(const Argv& argv, std::string& first_line, const Env& env) {
  first_line.clear();
  Child c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  c.pid_ = spawn(argv, env, fds[1], true);
  ::close(fds[1]);
  char ch = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], &ch, 1);
    if (n == 1 && ch != '\n') {
      first_line.push_back(ch);
    } else if (n == 1 || n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  return c;
}

bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = decode(raw);
    return false;
  }
  return true;
}

int Child::wait() {
  if (pid_ < 0) return status_.value_or(-1);
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(raw);
  }
  return *status_;
}

bool Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid_ >= 0;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return status_.value_or(-1);
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_for(grace)) ::kill(pid_, SIGKILL);
  }
  const int status = wait();
  pid_ = -1;
  return status;
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace testkit
