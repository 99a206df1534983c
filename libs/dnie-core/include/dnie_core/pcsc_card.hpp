#pragma once
// The card library's only door to PC/SC: the PC/SC card back end. Its connection, owned by a
// worker thread, and the wrapper that watches it are the library's own (pcsc_transport.hpp).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "dnie_core/card.hpp"
#include "dnie_core/dnie.hpp"
#include "dnie_core/pin.hpp"
#include "dnie_core/remembered_pin.hpp"
#include "dnie_core/session.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::terminal {
class RandomSource;
}  // namespace dnie_core::terminal

namespace dnie_core::trace {
class Recording;
}  // namespace dnie_core::trace

namespace dnie_core::pcsc_card {

namespace detail {
struct Environment;  // the PC/SC API and the pauses, replaceable in tests
struct PcscCardAccess;
}  // namespace detail

// A reader as listed by PC/SC, with its raw name (pcsc_transport.hpp).
struct ReaderEntry;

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
