#pragma once
// The PC/SC connection under the card back end: a card handle owned by a worker thread, the
// status codes it answers with, and the observing wrapper for the secure-channel opener.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dnie_core/card.hpp"
#include "dnie_core/exchange_watch.hpp"
#include "dnie_core/pcsc_card.hpp"
#include "dnie_core/trace.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::pcsc_card {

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

// The watched exchange and flag live beside the transport interface; the card's own names.
using transport::Exchange;
using transport::Locked;
using transport::SharedExchange;
using transport::SharedFlag;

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

}  // namespace dnie_core::pcsc_card
