#pragma once
// The card library's only door to PC/SC: a connection owned by a worker thread,
// an observing wrapper for the secure-channel opener, and the PC/SC card back end.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dnie_core/card.hpp"
#include "dnie_core/dnie.hpp"
#include "dnie_core/pin.hpp"
#include "dnie_core/remembered_pin.hpp"
#include "dnie_core/session.hpp"
#include "dnie_core/trace.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::terminal {
class RandomSource;
}  // namespace dnie_core::terminal

namespace dnie_core::pcsc_card {

namespace detail {
struct Environment;  // the PC/SC API and the pauses, replaceable in tests
struct PcscCardAccess;
}  // namespace detail

// PC/SC status codes (pcsc-lite's LONG results, as unsigned 32-bit values).
using StatusCode = std::uint32_t;
namespace code {
inline constexpr StatusCode kSuccess = 0x00000000;
inline constexpr StatusCode kInvalidHandle = 0x80100003;
inline constexpr StatusCode kUnknownReader = 0x80100009;
inline constexpr StatusCode kSharingViolation = 0x8010000B;
inline constexpr StatusCode kNoSmartcard = 0x8010000C;
inline constexpr StatusCode kProtoMismatch = 0x8010000F;
inline constexpr StatusCode kReaderUnavailable = 0x80100017;
inline constexpr StatusCode kNoService = 0x8010001D;
inline constexpr StatusCode kServiceStopped = 0x8010001E;
inline constexpr StatusCode kNoReadersAvailable = 0x8010002E;
inline constexpr StatusCode kUnsupportedCard = 0x80100065;
inline constexpr StatusCode kUnresponsiveCard = 0x80100066;
inline constexpr StatusCode kUnpoweredCard = 0x80100067;
inline constexpr StatusCode kResetCard = 0x80100068;
inline constexpr StatusCode kRemovedCard = 0x80100069;
}  // namespace code

// Failures worth another try after a pause: unresponsive, unpowered, reset, sharing violation.
bool is_transient(StatusCode c) noexcept;
// SCardConnect failing after its retries.
Error connect_error(StatusCode c) noexcept;
// A failed Begin or Transmit.
Error transaction_error(StatusCode c) noexcept;
// A warm reset failing after its retries.
Error reset_error(StatusCode c) noexcept;

// Why a transport could not be opened: NoReader, NoCard, UnsupportedCard or ChannelLost,
// with the PC/SC code when one caused it.
struct ConnectFailure {
  Error error;
  std::optional<StatusCode> code;
  friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};
std::string debug_text(const ConnectFailure& f);
std::ostream& operator<<(std::ostream& os, const ConnectFailure& f);

// One request to the worker; each gets exactly one Reply.
struct Request {
  struct Transmit {
    Bytes command;
  };
  struct Reset {};
  struct Begin {};
  struct End {};
  std::variant<Transmit, Reset, Begin, End> value;
};
// The response bytes (empty for Reset, Begin and End) or the PC/SC status code.
using Reply = std::expected<Bytes, StatusCode>;

// One PC/SC connection to one reader. The card handle lives on a worker thread
// ("dnie-pcsc"); every call here sends it one request and waits for the reply.
// Dropping the transport ends any transaction, resets the card when a transaction
// can be begun, disconnects, and returns only after the worker has finished.
class PcscTransport final : public transport::CardTransport {
 public:
  // Connected to the card in `reader` (the reader name's raw bytes), neither reset
  // nor in a transaction.
  static std::expected<PcscTransport, ConnectFailure> open(ByteView reader);
  static std::expected<PcscTransport, ConnectFailure> open(std::string_view reader);
  // open, then a warm reset.
  static std::expected<PcscTransport, ConnectFailure> connect(ByteView reader);
  static std::expected<PcscTransport, ConnectFailure> connect(std::string_view reader);
  // open, Begin, then a warm reset inside that transaction.
  static std::expected<PcscTransport, ConnectFailure> connect_in_transaction(ByteView reader);
  static std::expected<PcscTransport, ConnectFailure> connect_in_transaction(
      std::string_view reader);

