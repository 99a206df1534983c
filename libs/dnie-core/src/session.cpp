/*
 * Runs PIN checks, certificate reads and signatures over the one card session stored in the
 * ChannelOpener's state. An operation asks for the channel kind it needs, and the stored session
 * is reused, switched or replaced by a new connection. A PIN accepted on the Pin channel marks the
 * session verified; that mark has to survive the switch to the User channel, where a signature
 * uses it up. Dropping the session, the usual end of a failed exchange, also loses the mark and
 * the remembered PIN. The functions at the end run these steps inside in_transaction.
 */
#include "dnie_core/session.hpp"

#include <algorithm>
#include <ostream>

#include "dnie_core/secret.hpp"
#include "dnie_core/signing.hpp"

namespace dnie_core::session {

using remembered_pin::Instant;
using remembered_pin::RememberedPin;
using types::KeyKind;

std::string debug_text(ChannelKind k) { return k == ChannelKind::Pin ? "Pin" : "User"; }
std::ostream& operator<<(std::ostream& os, ChannelKind k) { return os << debug_text(k); }

// Destroys the Session, so a pointer or reference to it obtained earlier dangles after this call.
void drop_session(ChannelOpener& card) noexcept { card.state().session.reset(); }

namespace {

Session* current(ChannelOpener& card) {
  auto& s = card.state().session;
  return s ? &*s : nullptr;
}

// Never connects, so callers can learn what exists before session() changes it.
Session* live(ChannelOpener& card) {
  Session* s = current(card);
  return s && s->live() ? s : nullptr;
}

// A null pointer is the success value here: it means "not refused" and is not a session.
Result<Session*> refuse_if_refused(ChannelOpener& card) {
  if (!card.state().channel_refused) return nullptr;
  drop_session(card);
  return std::unexpected(Error::UnsupportedCard);
}

// VERIFY without data on the session's channel, and what the answer means.
Result<pin::PinStatus> ask_pin_status(Session& sess) {
  // Without PIN bytes the card only reports its state, and no try is spent.
  static constexpr std::uint8_t kVerifyEmpty[] = {0x00, 0x20, 0x00, 0x00};
  Result<Bytes> reply = sess.channel->transmit(kVerifyEmpty);
  if (!reply) return std::unexpected(reply.error());
  // The answer must be exactly the two status bytes. Fewer counts as a lost channel, which
  // pin_status may retry; more counts as an unsupported card.
  if (reply->size() < 2) return std::unexpected(Error::ChannelLost);
  if (reply->size() > 2) return std::unexpected(Error::UnsupportedCard);
  const std::uint8_t sw1 = (*reply)[0], sw2 = (*reply)[1];
  // 63 Cx carries the tries left in its low nibble: 63 C2 gives 2. 63 C0 is still a successful
  // query, with 0 left; verify_steps turns it into PinBlocked.
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
    const std::uint8_t x = sw2 & 0x0F;
    if (x > 3) return std::unexpected(Error::UnsupportedCard);
    sess.verified = false;
    return pin::PinStatus::remaining_attempts(x);
  }
  if (sw1 == 0x90 && sw2 == 0x00) {
    sess.verified = true;
    return pin::PinStatus::verified();
  }
  return std::unexpected(Error::UnsupportedCard);
}

// Reads the status words as the outcome of a PIN that was sent: 63 C2 becomes WrongPin(2), while
// 63 C0 and 69 83 both become PinBlocked. Updating the verified flag is left to the caller.
Result<void> interpret_verify(const Bytes& reply) {
  if (reply.size() < 2) return std::unexpected(Error::ChannelLost);
  if (reply.size() > 2) return std::unexpected(Error::UnsupportedCard);
  const std::uint8_t sw1 = reply[0], sw2 = reply[1];
  if (sw1 == 0x90 && sw2 == 0x00) return {};
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
    const std::uint8_t x = sw2 & 0x0F;
    if (x == 0) return std::unexpected(Error::PinBlocked);
    if (x <= 3) return std::unexpected(Error::WrongPin(x));
    return std::unexpected(Error::UnsupportedCard);
  }
  if (sw1 == 0x69 && sw2 == 0x83) return std::unexpected(Error::PinBlocked);
  return std::unexpected(Error::UnsupportedCard);
}

