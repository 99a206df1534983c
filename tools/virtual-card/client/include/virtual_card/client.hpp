#pragma once
// Drives the virtual-card program from tests: starts it as a child process, talks to
// its control socket, and waits on PC/SC until the reader shows what is expected.
// Talks to pcsc-lite directly, not through the card library under test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace virtual_card {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kReader = "Virtual PCD 00 00";

// The ATR of the Spanish DNIe.
Bytes dnie_atr();

// Exclusive use of the one virtual reader, across processes (a lock file in /tmp), so
// that test runs of several checkouts on one machine do not share it.
class ReaderLock {
 public:
  static std::expected<ReaderLock, std::string> acquire(std::chrono::milliseconds timeout);
  ReaderLock(ReaderLock&& other) noexcept;
  ReaderLock& operator=(ReaderLock&& other) noexcept;
  ~ReaderLock();

 private:
  explicit ReaderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until PC/SC shows `reader` holding a card with `atr`, or empty when `atr` is
// nothing. Blocks in SCardGetStatusChange; fails with a message after `timeout`.
std::expected<void, std::string> wait_for_reader(const std::string& reader,
                                                 const std::optional<Bytes>& atr,
                                                 std::chrono::milliseconds timeout);

struct Options {
  Bytes atr = dnie_atr();
  std::string script;     // scripted-responder rules (see scripted_responder.hpp)
  std::string dnie;       // else: a virtual DNIe of this configuration (src/dnie_config.hpp)
  std::string holder;     // with dnie: the holder directory (src/user_profile.hpp)
  bool inserted = true;   // else it starts out of the reader
  std::string reader = kReader;
  std::chrono::milliseconds timeout{20000};
};

class VirtualCard {
 public:
  // Takes the reader lock, waits for the reader to be empty, starts the program and,
  // when inserted, waits until the reader shows the card.
  static std::expected<VirtualCard, std::string> start(Options options);
  VirtualCard(VirtualCard&& other) noexcept;
  VirtualCard& operator=(VirtualCard&&) = delete;
  // Ends the program and waits until the reader is empty again.
  ~VirtualCard();

  // Takes the card out and waits until the reader is empty.
  std::expected<void, std::string> remove();
  // Puts it back and waits until the reader shows its ATR.
  std::expected<void, std::string> insert();
  std::expected<unsigned, std::string> resets();
  struct Traffic {
    std::size_t commands = 0, command_bytes = 0, response_bytes = 0;
  };
  // APDUs exchanged since the program started.
  std::expected<Traffic, std::string> traffic();
  // Every command APDU the card received, oldest first.
  std::expected<std::vector<Bytes>, std::string> commands();
  std::expected<void, std::string> clear_log();
  std::expected<void, std::string> load_script(const std::string& script);
  // Replaces the responder by a virtual DNIe of this configuration.
  std::expected<void, std::string> load_dnie(const std::string& config);
  // The responder's status line (for the DNIe: "sm=1 ifd=<hex> authentications=<n>").
  std::expected<std::string, std::string> status();
  // Seen by the reader at the next insertion or reset.
  std::expected<void, std::string> set_atr(const Bytes& atr);
  // One raw control command; the reply lines.
  std::expected<std::vector<std::string>, std::string> command(const std::string& line);

 private:
  VirtualCard() = default;
  std::expected<void, std::string> connect_control();
  void stop() noexcept;

  std::optional<ReaderLock> lock_;
  Options options_;
  std::string dir_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;
};

// VirtualCard::start, or its error on standard error and abort: for suites and benchmarks that
// have nothing to check without the card.
VirtualCard start_or_fail(Options options);

}  // namespace virtual_card
