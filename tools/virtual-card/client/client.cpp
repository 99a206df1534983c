/*
 * Runs the virtual card program as a child process and lets a test steer it over a Unix socket
 * while PC/SC reports what the reader sees. Starting takes the machine-wide reader lock, writes
 * the responder files to a fresh directory, waits for an empty reader, forks the program, connects
 * to its socket and waits for the card's ATR. Later calls send one text line through command() and
 * parse its "ok ..." reply; those that insert or remove the card then also wait on PC/SC. Teardown
 * runs in the destructor, and the lock is released last, once the reader has been given time to
 * empty.
 */
#include "virtual_card/client.hpp"

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "ovek/hex.hpp"
#include "private_pcsc.hpp"

// Handed to execve, so the child also sees variables that the test process set with setenv before
// the start.
extern char** environ;

namespace virtual_card {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string hex(const Bytes& b) { return ovek::hex::upper_spaced(b); }

// Parses a logged APDU: spaces are dropped first, then each two digits make a byte, so "00 A4 04"
// becomes "00A404" and then three bytes. An odd digit count or a non-hex character gives nothing;
// an empty line gives an empty vector.
std::optional<Bytes> unhex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is not a hex digit, so anything left in the pair
    // means malformed input.
    if (*end) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string pcsc_text(LONG rv) { return pcsc_stringify_error(rv); }

const char* executable() {
  // An environment variable that is set but empty counts as unset.
  if (const char* e = std::getenv("VIRTUAL_CARD"); e && *e) return e;
  return VIRTUAL_CARD_EXECUTABLE;
}

}  // namespace

Bytes dnie_atr() {
  return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x6A, 0x44, 0x4E, 0x49,
          0x65, 0x10, 0x01, 0x01, 0x55, 0x04, 0x21, 0x03, 0x90, 0x00};
}

// ---- reader lock -----------------------------------------------------------------------------

std::expected<ReaderLock, std::string> ReaderLock::acquire(std::chrono::milliseconds timeout) {
  // A flock lock belongs to the open file description, which a forked child shares. O_CLOEXEC
  // drops the child's copy at exec; otherwise the card process could keep the reader locked after
  // this process has let go.
  int fd = open(reader_lock_path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string("cannot open the reader lock: ") + strerror(errno));
  const auto deadline = Clock::now() + timeout;
  // The non-blocking form is polled because a blocking flock takes no timeout. A busy lock or an
  // interrupted call is retried; other errors end the wait at once.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return std::unexpected(std::string("reader lock: ") + strerror(errno));
    }
    if (Clock::now() > deadline) {
      close(fd);
      return std::unexpected("the virtual reader stayed in use by another test process");
    }
    std::this_thread::sleep_for(50ms);
  }
  return ReaderLock(fd);
}