// verify_on without its final rule that every error drops the session.
Result<bool> verify_steps(ChannelOpener& card, const types::Pin& pin, bool check_generation,
                          std::uint32_t generation) {
  // Asking first settles two cases without sending the PIN: a card that is already verified gives
  // false, and one with no tries left gives PinBlocked.
  auto status = pin_status(card);
  if (!status) return std::unexpected(status.error());
  const std::uint32_t connections = card.state().connections;
  // pin_status may have reconnected. A caller with a stored PIN passes the generation it belonged
  // to, and the PIN is not sent if the connection count differs.
  if (check_generation && connections != generation) {
    return std::unexpected(Error::PinNotVerified);
  }
  if (status->kind == pin::PinStatus::Kind::Verified) return false;
  if (status->remaining == 0) return std::unexpected(Error::PinBlocked);

  auto s = session(card, ChannelKind::Pin);
  if (!s) return std::unexpected(s.error());
  Session& sess = **s;
  // session() can itself replace the session, so the one it returns must belong to the connection
  // whose status was just read.
  if (sess.generation != connections) return std::unexpected(Error::ChannelLost);

  // Cleared before sending, so a failed exchange cannot leave an older success standing.
  sess.verified = false;
  const ByteView digits = pin.bytes();
  // Four header bytes, the length, then the PIN: 8 PIN bytes give a 13-byte command with
  // command[4] = 8.
  SecretBytes command(5 + digits.size());
  command[1] = 0x20;
  command[4] = static_cast<std::uint8_t>(digits.size());
  std::copy(digits.begin(), digits.end(), command.begin() + 5);
  Result<Bytes> reply = sess.channel->transmit(command);
  // Wiped before the reply is looked at, so the error returns below are covered too.
  wipe(std::span<std::uint8_t>(command));
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = interpret_verify(*reply); !ok) return std::unexpected(ok.error());
  sess.verified = true;
  return true;
}

// Keeps a remembered PIN taken out of the session only while it is young enough.
void restore_if_young(ChannelOpener& card, std::optional<RememberedPin> taken, Instant now) {
  if (taken && !taken->expired(now)) {
    restore(card, std::move(taken));
  }
  // Otherwise `taken` is dropped here, which wipes its PIN.
}

}  // namespace

// Replaces the stored session, even a live one, and leaves none on failure. The old verified flag
// and remembered PIN do not carry over.
Result<Session*> connect_session(ChannelOpener& card, ChannelKind kind) {
  auto channel = card.connect(kind);
  if (!channel) {
    drop_session(card);
    return std::unexpected(channel.error());
  }
  CardState& st = card.state();
  st.session.emplace();
  st.session->channel = std::move(*channel);
  st.session->kind = kind;
  // Read after connect() has returned. Comparing this stamp later shows whether a session still
  // belongs to the same connection.
  st.session->generation = st.connections;
  return &*st.session;
}

// A successful switch changes only the channel and its kind; verified, generation and remembered
// stay, and sign_gated depends on that. The returned pointer holds until the session is dropped or
// replaced.
Result<Session*> session(ChannelOpener& card, ChannelKind kind) {
  if (auto r = refuse_if_refused(card); !r) return r;
  CardState& st = card.state();
  if (st.session && !st.session->live()) drop_session(card);
  if (!st.session) return connect_session(card, kind);
  Session& sess = *st.session;
  if (sess.kind == kind) return &sess;

  auto switched = card.switch_channel(std::move(sess.channel), kind);
  // The state may have been touched by the opener; look the session up again.
  if (switched && st.session) {
    st.session->channel = std::move(*switched);
    st.session->kind = kind;
    return &*st.session;
  }
  // A failed switch leaves no usable transport: the old session, and its PIN, go.
  drop_session(card);
  // If the opener has marked the channel as refused, its error is final. After another failure, or
  // if the session vanished during a successful switch, a new connection is tried once.
  if (!switched && st.channel_refused) return std::unexpected(switched.error());
  return connect_session(card, kind);
}

