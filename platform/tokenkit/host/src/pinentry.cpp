#include "pinentry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "ovek/hex.hpp"
#include "tokend/io.hpp"

extern char** environ;

namespace tokend_host {
namespace {

using Clock = std::chrono::steady_clock;

// Assuan error codes carry the error source in the high bits; these are the low ones.
constexpr unsigned kGpgErrCanceled = 99, kGpgErrFullyCanceled = 198, kGpgErrTimeout = 62;

int hex_value(std::uint8_t c) { return ovek::hex::digit_value(static_cast<char>(c)); }

// One conversation with a running pinentry. Everything read from it passes through a wiped
// buffer, since the PIN is among it.
class Conversation {
 public:
  Conversation(pid_t pid, int fd) : pid_(pid), fd_(fd), buffer_(kBuffer) {}
  ~Conversation() {
    if (fd_ >= 0) {
      send_line("BYE");
      ::shutdown(fd_, SHUT_WR);
      // Give it a moment to leave on its own, then make sure it does.
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          ::kill(-pid_, SIGKILL);  // its own group: a script's children go too
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd_);
    }
  }

  bool send_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    return tokend::io::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  }

  enum class Reply { Ok, Canceled, Error, Broken };

  // Reads up to the command's final OK or ERR; D lines are decoded into `data` when given.
  Reply finish_command(std::chrono::milliseconds timeout, tk::SecretBytes* data) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto line = next_line(deadline);
      if (!line) return Reply::Broken;
      const std::string_view text(reinterpret_cast<const char*>(line->data()), line->size());
      if (text == "OK" || text.starts_with("OK ")) return Reply::Ok;
      if (text.starts_with("ERR ")) {
        const unsigned long code = std::strtoul(std::string(text.substr(4, 16)).c_str(), nullptr, 10);
        const unsigned low = static_cast<unsigned>(code & 0xFFFF);
        if (low == kGpgErrCanceled || low == kGpgErrFullyCanceled || low == kGpgErrTimeout) {
          return Reply::Canceled;
        }
        return Reply::Error;
      }
      if (text.starts_with("D ")) {
        if (!data || !append_decoded(line->subspan(2), *data)) return Reply::Broken;
        continue;
      }
      if (text.starts_with("S ") || text == "S" || text.starts_with("#")) continue;
      // An INQUIRE or anything else: not a dialog we can drive.
      return Reply::Broken;
    }
  }

 private:
  static constexpr std::size_t kBuffer = 4096;

  static bool append_decoded(std::span<const std::uint8_t> in, tk::SecretBytes& out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size(); ++i, ++n) {
      if (in[i] == '%') {
        if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0) return false;
        i += 2;
      }
    }
    tk::SecretBytes joined(out.size() + n);
    auto dst = joined.mutable_bytes();
    std::size_t k = 0;
    for (std::uint8_t b : out.bytes()) dst[k++] = b;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '%') {
        dst[k++] = static_cast<std::uint8_t>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
        i += 2;
      } else {
        dst[k++] = in[i];
      }
    }
    out = std::move(joined);  // the old buffer is wiped as it goes
    return true;
  }

  // The next line (without its line feed), valid until the next call.
  std::optional<std::span<const std::uint8_t>> next_line(Clock::time_point deadline) {
    auto buf = buffer_.mutable_bytes();
    if (consumed_ > 0) {
      std::memmove(buf.data(), buf.data() + consumed_, have_ - consumed_);
      have_ -= consumed_;
      std::memset(buf.data() + have_, 0, consumed_);  // wiped again with the buffer at the end
      consumed_ = 0;
    }
    for (;;) {
      for (std::size_t i = 0; i < have_; ++i) {
        if (buf[i] == '\n') {
          consumed_ = i + 1;
          return std::span<const std::uint8_t>(buf.data(), i);
        }
      }
      if (have_ == buf.size()) return std::nullopt;  // a line longer than Assuan allows
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd_, buf.data() + have_, buf.size() - have_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      have_ += static_cast<std::size_t>(n);
    }
  }

  pid_t pid_;
  int fd_;
  tk::SecretBytes buffer_;
  std::size_t have_ = 0, consumed_ = 0;
};

}  // namespace

std::string assuan_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

PinentrySettings default_pinentry_settings() {
  PinentrySettings s;
  if (const char* e = std::getenv("OVEK_PINENTRY"); e && *e) {
    s.program = e;
  } else if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
    s.program = "/usr/bin/pinentry-gnome3";
  } else {
    s.program = "/usr/bin/pinentry-curses";
  }
  if (::isatty(0)) {
    char name[256];
    if (::ttyname_r(0, name, sizeof name) == 0) s.ttyname = name;
  }
  return s;
}

std::expected<tk::SecretBytes, PinFailure> Pinentry::ask(const PinPrompt& prompt) {
  std::lock_guard lock(one_at_a_time_);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(PinFailure::Failed);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of the host's
  const std::string program = settings_.program.string();
  std::vector<std::string> args = {program};
  if (settings_.ttyname) {
    args.push_back("--ttyname");
    args.push_back(*settings_.ttyname);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return std::unexpected(PinFailure::Failed);
  }
  Conversation c(pid, pair[0]);
  const auto setup = std::chrono::seconds(10);
  if (c.finish_command(setup, nullptr) != Conversation::Reply::Ok) {  // the greeting
    return std::unexpected(PinFailure::Failed);
  }
  std::vector<std::string> commands = {"SETTITLE " + assuan_escape(prompt.title),
                                       "SETDESC " + assuan_escape(prompt.description),
                                       "SETPROMPT " + assuan_escape(prompt.prompt)};
  if (prompt.error) commands.push_back("SETERROR " + assuan_escape(*prompt.error));
  if (settings_.ttyname) commands.push_back("OPTION ttyname=" + *settings_.ttyname);
  for (const std::string& command : commands) {
    if (!c.send_line(command)) return std::unexpected(PinFailure::Failed);
    // An option a given pinentry does not know is no reason to give up.
    const auto r = c.finish_command(setup, nullptr);
    if (r == Conversation::Reply::Broken) return std::unexpected(PinFailure::Failed);
    if (r == Conversation::Reply::Canceled) return std::unexpected(PinFailure::Canceled);
  }
  if (!c.send_line("GETPIN")) return std::unexpected(PinFailure::Failed);
  tk::SecretBytes pin;
  switch (c.finish_command(settings_.answer_timeout, &pin)) {
    case Conversation::Reply::Ok: return pin;
    case Conversation::Reply::Canceled: return std::unexpected(PinFailure::Canceled);
    case Conversation::Reply::Error:
    case Conversation::Reply::Broken: break;
  }
  return std::unexpected(PinFailure::Failed);
}

}  // namespace tokend_host