// A descriptor of -1 means that no lock is held, so the moved-from object's destructor closes
// nothing.
ReaderLock::ReaderLock(ReaderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
ReaderLock& ReaderLock::operator=(ReaderLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose the lock it is meant to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
ReaderLock::~ReaderLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// ---- waiting on PC/SC ------------------------------------------------------------------------

std::expected<void, std::string> wait_for_reader(const std::string& reader,
                                                 const std::optional<Bytes>& atr,
                                                 std::chrono::milliseconds timeout) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return std::unexpected("no PC/SC service: " + pcsc_text(rv));
  const auto deadline = Clock::now() + timeout;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // UNAWARE makes the first query report the current state at once. Later queries pass in the
  // state last seen and block until it changes, so a reader that is already right is noticed
  // without waiting for an event.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  std::string last = "never queried";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is clamped at zero, since a negative count cast to DWORD would turn into
    // a very long wait.
    DWORD wait = state.dwCurrentState == SCARD_STATE_UNAWARE
                     ? 0
                     : static_cast<DWORD>(std::max<long>(0, left.count()));
    rv = SCardGetStatusChange(ctx, wait, &state, 1);
    if (rv == SCARD_S_SUCCESS) {
      const DWORD ev = state.dwEventState;
      // The reported length is capped at the size of the ATR buffer before copying.
      Bytes seen(state.rgbAtr, state.rgbAtr + std::min<DWORD>(state.cbAtr, sizeof state.rgbAtr));
      last = "state 0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(ev));
        return std::string(b);
      }() + ", ATR " + hex(seen);
      // A card counts as present only if it is neither mute nor held exclusively elsewhere, and
      // its ATR must then match byte for byte. A different card leaves the loop waiting.
      const bool empty = ev & SCARD_STATE_EMPTY;
      const bool present = (ev & SCARD_STATE_PRESENT) && !empty &&
                           !(ev & (SCARD_STATE_UNAVAILABLE | SCARD_STATE_MUTE));
      if ((!atr && empty) || (atr && present && seen == *atr)) {
        SCardReleaseContext(ctx);
        return {};
      }
      // The reported state becomes the known state for the next call. The CHANGED bit only marks
      // an event and is not part of the state, so it is cleared.
      state.dwCurrentState = ev & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
      SCardReleaseContext(ctx);
      return std::unexpected("reader '" + reader + "': " + pcsc_text(rv));
    }
    // Reached after a timeout as well as after a change that did not match, so a reader that keeps
    // changing cannot extend the wait. The message includes the last state and ATR seen.
    if (Clock::now() >= deadline) {
      SCardReleaseContext(ctx);
      return std::unexpected("reader '" + reader + "' did not become " +
                             (atr ? "present with ATR " + hex(*atr) : std::string("empty")) +
                             " in time (" + last + ")");
    }
  }
}

// ---- the card process ------------------------------------------------------------------------

VirtualCard start_or_fail(Options options) {
  auto card = VirtualCard::start(std::move(options));
  if (!card) {
    std::fprintf(stderr, "virtual card: %s\n", card.error().c_str());
    std::abort();
  }
  return std::move(*card);
}

std::expected<VirtualCard, std::string> VirtualCard::start(Options options) {
  // Built up step by step: on each early return below, its destructor undoes whatever has been
  // recorded so far, be it the lock, the directory or the process.
  VirtualCard card;
  auto lock = ReaderLock::acquire(std::chrono::minutes(5));
  if (!lock) return std::unexpected(lock.error());
  // The lock comes before anything touches the reader. As the first member declared it is also
  // destroyed last, after stop() has waited for the reader to empty.
  card.lock_.emplace(std::move(*lock));
  card.options_ = std::move(options);

  char dir[] = "/tmp/virtual-card.XXXXXX";
  if (!mkdtemp(dir)) return std::unexpected(std::string("mkdtemp: ") + strerror(errno));
  // Recorded at once so that stop() removes the directory if a later step fails.
  card.dir_ = dir;
  const std::string control = card.dir_ + "/control";
  const std::string script = card.dir_ + "/script";
  const std::string dnie = card.dir_ + "/dnie";
  {
    // The inner block closes the stream, so the whole file is on disk before the program is
    // started.
    std::ofstream out(script);
    out << card.options_.script;
    if (!out) return std::unexpected("cannot write " + script);
  }
  if (!card.options_.dnie.empty()) {
    std::ofstream out(dnie);
    out << card.options_.dnie;
    if (!out) return std::unexpected("cannot write " + dnie);
  }

  // A card of an earlier test may still be leaving the reader.
  if (auto empty = wait_for_reader(card.options_.reader, std::nullopt, card.options_.timeout);
      !empty) {
    return std::unexpected(empty.error());
  }

  std::string atr = hex(card.options_.atr);
  std::vector<std::string> args = {executable(), "--control", control, "--atr", atr};
  // A DNIe configuration wins over a script; the holder directory is passed only along with the
  // configuration.
  if (card.options_.dnie.empty()) {
    args.insert(args.end(), {"--script", script});
  } else {
    args.insert(args.end(), {"--dnie", dnie});
    if (!card.options_.holder.empty()) args.insert(args.end(), {"--holder", card.options_.holder});
  }
  if (!card.options_.inserted) args.push_back("--removed");
  // These pointers refer to the strings in args, which must not change from here on. The array is
  // built before the fork because allocating in the child of a multithreaded process can deadlock.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Not posix_spawn: the card must not outlive a test process that dies (a failed replay
  // aborts), or it would hold the reader and the test's output pipe. It gets SIGTERM when
  // the thread that started it ends, so start it from a thread that outlives it.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("cannot start ") + argv[0] + ": " + strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come. A changed
    // parent id reveals that case, and the child quits.
    if (getppid() != parent) _exit(127);
    execve(argv[0], argv.data(), environ);
    _exit(127);  // seen as an early exit by connect_control
  }
  // From here on stop() owns the child and will terminate and reap it, even when connecting fails.
  card.pid_ = pid;

  if (auto c = card.connect_control(); !c) return std::unexpected(c.error());
  if (card.options_.inserted) {
    if (auto shown = wait_for_reader(card.options_.reader, card.options_.atr, card.options_.timeout);
        !shown) {
      return std::unexpected(shown.error());
    }
  }
  return card;
}

