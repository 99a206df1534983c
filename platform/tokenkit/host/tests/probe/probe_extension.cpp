// Tests only: a token extension that takes no card and, as the host loads it, tries what a
// faulty or hostile extension would, writing what happened to a report:
//   SANDBOX_PROBE_CREATE  a file it tries to create        -> "create <errno name>|ok"
//   SANDBOX_PROBE_READ    a file it tries to read          -> "read ..."
//   SANDBOX_PROBE_SOCKET  a Unix socket it tries to reach  -> "unix ..."
//   (always)              running /bin/true                -> "exec ..."
//   (always)              a TCP socket bound on loopback   -> "tcp ..."
//   SANDBOX_PROBE_REPORT  where the report goes (the outbox folder is the one it may write)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovek/export.hpp"
#include "tk/extension.hpp"

extern char** environ;

namespace {

std::string outcome(int rc, int error) { return rc >= 0 ? "ok" : strerrorname_np(error); }

std::string try_create(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  return outcome(fd, e);
}

std::string try_read(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  return outcome(fd, e);
}

std::string try_exec() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return strerrorname_np(rc);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "failed" : "ok";
}

std::string try_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerrorname_np(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int e = errno;
  ::close(fd);
  return outcome(rc, e);
}

std::string try_unix(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerrorname_np(errno);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int e = errno;
  ::close(fd);
  return outcome(rc, e);
}

void probe() {
  const char* report = std::getenv("SANDBOX_PROBE_REPORT");
  if (!report) return;
  std::string text;
  if (const char* p = std::getenv("SANDBOX_PROBE_CREATE")) text += "create " + try_create(p) + "\n";
  if (const char* p = std::getenv("SANDBOX_PROBE_READ")) text += "read " + try_read(p) + "\n";
  if (const char* p = std::getenv("SANDBOX_PROBE_SOCKET")) text += "unix " + try_unix(p) + "\n";
  text += "exec " + try_exec() + "\n";
  text += "tcp " + try_tcp() + "\n";
  const int fd = ::open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

class ProbeDriver : public tk::SmartCardTokenDriver, public tk::SmartCardTokenDriverDelegate {
 public:
  ProbeDriver() { set_delegate(this); }
  std::string_view class_name() const override { return "SandboxProbeDriver"; }
  std::expected<std::shared_ptr<tk::SmartCardToken>, tk::Error> create_token_for_smart_card(
      tk::SmartCardTokenDriver&, std::shared_ptr<tk::SmartCard>, const std::optional<tk::Bytes>&) override {
    return std::unexpected(tk::Error{tk::ErrorCode::TokenNotFound});
  }
};

const tk::ClassInfo kDriver = {"SandboxProbeDriver",
                               []() -> std::shared_ptr<tk::Object> {
                                 probe();
                                 return std::make_shared<ProbeDriver>();
                               },
                               nullptr};

}  // namespace

extern "C" OVEK_EXPORT const tk::ClassInfo* tk_extension_class(const char* name) noexcept {
  return name && std::strcmp(name, kDriver.name) == 0 ? &kDriver : nullptr;
}