Result<pin::PinStatus> pin_status(ChannelOpener& card) {
  // Taken before session() runs, since that call could open a Pin session and hide whether one
  // existed. A ChannelLost on a session just opened or switched is not retried.
  const bool had_live_pin_session = [&] {
    Session* s = live(card);
    return s && s->kind == ChannelKind::Pin;
  }();
  // The step-2 failure of `session` stays as `session` left it; card exchanges drop it.
  auto attempt = [&](bool& from_session) -> Result<pin::PinStatus> {
    from_session = false;
    auto s = session(card, ChannelKind::Pin);
    if (!s) {
      from_session = true;
      return std::unexpected(s.error());
    }
    return ask_pin_status(**s);
  };
  bool from_session = false;
  auto result = attempt(from_session);
  if (!result && !from_session && result.error() == Error::ChannelLost && had_live_pin_session) {
    // Dropping first makes the second attempt connect afresh. That attempt sets from_session
    // again, so the check below judges the last failure.
    drop_session(card);
    result = attempt(from_session);
  }
  if (!result && !from_session) drop_session(card);
  return result;
}

// Gives true if the PIN was sent and accepted, false if the card was already verified and the PIN
// stayed unsent.
Result<bool> verify_on(ChannelOpener& card, const types::Pin& pin, bool check_generation,
                       std::uint32_t generation) {
  auto result = verify_steps(card, pin, check_generation, generation);
  if (!result) drop_session(card);
  return result;
}

Result<Bytes> sign_gated(ChannelOpener& card, KeyKind kind, const types::DigestInfo& digest) {
  if (auto r = refuse_if_refused(card); !r) return std::unexpected(r.error());
  // Checked before session() can connect: no connection is opened for a signature that has no
  // verified PIN behind it.
  Session* s = live(card);
  if (!s || !s->verified) return std::unexpected(Error::PinNotVerified);
  const std::uint32_t generation = s->generation;

  auto user = session(card, ChannelKind::User);
  if (!user) return std::unexpected(user.error());
  Session& sess = **user;
  // The move to the User channel may have ended in a new connection. Only an unchanged generation
  // with verified still set ties the accepted PIN to this channel.
  if (sess.generation == generation && sess.verified) {
    auto signature = signing::compute(*sess.channel, kind, digest);
    if (signature) {
      // One verification covers one signature; the next call fails with PinNotVerified until
      // verified is set again.
      sess.verified = false;
      return signature;
    }
    drop_session(card);
    return std::unexpected(signature.error());
  }
  drop_session(card);
  return std::unexpected(Error::PinNotVerified);
}

Result<types::Certificate> certificate(ChannelOpener& card, KeyKind kind,
                                       const CertificateReader& read) {
  const bool had_live_user_session = [&] {
    Session* s = live(card);
    return s && s->kind == ChannelKind::User;
  }();
  auto s = session(card, ChannelKind::User);
  if (!s) return std::unexpected(s.error());
  Result<types::Certificate> result = read(*(*s)->channel, kind);
  if (!result && result.error() == Error::ChannelLost && had_live_user_session) {
    // `s` points into the session dropped here, so the second read must take its channel from
    // `fresh`.
    drop_session(card);
    auto fresh = session(card, ChannelKind::User);
    if (!fresh) return std::unexpected(fresh.error());
    result = read(*(*fresh)->channel, kind);
  }
  if (!result) drop_session(card);
  return result;
}

