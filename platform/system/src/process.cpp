#include "ovek_system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace ovek_system::process {
namespace {

std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::string& program_text) {
  program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Finished finished_from(int status) {
  Finished f;
  if (WIFSIGNALED(status)) {
    f.signalled = true;
    f.signal = WTERMSIG(status);
  } else {
    f.exit_code = WEXITSTATUS(status);
  }
  return f;
}

std::expected<int, StartError> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(StartError(std::strerror(errno)));
  }
  return status;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) if (fd >= 0) close(fd);
  }
  bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
};

}  // namespace

std::string Finished::status_text() const {
  return signalled ? "signal: " + std::to_string(signal) : "exit status: " + std::to_string(exit_code);
}

std::expected<Finished, StartError> run(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(StartError(std::strerror(rc)));
  auto status = wait_for(pid);
  if (!status) return std::unexpected(status.error());
  return finished_from(*status);
}

std::expected<Finished, StartError> run_captured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.open() || !err.open()) return std::unexpected(StartError(std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);

  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(StartError(std::strerror(rc)));
  close(out.fds[1]);
  out.fds[1] = -1;
  close(err.fds[1]);
  err.fds[1] = -1;

  // Both pipes are drained together so a chatty tool cannot block on the other one.
  std::string captured[2];
  std::array<pollfd, 2> fds{pollfd{out.fds[0], POLLIN, 0}, pollfd{err.fds[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        captured[i].append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = wait_for(pid);
  if (!status) return std::unexpected(status.error());
  Finished finished = finished_from(*status);
  finished.out = std::move(captured[0]);
  finished.err = std::move(captured[1]);
  return finished;
}

}  // namespace ovek_system::process
