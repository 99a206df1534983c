// The PC/SC card's sessions: its channels are secure channels over an observed PC/SC
// transport, and its card operations are the session rules, each in one transaction.

#include <atomic>
#include <memory>

#include "dnie_core/certificate_files.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/terminal.hpp"
#include "pcsc_api.hpp"

namespace dnie_core::pcsc_card {

namespace {

using session::ChannelKind;
using secure_channel::SecureChannel;
using Observed = Watched<PcscTransport>;
using transport::Exchange;
using transport::Locked;
using transport::SharedExchange;
using transport::SharedFlag;

// Pin maps to 1 and any other kind to 0, the number by which connect and switch_channel look up
// the terminal table.
std::uint8_t table_kind(ChannelKind kind) { return kind == ChannelKind::Pin ? 1 : 0; }

// A secure channel over the observed PC/SC transport, with the hooks the card reads after
// a failed opening or switch.
class PcscChannel final : public session::Channel {
 public:
  // The exchange and flag are shared with the observed transport and the channel opening in
  // connect. They are kept here so that a later switch can clear and read the same two objects.
  PcscChannel(SecureChannel channel, SharedExchange exchange, SharedFlag flag)
      : channel_(std::move(channel)), exchange_(std::move(exchange)), flag_(std::move(flag)) {}

  Result<Bytes> transmit(ByteView command) override { return channel_.transmit(command); }
  bool is_open() const noexcept override { return channel_.is_open(); }
  // Also false when no PC/SC transport can be reached, so PcscCard::end then leaves the channel
  // alone.
  bool in_transaction() const noexcept override {
    const PcscTransport* t = pcsc();
    return t && t->in_transaction();
  }
  Result<void> begin_transaction() override {
    PcscTransport* t = pcsc();
    if (!t) return std::unexpected(Error::ChannelLost);
    return t->begin_transaction();
  }
  void end_transaction() noexcept override {
    if (PcscTransport* t = pcsc()) t->end_transaction();
  }

  // Moving the channel out strips this object of its keys and transport, so all that may follow is
  // its destruction.
  SecureChannel take() && { return std::move(channel_); }
  // Null when the transport is gone or is of another type; callers must check.
  Observed* observed() noexcept { return dynamic_cast<Observed*>(channel_.transport()); }
  const SharedExchange& exchange() const noexcept { return exchange_; }
  const SharedFlag& flag() const noexcept { return flag_; }

