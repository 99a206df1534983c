#pragma once
// Recorded card conversations as line-oriented text, a transport that plays one
// back in place of a card, and the recording side that captures one.
//
// Only sanitised traces are ever written out: plaintext commands (CLA 00) whose
// instruction is on a short allow-list. PIN verification, signatures and every
// secure-messaging exchange are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnie_core/secret.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::trace {

// First line of every trace text.
inline constexpr std::string_view kHeader = "# Tarnveil APDU trace v1";

// GET CHIP INFO, and the answer of the reference card (its 7-byte chip serial
// and 90 00). A trace that opens with exactly this exchange comes from that test
// card, so its plaintext device authentication may be stored as well.
inline constexpr std::array<std::uint8_t, 5> kGetChipInfo = {0x90, 0xB8, 0x00, 0x00, 0x07};
inline constexpr std::array<std::uint8_t, 9> kReferenceChipInfo = {
    0x52, 0x45, 0x46, 0x43, 0x41, 0x52, 0x44, 0x90, 0x00};

struct Exchange {
  Bytes command;   // as sent
  Bytes response;  // status word included
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
// "Exchange(<n> bytes -> <m> bytes)": the lengths only, never the bytes.
std::string debug_text(const Exchange& e);
std::ostream& operator<<(std::ostream& os, const Exchange& e);

class TraceError {
 public:
  enum class Kind : std::uint8_t { Parse, InvalidFlow, Unsanitized };

  static TraceError Parse(std::size_t line, std::string reason);
  static TraceError InvalidFlow();
  static TraceError Unsanitized(std::size_t exchange, std::string reason);

  Kind kind() const noexcept { return kind_; }
  // 1-based line of a Parse error; 0 otherwise.
  std::size_t line() const noexcept { return kind_ == Kind::Parse ? index_ : 0; }
  // 0-based exchange of an Unsanitized error; 0 otherwise.
  std::size_t exchange() const noexcept { return kind_ == Kind::Unsanitized ? index_ : 0; }
  // The variant's message ("empty APDU", ...); empty for InvalidFlow.
  const std::string& reason() const noexcept { return reason_; }
  // Display text: "line 3: empty APDU", "exchange 0: trace has no exchanges", ...
  std::string message() const;

  friend bool operator==(const TraceError&, const TraceError&) = default;

 private:
  TraceError(Kind kind, std::size_t index, std::string reason)
      : kind_(kind), index_(index), reason_(std::move(reason)) {}
  Kind kind_;
  std::size_t index_;
  std::string reason_;
};
std::string debug_text(const TraceError& e);
std::ostream& operator<<(std::ostream& os, const TraceError& e);

template <class T>
using TraceResult = std::expected<T, TraceError>;

struct Trace {
  std::string flow;  // which operation was recorded: a-z, 0-9 and '-'
  std::vector<Exchange> exchanges;

  // Reads a trace text. Sanitisation is not applied.
  static TraceResult<Trace> parse(std::string_view text);
  // The text form; fails with the error of check_sanitized.
  static TraceResult<std::string> to_text(const Trace& trace);
  static TraceResult<void> check_sanitized(const Trace& trace);

  friend bool operator==(const Trace&, const Trace&) = default;
};

// "0A B0 00 FF"; empty for no bytes.
std::string hex(ByteView bytes);
// Bytes of the text after a '>' or '<' marker; `line` is reported in errors.
TraceResult<Bytes> parse_hex(std::string_view text, std::size_t line);

// Plays a trace back as a card. A command that differs from the recording, or
// one sent after the recording is used up, is a fault of the code under test,
// not a card error: the message goes to stderr and the process aborts.
class ReplayTransport final : public transport::CardTransport {
 public:
  static ReplayTransport create(Trace trace);
  static TraceResult<ReplayTransport> from_text(std::string_view text);

  // The recorded response of the next exchange; never returns an error.
  Result<Bytes> transmit(ByteView command) override;
  // Aborts when exchanges are left.
  void assert_finished() const;

  const Trace& trace() const noexcept { return trace_; }
  std::size_t position() const noexcept { return position_; }

 private:
  explicit ReplayTransport(Trace trace) : trace_(std::move(trace)) {}
  Trace trace_;
  std::size_t position_ = 0;
};

// The exchanges of one session as they are captured. Everything is kept in
// wiped storage until it has passed sanitisation, since a session may carry a
// PIN or secure-messaging traffic. Locked, so that a transport's observer and
// the caller that takes the trace may sit on different threads.
class Recording {
 public:
  // Appends one answered exchange.
  void record(ByteView command, ByteView response);
  std::size_t size() const;
  // The sanitised trace of everything recorded so far under `flow`, or the
  // sanitisation error. The recording is wiped and emptied in both cases.
  TraceResult<Trace> take(std::string flow);
  TraceResult<std::string> take_text(std::string flow);
  void clear();

 private:
  struct Secret {
    SecretBytes command;
    SecretBytes response;
  };
  mutable std::mutex mutex_;
  std::vector<Secret> exchanges_;
};

// A transport wrapper that records every answered exchange of its inner
// transport. `Inner` is a transport held by value (the wrapper owns it) or a
// reference such as `CardTransport&`. Failed transmits are passed through and
// not recorded: a replay cannot reproduce them.
template <class Inner>
class Recorded final : public transport::CardTransport {
 public:
  Recorded(Inner inner, std::shared_ptr<Recording> recording)
      : inner_(std::forward<Inner>(inner)), recording_(std::move(recording)) {}

  Result<Bytes> transmit(ByteView command) override {
    auto response = inner_.transmit(command);
    if (response) recording_->record(command, *response);
    return response;
  }

  Inner& inner() noexcept { return inner_; }
  const std::shared_ptr<Recording>& recording() const noexcept { return recording_; }

 private:
  Inner inner_;
  std::shared_ptr<Recording> recording_;
};

}  // namespace dnie_core::trace