  // The same over a given PC/SC environment (tests use a fake).
  static std::expected<PcscTransport, ConnectFailure> open(
      std::shared_ptr<const detail::Environment> env, ByteView reader);
  static std::expected<PcscTransport, ConnectFailure> connect(
      std::shared_ptr<const detail::Environment> env, ByteView reader);
  static std::expected<PcscTransport, ConnectFailure> connect_in_transaction(
      std::shared_ptr<const detail::Environment> env, ByteView reader);

  PcscTransport(PcscTransport&&) noexcept;
  PcscTransport& operator=(PcscTransport&&) noexcept;
  ~PcscTransport() override;

  // Sends one request and waits, without a time-out, for its reply.
  Reply call(Request request);
  // Begin unless already in a transaction.
  Result<void> begin_transaction();
  // End (reply ignored) when in a transaction.
  void end_transaction();
  // A warm reset, retried while the failure is transient (6 calls, 250 ms apart).
  std::expected<void, ConnectFailure> reset_with_retries();
  Result<Bytes> transmit(ByteView command) override;

  // A Begin succeeded and no End was sent since.
  bool in_transaction() const noexcept;

 private:
  struct Impl;
  explicit PcscTransport(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// What the observing wrapper saw of the last exchange.
struct Exchange {
  // SW1 SW2 of the last successful response of two bytes or more.
  std::optional<std::array<std::uint8_t, 2>> last_sw;
};

// A value behind a mutex, shared between a transport wrapper and the card that made it.
template <class T>
class Locked {
 public:
  // Runs f on the value while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

using SharedExchange = std::shared_ptr<Locked<Exchange>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Records the last status word and whether an EXTERNAL AUTHENTICATE went out, so that
// a failed channel opening can tell why it failed. With a recording set, every answered
// exchange also goes into it, exactly as it crossed PC/SC (below any secure messaging).
template <class Inner>
class Watched final : public transport::CardTransport {
 public:
  Watched(Inner inner, SharedExchange exchange, SharedFlag external_authenticate_sent,
          std::shared_ptr<trace::Recording> recording = nullptr)
      : inner_(std::move(inner)),
        exchange_(std::move(exchange)),
        external_authenticate_sent_(std::move(external_authenticate_sent)),
        recording_(std::move(recording)) {}

  Result<Bytes> transmit(ByteView command) override {
    // Plain (00) or secure-messaging (0C) EXTERNAL AUTHENTICATE. Never lowered here.
    if (command.size() >= 2 && command[1] == 0x82 && (command[0] == 0x00 || command[0] == 0x0C)) {
      external_authenticate_sent_->store(true);
    }
    Result<Bytes> result = inner_.transmit(command);
    exchange_->with([&](Exchange& e) {
      if (result && result->size() >= 2) {
        e.last_sw = std::array<std::uint8_t, 2>{(*result)[result->size() - 2], result->back()};
      } else {
        e.last_sw.reset();
      }
    });
    // Failed transmits are left out: a replay cannot reproduce them.
    if (result && recording_) recording_->record(command, *result);
    return result;
  }

  // Null stops recording.
  void record_into(std::shared_ptr<trace::Recording> recording) noexcept {
    recording_ = std::move(recording);
  }
  const std::shared_ptr<trace::Recording>& recording() const noexcept { return recording_; }

  Inner& inner() noexcept { return inner_; }
  const Inner& inner() const noexcept { return inner_; }
  const SharedExchange& exchange() const noexcept { return exchange_; }
  const SharedFlag& external_authenticate_sent() const noexcept {
    return external_authenticate_sent_;
  }

 private:
  Inner inner_;
  SharedExchange exchange_;
  SharedFlag external_authenticate_sent_;
  std::shared_ptr<trace::Recording> recording_;
};

// A reader as listed by PC/SC: its raw name, for connecting, and its snapshot, whose
// name is the display form (invalid UTF-8 replaced).
struct ReaderEntry {
  Bytes raw_name;
  card::ReaderSnapshot snapshot;
  friend bool operator==(const ReaderEntry&, const ReaderEntry&) = default;
};

// The PC/SC card back end. Making one performs no PC/SC call. It keeps at most one
// secure-messaging session (session.hpp has the rules); every card operation runs inside
// one PC/SC transaction, and dropping the card resets it.
class PcscCard final : public dnie::Dnie, public session::ChannelOpener {
 public:
  static PcscCard create();
  static PcscCard create(std::shared_ptr<const detail::Environment> env);
  // Replaces the monotonic clock that ages a remembered PIN.
  static PcscCard with_clock(PcscCard card, remembered_pin::MonotonicClock clock);
  // Replaces the operating system's random bytes of device authentication, so that a
  // recorded channel opening can be replayed byte for byte.
  static PcscCard with_random(PcscCard card, std::shared_ptr<terminal::RandomSource> random);

  PcscCard(PcscCard&&) noexcept;
  PcscCard& operator=(PcscCard&&) noexcept;
  ~PcscCard() override;

  // One zero-time-out status query of every reader; never connects to a card.
  // No PC/SC service, or no reader, is an empty list.
  static Result<std::vector<card::ReaderSnapshot>> snapshots();
  static Result<std::vector<card::ReaderSnapshot>> snapshots(const detail::Environment& env);
  // The same query, keeping each reader's raw name.
  static Result<std::vector<ReaderEntry>> reader_entries(const detail::Environment& env);

  // Dnie.
  Result<std::vector<types::ReaderInfo>> readers() override;
  Result<types::CardStatus> status() override;
  Result<types::Certificate> certificate(types::KeyKind kind) override;
  Result<std::uint8_t> pin_attempts() override;
  Result<void> verify_pin(const types::Pin& pin) override;
  Result<Bytes> sign(types::KeyKind kind, const types::DigestInfo& digest_info) override;
  Result<void> verify_pin_and_remember(types::Pin pin, std::uint64_t owner) override;
  Result<Bytes> sign_with_remembered_pin(const types::DigestInfo& digest_info,
                                         std::uint64_t owner) override;
  void forget_pin(std::uint64_t owner) noexcept override;

  // The PIN state through VERIFY without data, in its own transaction.
  Result<pin::PinStatus> pin_status();
  // Drops the session, which resets the card.
  void close_session() noexcept;

  // From now on every exchange of this card's PC/SC connections, the live one included, is
  // recorded raw into `recording`; null stops. Only a channel opening on the reference card
  // survives sanitisation: secure messaging and PINs are refused when the trace is taken.
  void record_into(std::shared_ptr<trace::Recording> recording);

  // Raw name of the first reader holding a DNIe; NoReader, NoCard or UnsupportedCard
  // as the card status says otherwise.
  Result<Bytes> dnie_reader();

  // A failed channel opening or switch: UnsupportedCard or ChannelLost after an
  // EXTERNAL AUTHENTICATE went out marks the card as refusing channels, for good.
  void note_channel_failure(const Error& error, bool external_authenticate_sent) noexcept;
  // Once channels are refused: drops any session and gives UnsupportedCard.
  Result<void> check_channel_allowed();

  bool channel_refused() const noexcept { return state_.channel_refused; }
  bool session_open() const noexcept { return state_.session.has_value(); }
  std::uint32_t connections() const noexcept { return state_.connections; }
  std::uint32_t channels() const noexcept { return state_.channels; }
  const std::shared_ptr<const detail::Environment>& environment() const noexcept { return env_; }

  // ChannelOpener: how the session rules reach this card.
  session::CardState& state() noexcept override { return state_; }
  Result<void> begin() override;
  void end() noexcept override;
  Result<std::unique_ptr<session::Channel>> connect(session::ChannelKind kind) override;
  Result<std::unique_ptr<session::Channel>> switch_channel(std::unique_ptr<session::Channel> channel,
                                                           session::ChannelKind kind) override;

 private:
  explicit PcscCard(std::shared_ptr<const detail::Environment> env) noexcept;
  friend struct detail::PcscCardAccess;

  terminal::RandomSource& random() noexcept;

  std::shared_ptr<const detail::Environment> env_;
  session::CardState state_;
  remembered_pin::MonotonicClock clock_;
  std::shared_ptr<terminal::RandomSource> random_;  // null: the operating system's
  std::shared_ptr<trace::Recording> recording_;
};
// "PcscCard { channel_refused: false, session_open: false, connections: 0, channels: 0 }"
std::string debug_text(const PcscCard& card);
std::ostream& operator<<(std::ostream& os, const PcscCard& card);

}  // namespace dnie_core::pcsc_card