 private:
  // Looks the transport up on each call rather than keeping a pointer, since take can move it
  // away. The const_cast only serves to reach the accessor; nothing is changed here.
  PcscTransport* pcsc() const noexcept {
    auto* observed = dynamic_cast<Observed*>(const_cast<SecureChannel&>(channel_).transport());
    return observed ? &observed->inner() : nullptr;
  }
  SecureChannel channel_;
  SharedExchange exchange_;
  SharedFlag flag_;
};

// Null both without a session and with a session whose channel is empty.
session::Channel* current_channel(session::CardState& st) {
  return st.session && st.session->channel ? st.session->channel.get() : nullptr;
}

}  // namespace

// Success does not prove that a transaction is open: without a channel there is nothing to begin.
// A channel fresh from connect already holds its transaction, so this is then a no-op.
Result<void> PcscCard::begin() {
  session::Channel* ch = current_channel(state_);
  if (!ch || ch->in_transaction()) return {};
  return ch->begin_transaction();
}

void PcscCard::end() noexcept {
  session::Channel* ch = current_channel(state_);
  if (ch && ch->in_transaction()) ch->end_transaction();
}

// A kind of PIN or otherwise selects only the terminal table; the reader, transport and hooks are
// set up alike. The returned channel still holds the transaction in which the card was connected
// and reset.
Result<std::unique_ptr<session::Channel>> PcscCard::connect(ChannelKind kind) {
  state_.session.reset();  // its transport resets the card on the way out
  auto reader = dnie_reader();
  if (!reader) return std::unexpected(reader.error());
  auto transport = PcscTransport::connect_in_transaction(env_, *reader);
  if (!transport) return std::unexpected(transport.error().error);
  ++state_.connections;
  ++state_.channels;

  // One exchange and one flag go to the observer, the opening and the finished channel, so all
  // three see the same state.
  auto exchange = std::make_shared<Locked<Exchange>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto observed = std::make_unique<Observed>(std::move(*transport), exchange, flag, recording_);
  const auto table = terminal::table_for_kind(table_kind(kind));
  std::uint32_t retries = 0;
  auto channel =
      SecureChannel::open_observed(std::move(observed), *table, exchange, flag, retries, random());
  // Added before the result is checked, so failed openings count too. An opening that needed two
  // retries adds 3 to channels in all, but 1 to connections.
  state_.channels += retries;
  if (!channel) {
    note_channel_failure(channel.error(), flag->load());
    return std::unexpected(channel.error());
  }
  return std::make_unique<PcscChannel>(std::move(*channel), std::move(exchange), std::move(flag));
}

// Takes ownership of the channel: when the switch fails the old one is not handed back. The card
// connection is reused, so connections stays as it is.
Result<std::unique_ptr<session::Channel>> PcscCard::switch_channel(
    std::unique_ptr<session::Channel> channel, ChannelKind kind) {
  ++state_.channels;
  auto* ours = dynamic_cast<PcscChannel*>(channel.get());
  if (!ours) return std::unexpected(Error::ChannelLost);  // not a channel this card made
  // Copied out first, because channel.reset() below destroys the object that ours points to.
  SharedExchange exchange = ours->exchange();
  SharedFlag flag = ours->flag();
  // Flag and last status word are cleared so that a failure noted below reflects this switch and
  // not an earlier exchange.
  flag->store(false);
  exchange->with([](Exchange& e) { e.last_sw.reset(); });

  // The secure channel must be moved out before the reset, or its transport would be destroyed
  // along with the wrapper.
  SecureChannel old = std::move(*ours).take();
  channel.reset();
  const auto table = terminal::table_for_kind(table_kind(kind));
  auto switched = SecureChannel::switch_(std::move(old), *table, random());
  if (!switched) {
    note_channel_failure(switched.error(), flag->load());
    return std::unexpected(switched.error());
  }
  return std::make_unique<PcscChannel>(std::move(*switched), std::move(exchange), std::move(flag));
}

Result<types::Certificate> PcscCard::certificate(types::KeyKind kind) {
  return session::read_certificate(*this, kind, [](transport::CardTransport& t, types::KeyKind k) {
    return certificates::read_certificate(t, k);
  });
}

Result<std::uint8_t> PcscCard::pin_attempts() { return session::pin_attempts(*this); }

Result<void> PcscCard::verify_pin(const types::Pin& pin) { return session::verify_pin(*this, pin); }

Result<Bytes> PcscCard::sign(types::KeyKind kind, const types::DigestInfo& digest_info) {
  return session::sign(*this, kind, digest_info);
}

// The clock is read before the session rule runs, so the time passed on is that of the call and
// not of the card's answer.
Result<void> PcscCard::verify_pin_and_remember(types::Pin pin, std::uint64_t owner) {
  const remembered_pin::Instant now = clock_();
  return session::verify_pin_and_remember(*this, std::move(pin), owner, now);
}

Result<Bytes> PcscCard::sign_with_remembered_pin(const types::DigestInfo& digest_info,
                                                 std::uint64_t owner) {
  const remembered_pin::Instant now = clock_();
  return session::sign_with_remembered_pin(*this, digest_info, owner, now);
}

void PcscCard::forget_pin(std::uint64_t owner) noexcept { session::forget(*this, owner); }

// Opens the transaction here, around the status query; the neighbouring operations hand the card
// straight to their session rule.
Result<pin::PinStatus> PcscCard::pin_status() {
  return session::in_transaction(*this, [&] { return session::pin_status(*this); });
}

// Destroying the channel also destroys its transport, which joins the worker thread, so this
// returns only after the card has been shut down.
void PcscCard::close_session() noexcept { state_.session.reset(); }

// The recording is kept for later connections and also given to the observer of a live channel, so
// it takes effect without reconnecting.
void PcscCard::record_into(std::shared_ptr<trace::Recording> recording) {
  recording_ = std::move(recording);
  if (auto* ours = dynamic_cast<PcscChannel*>(current_channel(state_))) {
    if (Observed* observed = ours->observed()) observed->record_into(recording_);
  }
}

// Falls back to the operating system's source when none was set.
terminal::RandomSource& PcscCard::random() noexcept {
  return random_ ? *random_ : terminal::os_random();
}

}  // namespace dnie_core::pcsc_card
