#pragma once
// The card's secure-messaging session and the DNIe's PIN rules: the PIN is verified on a
// channel opened with the PIN terminal keys, signatures are computed on one opened with the
// USER keys, one verification pays for exactly one signature, and a PIN remembered for an
// owner lets the authentication key sign again for 300 seconds, re-verifying each time.
//
// Written against ChannelOpener, so that the rules run the same over PC/SC and over a fake.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dnie_core/pin.hpp"
#include "dnie_core/remembered_pin.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::session {

// Which terminal key set authenticated a channel.
enum class ChannelKind : std::uint8_t { User = 0, Pin = 1 };
std::string debug_text(ChannelKind k);
std::ostream& operator<<(std::ostream& os, ChannelKind k);

// A secure channel together with the PC/SC transaction state of the transport under it.
class Channel : public transport::CardTransport {
 public:
  // Session keys present; a lost channel fails every exchange with ChannelLost.
  virtual bool is_open() const noexcept = 0;
  virtual bool in_transaction() const noexcept = 0;
  // Begin unless already in a transaction.
  virtual Result<void> begin_transaction() = 0;
  // End (result ignored) when in a transaction.
  virtual void end_transaction() noexcept = 0;
};

struct Session {
  std::unique_ptr<Channel> channel;
  ChannelKind kind = ChannelKind::User;
  // The card's connection count right after the connection under this channel was made.
  std::uint32_t generation = 0;
  // A verification succeeded and no signature has used it yet.
  bool verified = false;
  std::optional<remembered_pin::RememberedPin> remembered;

  bool live() const noexcept { return channel && channel->is_open(); }
};

// What a card keeps between operations. Dropping the session ends its channel (the
// transport resets the card) and wipes the remembered PIN.
struct CardState {
  std::optional<Session> session;
  std::uint32_t connections = 0;  // successful transport connections
  std::uint32_t channels = 0;     // channel establishments started, retries and switches included
  bool channel_refused = false;   // set for good once the card refused a channel
};

// How the session rules reach a card.
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  virtual CardState& state() noexcept = 0;
  // Begin on the session's transport when one exists and is not in a transaction.
  virtual Result<void> begin() = 0;
  // End on the session's transport when one exists and is in a transaction.
  virtual void end() noexcept = 0;
  // Drops the session, makes a new connection (in a transaction, card reset) and opens a
  // channel of `kind` on it.
  virtual Result<std::unique_ptr<Channel>> connect(ChannelKind kind) = 0;
  // Authenticates an open channel again with the other key set; on failure the channel and
  // its transport are gone.
  virtual Result<std::unique_ptr<Channel>> switch_channel(std::unique_ptr<Channel> channel,
                                                          ChannelKind kind) = 0;
};

// Drops the session, if any.
void drop_session(ChannelOpener& card) noexcept;

// Runs `step` inside one PC/SC transaction of the transport it uses: Begin first when a
// session exists (a failed Begin drops it, and the step connects afresh), End afterwards
// when a session is left in a transaction. Returns the step's result.
template <class Step>
auto in_transaction(ChannelOpener& card, Step&& step) -> decltype(std::forward<Step>(step)()) {
  CardState& s = card.state();
  if (s.session && s.session->channel && !s.session->channel->in_transaction()) {
    if (!card.begin()) drop_session(card);
  }
  auto result = std::forward<Step>(step)();
  if (s.session && s.session->channel && s.session->channel->in_transaction()) card.end();
  return result;
}

// The live session whose channel has `kind`: kept, switched or newly connected.
Result<Session*> session(ChannelOpener& card, ChannelKind kind);
// A new session on a new connection.
Result<Session*> connect_session(ChannelOpener& card, ChannelKind kind);

// The PIN state through VERIFY without data, retried once on a fresh connection when a
// live PIN session turns out to be lost.
Result<pin::PinStatus> pin_status(ChannelOpener& card);

// Verifies `pin` unless the card already reports it verified. With `check_generation`,
// a reconnection since `generation` voids the attempt (PinNotVerified). True when the PIN
// went to the card. Every error drops the session.
Result<bool> verify_on(ChannelOpener& card, const types::Pin& pin, bool check_generation,
                       std::uint32_t generation);

// One signature for one verification, on the USER channel.
Result<Bytes> sign_gated(ChannelOpener& card, types::KeyKind kind,
                         const types::DigestInfo& digest);

// Reads a certificate over a transport; certificates::read_certificate on a real card.
using CertificateReader =
    std::function<Result<types::Certificate>(transport::CardTransport&, types::KeyKind)>;

// The certificate step: read on the USER channel, once more on a fresh connection when a
// live session turns out to be lost.
Result<types::Certificate> certificate(ChannelOpener& card, types::KeyKind kind,
                                       const CertificateReader& read);

// Puts a remembered PIN back into the session, wiping the one it replaces; without a
// session the given PIN is wiped.
void restore(ChannelOpener& card, std::optional<remembered_pin::RememberedPin> remembered) noexcept;
// Wipes the remembered PIN when it belongs to `owner`.
void forget(ChannelOpener& card, std::uint64_t owner) noexcept;

// The card operations that need a channel, each in its own transaction.
Result<types::Certificate> read_certificate(ChannelOpener& card, types::KeyKind kind,
                                            const CertificateReader& read);
Result<std::uint8_t> pin_attempts(ChannelOpener& card);
Result<void> verify_pin(ChannelOpener& card, const types::Pin& pin);
Result<Bytes> sign(ChannelOpener& card, types::KeyKind kind, const types::DigestInfo& digest);
// `now` is taken by the caller when the call starts, before its transaction.
Result<void> verify_pin_and_remember(ChannelOpener& card, types::Pin pin, std::uint64_t owner,
                                     remembered_pin::Instant now);
Result<Bytes> sign_with_remembered_pin(ChannelOpener& card, const types::DigestInfo& digest,
                                       std::uint64_t owner, remembered_pin::Instant now);

}  // namespace dnie_core::session