void restore(ChannelOpener& card, std::optional<RememberedPin> remembered) noexcept {
  Session* s = current(card);
  if (!s) return;  // `remembered` is wiped as it goes out of scope
  s->remembered = std::move(remembered);
}

void forget(ChannelOpener& card, std::uint64_t owner) noexcept {
  Session* s = current(card);
  if (s && s->remembered && s->remembered->owner == owner) s->remembered.reset();
}

Result<types::Certificate> read_certificate(ChannelOpener& card, KeyKind kind,
                                            const CertificateReader& read) {
  return in_transaction(card, [&] { return certificate(card, kind, read); });
}

Result<std::uint8_t> pin_attempts(ChannelOpener& card) {
  return in_transaction(card, [&]() -> Result<std::uint8_t> {
    auto status = pin_status(card);
    if (!status) return std::unexpected(status.error());
    // The verified answer carries no counter, so 3 is reported for it.
    return status->kind == pin::PinStatus::Kind::Verified ? std::uint8_t{3} : status->remaining;
  });
}

Result<void> verify_pin(ChannelOpener& card, const types::Pin& pin) {
  return in_transaction(card, [&]() -> Result<void> {
    auto sent = verify_on(card, pin, false, 0);
    if (!sent) return std::unexpected(sent.error());
    return {};
  });
}

Result<Bytes> sign(ChannelOpener& card, KeyKind kind, const types::DigestInfo& digest) {
  return in_transaction(card, [&] { return sign_gated(card, kind, digest); });
}

Result<void> verify_pin_and_remember(ChannelOpener& card, types::Pin pin, std::uint64_t owner,
                                     Instant now) {
  return in_transaction(card, [&]() -> Result<void> {
    auto sent = verify_on(card, pin, false, 0);
    if (!sent) return std::unexpected(sent.error());  // `pin` is wiped when the call ends
    Session* s = current(card);
    // When verify_on gives false, the card never saw this PIN, so it may be wrong and is not kept;
    // an earlier remembered PIN then stays.
    if (*sent && s) {
      s->remembered.reset();
      s->remembered = RememberedPin{std::move(pin), now, owner};
    }
    return {};
  });
}

Result<Bytes> sign_with_remembered_pin(ChannelOpener& card, const types::DigestInfo& digest,
                                       std::uint64_t owner, Instant now) {
  return in_transaction(card, [&]() -> Result<Bytes> {
    if (auto r = refuse_if_refused(card); !r) return std::unexpected(r.error());
    Session* s = live(card);
    if (!s) return std::unexpected(Error::PinNotVerified);
    // The PIN leaves the session first, so an error return below loses it unless it is explicitly
    // put back. The reset() is needed because a moved-from optional still counts as holding a
    // value.
    std::optional<RememberedPin> taken = std::move(s->remembered);
    s->remembered.reset();
    const std::uint32_t generation = s->generation;

    if (s->verified) {
      auto signature = sign_gated(card, KeyKind::Authentication, digest);
      if (signature) restore_if_young(card, std::move(taken), now);
      return signature;  // on failure `taken` is wiped on the way out
    }
    if (!taken) return std::unexpected(Error::PinNotVerified);
    // Another owner's PIN goes back if still young, and this caller gets the same answer as if
    // none were remembered.
    if (taken->owner != owner) {
      restore_if_young(card, std::move(taken), now);
      return std::unexpected(Error::PinNotVerified);
    }
    if (!taken->usable(owner, now)) return std::unexpected(Error::PinNotVerified);

    const types::Pin copy = taken->pin;
    auto sent = verify_on(card, copy, true, generation);
    if (!sent) return std::unexpected(sent.error());
    auto signature = sign_gated(card, KeyKind::Authentication, digest);
    if (!signature) return std::unexpected(signature.error());
    // The same RememberedPin goes back with the time it was stored, so signing does not extend its
    // life.
    restore(card, std::move(taken));
    return signature;
  });
}

}  // namespace dnie_core::session