// Retries until the child has opened its socket, and ends early if the child has exited. Each
// attempt uses a new socket, and on success control_ keeps the descriptor until stop().
std::expected<void, std::string> VirtualCard::connect_control() {
  const std::string path = dir_ + "/control";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      control_ = fd;
      return {};
    }
    close(fd);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been reaped, so its id is forgotten; the system may reuse it and stop()
      // must not signal a stranger. The status shown is the raw wait status: an _exit(127) appears
      // as 32512, which is 127 * 256.
      pid_ = -1;
      return std::unexpected("virtual-card exited early (status " + std::to_string(status) + ")");
    }
    if (Clock::now() > deadline) return std::unexpected("virtual-card's control socket never opened");
    std::this_thread::sleep_for(10ms);
  }
}

// The source must be left with nothing to stop: pid and socket become -1, and the directory name
// is cleared explicitly because a moved-from string has no guaranteed content. Otherwise its
// destructor would end the card now owned by the new object.
VirtualCard::VirtualCard(VirtualCard&& o) noexcept
    : lock_(std::move(o.lock_)),
      options_(std::move(o.options_)),
      dir_(std::move(o.dir_)),
      pid_(std::exchange(o.pid_, -1)),
      control_(std::exchange(o.control_, -1)),
      pending_(std::move(o.pending_)) {
  o.dir_.clear();
}

VirtualCard::~VirtualCard() { stop(); }

