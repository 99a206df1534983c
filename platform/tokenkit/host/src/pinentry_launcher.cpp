#include "pinentry_launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace tokend_host {
namespace {

namespace wire = tokend::wire;

// Messages (one datagram each):
//   host -> launcher  'S' { u32 name length, name, u32 value length, value }   start one
//                     'E' pid:i32 at_once:u8                                    end one
//   launcher -> host  'K' pid:i32, the Assuan socket attached | 'F'              started or not
constexpr std::size_t kMaxMessage = 1 + 32 * (8 + 32 + wire::kMaxEnvironmentValue);
constexpr int kLauncherFd = 3;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The environment of a start message, or none when it is not exactly one.
std::optional<wire::Environment> parse_start(const std::uint8_t* p, std::size_t n) {
  wire::Environment out;
  std::size_t at = 1;
  auto text = [&](std::string& into) {
    if (n - at < 4) return false;
    const std::uint32_t len = get_u32(p + at);
    at += 4;
    if (n - at < len) return false;
    into.assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
    return true;
  };
  while (at < n) {
    std::string name, value;
    if (!text(name) || !text(value)) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
  }
  // The same rules as the wire's: whatever the host sends, only these variables pass.
  if (!wire::valid_environment(out)) return std::nullopt;
  return out;
}

bool send_reply(int fd, const std::optional<PinentryProcesses::Started>& started) {
  std::uint8_t reply[5] = {'F', 0, 0, 0, 0};
  iovec iov{reply, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (started) {
    reply[0] = 'K';
    const auto pid = static_cast<std::uint32_t>(started->pid);
    for (int i = 0; i < 4; ++i) reply[1 + i] = static_cast<std::uint8_t>(pid >> (24 - 8 * i));
    iov.iov_len = 5;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &started->fd, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

// The launcher's life: serve the host until its end of the pair closes.
[[noreturn]] void serve(int fd, const PinentrySettings& settings) {
  std::set<pid_t> running;
  std::vector<std::uint8_t> buffer(kMaxMessage + 1);
  const auto base = own_environment_entries();
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (buffer[0] == 'S') {
      std::optional<PinentryProcesses::Started> started;
      if (size <= kMaxMessage) {
        if (auto client = parse_start(buffer.data(), size)) {
          const auto environment = dialog_environment(base, *client);
          started = spawn_pinentry(dialog_program(settings, environment), settings.ttyname, environment);
        }
      }
      const bool sent = send_reply(fd, started);
      if (started) {
        ::close(started->fd);  // the host has its own copy now
        running.insert(started->pid);
        if (!sent) {
          end_pinentry(started->pid, true);
          running.erase(started->pid);
        }
      }
    } else if (buffer[0] == 'E' && size == 6) {
      const auto pid = static_cast<pid_t>(get_u32(buffer.data() + 1));
      // Only a program started here is ended: the host names no other process.
      if (running.erase(pid) == 1) end_pinentry(pid, buffer[5] != 0);
    }
  }
  for (pid_t pid : running) end_pinentry(pid, true);
  ::_exit(0);
}

}  // namespace

std::unique_ptr<PinentryLauncher> PinentryLauncher::fork(PinentrySettings settings) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Nothing of the host's stays open here (its lock, its start-up pipe) but the pair and
    // the standard streams.
    if (::dup2(pair[1], kLauncherFd) != kLauncherFd) ::_exit(1);
    ::close_range(kLauncherFd + 1, ~0U, 0);
    serve(kLauncherFd, settings);
  }
  ::close(pair[1]);
  return std::make_unique<PinentryLauncher>(pair[0], pid);
}

PinentryLauncher::~PinentryLauncher() {
  ::close(fd_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<PinentryProcesses::Started> PinentryLauncher::start(const wire::Environment& client) {
  std::vector<std::uint8_t> message = {'S'};
  for (const auto& [name, value] : client) {
    put_u32(message, static_cast<std::uint32_t>(name.size()));
    message.insert(message.end(), name.begin(), name.end());
    put_u32(message, static_cast<std::uint32_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
  }
  if (message.size() > kMaxMessage) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    return std::nullopt;
  }
  // The launcher answers at once; one that does not within a while is not waited for.
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 10000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  std::uint8_t reply[8] = {};
  iovec iov{reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
  }
  if (n != 5 || reply[0] != 'K' || fd < 0 || (msg.msg_flags & MSG_CTRUNC)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return Started{fd, static_cast<pid_t>(get_u32(reply + 1))};
}

void PinentryLauncher::end(pid_t pid, bool at_once) {
  std::uint8_t message[6] = {'E', 0, 0, 0, 0, static_cast<std::uint8_t>(at_once ? 1 : 0)};
  const auto u = static_cast<std::uint32_t>(pid);
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
  std::lock_guard lock(mutex_);
  [[maybe_unused]] ssize_t n = ::send(fd_, message, sizeof message, MSG_NOSIGNAL);
}

}  // namespace tokend_host
