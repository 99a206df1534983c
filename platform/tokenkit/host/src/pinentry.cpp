#include "pinentry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ovek/hex.hpp"
#include "tokend/io.hpp"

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
  Conversation(PinentryProcesses& processes, PinentryProcesses::Started started, const DialogContext& context)
      : processes_(processes), pid_(started.pid), fd_(started.fd), context_(context), buffer_(kBuffer) {}
  ~Conversation() {
    if (fd_ < 0) return;
    if (!abandoned_) {
      send_line("BYE");
      ::shutdown(fd_, SHUT_WR);
    }
    // Nobody waits for an abandoned dialog: it goes at once.
    processes_.end(pid_, abandoned_);
    ::close(fd_);
  }

  bool abandoned() const { return abandoned_; }

  bool send_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    return tokend::io::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  }

  enum class Reply { Ok, Canceled, Error, Broken, Abandoned };

  // Reads up to the command's final OK or ERR; D lines are decoded into `data` when given.
  Reply finish_command(std::chrono::milliseconds timeout, tk::SecretBytes* data) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto line = next_line(deadline);
      if (abandoned_) return Reply::Abandoned;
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
      if (context_.abandoned()) {
        abandoned_ = true;
        return std::nullopt;
      }
      // The asking connection is watched too: its end (not its data) ends the dialog.
      pollfd p[2] = {{fd_, POLLIN, 0}, {context_.requester, POLLRDHUP, 0}};
      const int wait = static_cast<int>(std::min<long long>(left.count(), kWatchStep.count()));
      const int rc = ::poll(p, context_.requester >= 0 ? 2 : 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::nullopt;
      if (context_.requester >= 0 && p[1].revents != 0) {
        abandoned_ = true;
        return std::nullopt;
      }
      if (rc == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fd_, buf.data() + have_, buf.size() - have_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      have_ += static_cast<std::size_t>(n);
    }
  }

  // The deadline of the request is looked at this often while the dialog waits.
  static constexpr std::chrono::milliseconds kWatchStep{250};

  PinentryProcesses& processes_;
  pid_t pid_;
  int fd_;
  const DialogContext& context_;
  bool abandoned_ = false;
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

bool DialogContext::abandoned() const {
  if (deadline && Clock::now() >= *deadline) return true;
  if (requester < 0) return false;
  pollfd p{requester, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

PinentrySettings default_pinentry_settings() {
  PinentrySettings s;
  if (const char* e = std::getenv("OVEK_PINENTRY"); e && *e) s.program = e;
  if (::isatty(0)) {
    char name[256];
    if (::ttyname_r(0, name, sizeof name) == 0) s.ttyname = name;
  }
  return s;
}

Pinentry::Pinentry(PinentrySettings settings)
    : settings_(settings), processes_(local_pinentry_processes(std::move(settings))) {}

Pinentry::Pinentry(PinentrySettings settings, std::unique_ptr<PinentryProcesses> processes)
    : settings_(std::move(settings)), processes_(std::move(processes)) {}

std::expected<tk::SecretBytes, PinFailure> Pinentry::ask(const PinPrompt& prompt, const DialogContext& context) {
  // Another request's dialog may be open; this one's asker may leave while it waits.
  std::unique_lock lock(one_at_a_time_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (context.abandoned()) return std::unexpected(PinFailure::Abandoned);
  }
  if (context.abandoned()) return std::unexpected(PinFailure::Abandoned);
  auto started = processes_->start(context.environment);
  if (!started) return std::unexpected(PinFailure::Failed);
  Conversation c(*processes_, *started, context);
  auto failed = [&] { return std::unexpected(c.abandoned() ? PinFailure::Abandoned : PinFailure::Failed); };
  const auto setup = std::chrono::seconds(10);
  if (c.finish_command(setup, nullptr) != Conversation::Reply::Ok) return failed();  // the greeting
  std::vector<std::string> commands = {"SETTITLE " + assuan_escape(prompt.title),
                                       "SETDESC " + assuan_escape(prompt.description),
                                       "SETPROMPT " + assuan_escape(prompt.prompt)};
  if (prompt.error) commands.push_back("SETERROR " + assuan_escape(*prompt.error));
  if (settings_.ttyname) commands.push_back("OPTION ttyname=" + *settings_.ttyname);
  for (const std::string& command : commands) {
    if (!c.send_line(command)) return failed();
    // An option a given pinentry does not know is no reason to give up.
    const auto r = c.finish_command(setup, nullptr);
    if (r == Conversation::Reply::Broken || r == Conversation::Reply::Abandoned) return failed();
    if (r == Conversation::Reply::Canceled) return std::unexpected(PinFailure::Canceled);
  }
  if (!c.send_line("GETPIN")) return failed();
  tk::SecretBytes pin;
  switch (c.finish_command(settings_.answer_timeout, &pin)) {
    case Conversation::Reply::Ok:
      // An answer that came as the asker left is not used.
      if (context.abandoned()) return std::unexpected(PinFailure::Abandoned);
      return pin;
    case Conversation::Reply::Canceled: return std::unexpected(PinFailure::Canceled);
    case Conversation::Reply::Error:
    case Conversation::Reply::Broken:
    case Conversation::Reply::Abandoned: break;
  }
  return failed();
}

}  // namespace tokend_host