// Each resource is marked as gone once it is released, so a repeated call or one on a half-started
// card skips what is not there.
void VirtualCard::stop() noexcept {
  if (control_ >= 0) {
    close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    // Zero means that the child is still running. After ten seconds it gets SIGKILL, and the
    // blocking waitpid then reaps it.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    (void)wait_for_reader(options_.reader, std::nullopt, options_.timeout);
  }
  if (!dir_.empty()) {
    // rmdir removes only an empty directory, so the files go first. Some may not exist, for
    // example dnie with a scripted card, and those failures are ignored.
    unlink((dir_ + "/script").c_str());
    unlink((dir_ + "/dnie").c_str());
    unlink((dir_ + "/control").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

// Sends one line and reads the answer. An "error" line becomes a failure; otherwise element 0 is
// the "ok" line, and only "log" is followed by more lines.
std::expected<std::vector<std::string>, std::string> VirtualCard::command(const std::string& line) {
  if (control_ < 0) return std::unexpected("no control connection");
  std::string out = line + "\n";
  // MSG_NOSIGNAL turns writing to an exited program into an error return instead of a SIGPIPE that
  // would kill the test.
  if (send(control_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return std::unexpected("control send failed");
  }
  auto read_line = [&]() -> std::expected<std::string, std::string> {
    for (;;) {
      // One recv may deliver part of a line or several lines. Bytes after the newline stay in
      // pending_ for the next read, also across calls.
      auto eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string l = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return l;
      }
      char buf[4096];
      pollfd p{control_, POLLIN, 0};
      // The timeout applies to each wait for data, not to the reply as a whole.
      if (poll(&p, 1, static_cast<int>(options_.timeout.count())) <= 0) {
        return std::unexpected("no answer from virtual-card to '" + line + "'");
      }
      ssize_t n = recv(control_, buf, sizeof buf, 0);
      if (n <= 0) return std::unexpected("virtual-card closed its control socket");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto first = read_line();
  if (!first) return std::unexpected(first.error());
  if (first->starts_with("error")) return std::unexpected("virtual-card: " + *first);
  std::vector<std::string> lines{*first};
  if (line == "log") {
    // Skips "ok " to reach the count: "ok 3" means that three log lines follow.
    unsigned long n = std::strtoul(first->c_str() + 3, nullptr, 10);
    for (unsigned long i = 0; i < n; ++i) {
      auto l = read_line();
      if (!l) return std::unexpected(l.error());
      lines.push_back(*l);
    }
  }
  return lines;
}

std::expected<void, std::string> VirtualCard::remove() {
  if (auto r = command("remove"); !r) return std::unexpected(r.error());
  // The program's answer alone does not show that PC/SC has noticed, so the call returns only once
  // the reader reports empty.
  return wait_for_reader(options_.reader, std::nullopt, options_.timeout);
}

std::expected<void, std::string> VirtualCard::insert() {
  if (auto r = command("insert"); !r) return std::unexpected(r.error());
  return wait_for_reader(options_.reader, options_.atr, options_.timeout);
}

std::expected<unsigned, std::string> VirtualCard::resets() {
  auto r = command("resets");
  if (!r) return std::unexpected(r.error());
  return static_cast<unsigned>(std::strtoul((*r)[0].c_str() + 3, nullptr, 10));
}

std::expected<VirtualCard::Traffic, std::string> VirtualCard::traffic() {
  auto r = command("traffic");
  if (!r) return std::unexpected(r.error());
  Traffic t;
  // A reply of "ok 3 15 40" gives 3 commands, 15 command bytes and 40 response bytes; fewer than
  // three numbers is an error.
  if (std::sscanf((*r)[0].c_str(), "ok %zu %zu %zu", &t.commands, &t.command_bytes,
                  &t.response_bytes) != 3) {
    return std::unexpected("bad traffic reply: " + (*r)[0]);
  }
  return t;
}

std::expected<std::vector<Bytes>, std::string> VirtualCard::commands() {
  auto r = command("log");
  if (!r) return std::unexpected(r.error());
  std::vector<Bytes> out;
  // Starts at 1 because element 0 is the "ok" line with the count.
  for (std::size_t i = 1; i < r->size(); ++i) {
    auto b = unhex((*r)[i]);
    if (!b) return std::unexpected("bad log line '" + (*r)[i] + "'");
    out.push_back(std::move(*b));
  }
  return out;
}

std::expected<void, std::string> VirtualCard::clear_log() {
  if (auto r = command("clear-log"); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> VirtualCard::load_script(const std::string& script) {
  const std::string path = dir_ + "/script";
  {
    // Overwrites the file made at start, so stop() needs no extra cleanup. The stream is closed
    // before the program is told to load the path.
    std::ofstream out(path, std::ios::trunc);
    out << script;
    if (!out) return std::unexpected("cannot write " + path);
  }
  if (auto r = command("load " + path); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> VirtualCard::load_dnie(const std::string& config) {
  const std::string path = dir_ + "/dnie";
  {
    std::ofstream out(path, std::ios::trunc);
    out << config;
    if (!out) return std::unexpected("cannot write " + path);
  }
  if (auto r = command("load-dnie " + path); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> VirtualCard::status() {
  auto r = command("status");
  if (!r) return std::unexpected(r.error());
  // Drops the leading "ok "; a bare "ok" gives an empty string.
  return (*r)[0].size() > 3 ? (*r)[0].substr(3) : std::string();
}

std::expected<void, std::string> VirtualCard::set_atr(const Bytes& atr) {
  if (auto r = command("atr " + hex(atr)); !r) return std::unexpected(r.error());
  // Changed only after the program accepted the ATR, because insert() waits for exactly this
  // value.
  options_.atr = atr;
  return {};
}

}  // namespace virtual_card
