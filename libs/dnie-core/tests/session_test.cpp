// The session rules against a fake opener: which channel each operation uses, the order of
// its card exchanges, one signature per verification, the remembered PIN's 300 seconds on
// an injected clock, and what errors do to the session.

#include "dnie_core/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "session_fake.hpp"

using namespace dnie_core;
using namespace dnie_core::session;
using dnie_core::test::FakeDnie;
using dnie_core::test::FakeOpener;
using remembered_pin::Instant;
using types::KeyKind;
using ::testing::ElementsAre;
using Log = std::vector<std::string>;

namespace {

types::Pin pin(std::string_view text) {
  auto p = types::Pin::create(text);
  EXPECT_TRUE(p) << text;
  return *p;
}

types::DigestInfo digest(std::uint8_t fill = 0x11) {
  Bytes hash(32, fill);
  return *types::DigestInfo::from_hash(types::HashAlgorithm::Sha256, hash);
}

const Instant t0 = Instant{} + std::chrono::hours(1000);
Instant at(int seconds) { return t0 + std::chrono::seconds(seconds); }

// Sends a SELECT through the channel, as the certificate reader does.
Result<types::Certificate> fake_read(transport::CardTransport& t, KeyKind kind) {
  static constexpr std::uint8_t kSelect[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x31};
  auto r = t.transmit(kSelect);
  if (!r) return std::unexpected(r.error());
  if (*r != Bytes{0x90, 0x00}) return std::unexpected(Error::UnsupportedCard);
  types::Certificate c;
  c.kind = kind;
  return c;
}

struct Rig {
  FakeDnie card;
  FakeOpener opener{card};

  Result<std::uint8_t> attempts() { return pin_attempts(opener); }
  Result<void> verify(std::string_view p) { return verify_pin(opener, pin(p)); }
  Result<void> verify() { return verify(card.pin); }
  Result<Bytes> sign(KeyKind k) { return session::sign(opener, k, digest()); }
  Result<types::Certificate> cert(KeyKind k) { return read_certificate(opener, k, fake_read); }
  Result<void> remember(std::uint64_t owner, Instant now) {
    return verify_pin_and_remember(opener, pin(card.pin), owner, now);
  }
  Result<Bytes> sign_remembered(std::uint64_t owner, Instant now) {
    return sign_with_remembered_pin(opener, digest(), owner, now);
  }

  CardState& st() { return opener.state(); }
  Session* sess() { return st().session ? &*st().session : nullptr; }
  Log take_log() {
    Log l = std::move(card.log);
    card.log.clear();
    return l;
  }
};

TEST(SessionRules, FirstPinAttemptsConnectsOnceAndCountsThree) {
  Rig rig;
  EXPECT_EQ(rig.attempts(), 3);
  EXPECT_EQ(rig.st().connections, 1u);
  EXPECT_EQ(rig.st().channels, 1u);
  EXPECT_THAT(rig.take_log(), ElementsAre("connect(Pin)", "VERIFY", "end"));
  ASSERT_NE(rig.sess(), nullptr);
  EXPECT_EQ(rig.sess()->kind, ChannelKind::Pin);
  EXPECT_FALSE(rig.sess()->verified);
  EXPECT_FALSE(rig.opener.channel()->in_transaction());
}

// The order of the card exchanges on the usual paths.
TEST(SessionRules, ExchangeOrderOnTheUsualPaths) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> op;
    Log expected;
  };
  auto live_pin = [](Rig& r) { ASSERT_EQ(r.attempts(), 3); };
  auto live_pin_verified = [](Rig& r) { ASSERT_TRUE(r.verify()); };
  auto live_user_remembered = [](Rig& r) {
    ASSERT_TRUE(r.remember(7, t0));
    ASSERT_TRUE(r.sign_remembered(7, t0));  // pays with the pending verification
  };
  auto live_user = [](Rig& r) { ASSERT_TRUE(r.cert(KeyKind::Signing)); };
  auto reset_elsewhere = [](Rig& r) {
    ASSERT_EQ(r.attempts(), 3);
    r.card.reset_by_other_process();
  };
  const Case cases[] = {
      {"pin_attempts, no session", [](Rig&) {}, [](Rig& r) { EXPECT_EQ(r.attempts(), 3); },
       {"connect(Pin)", "VERIFY", "end"}},
      {"verify_pin, live PIN", live_pin, [](Rig& r) { EXPECT_TRUE(r.verify()); },
       {"begin", "VERIFY", "VERIFY+PIN", "end"}},
      {"sign, live PIN verified", live_pin_verified,
       [](Rig& r) { EXPECT_TRUE(r.sign(KeyKind::Signing)); },
       {"begin", "switch(User)", "MSE 02", "PSO", "end"}},
      {"sign_with_remembered_pin, live USER, usable PIN", live_user_remembered,
       [](Rig& r) { EXPECT_TRUE(r.sign_remembered(7, at(10))); },
       {"begin", "switch(Pin)", "VERIFY", "VERIFY+PIN", "switch(User)", "MSE 01", "PSO", "end"}},
      {"certificate, live USER", live_user,
       [](Rig& r) { EXPECT_TRUE(r.cert(KeyKind::Authentication)); }, {"begin", "read", "end"}},
      {"certificate, live PIN", live_pin,
       [](Rig& r) { EXPECT_TRUE(r.cert(KeyKind::Authentication)); },
       {"begin", "switch(User)", "read", "end"}},
      {"pin_attempts after a reset elsewhere", reset_elsewhere,
       [](Rig& r) { EXPECT_EQ(r.attempts(), 3); },
       {"begin", "lost", "connect(Pin)", "VERIFY", "end"}},
      {"verify_pin after a reset elsewhere", reset_elsewhere,
       [](Rig& r) { EXPECT_TRUE(r.verify()); },
       {"begin", "lost", "connect(Pin)", "VERIFY", "VERIFY+PIN", "end"}},
      {"pin_attempts when Begin fails", [](Rig& r) {
         ASSERT_EQ(r.attempts(), 3);
         r.card.reset_by_other_process();
         r.card.begin_fails = true;
       },
       [](Rig& r) { EXPECT_EQ(r.attempts(), 3); }, {"begin", "connect(Pin)", "VERIFY", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    rig.take_log();
    c.op(rig);
    EXPECT_EQ(rig.take_log(), c.expected);
    // Every operation leaves its transaction.
    if (rig.opener.channel()) {
      EXPECT_FALSE(rig.opener.channel()->in_transaction());
    }
  }
}

TEST(SessionRules, AVerifiedCardAnswersWithoutThePinBeingSentAgain) {
  Rig rig;
  ASSERT_TRUE(rig.verify());
  EXPECT_EQ(rig.attempts(), 3);  // 90 00 to VERIFY without data counts as 3
  EXPECT_TRUE(rig.sess()->verified);
  rig.take_log();
  EXPECT_TRUE(rig.verify());
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "VERIFY", "end"));
  EXPECT_EQ(rig.card.pins_seen.size(), 1u);
}

TEST(SessionRules, OneSignaturePerVerification) {
  Rig rig;
  auto before = rig.sign(KeyKind::Signing);
  EXPECT_EQ(before, std::unexpected(Error::PinNotVerified));
  EXPECT_TRUE(rig.take_log().empty());  // not even a connection

  ASSERT_TRUE(rig.verify());
  auto sig = rig.sign(KeyKind::Signing);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_EQ(sig->front(), 0x02);  // the signing key was selected
  EXPECT_EQ(rig.sess()->kind, ChannelKind::User);
  EXPECT_FALSE(rig.sess()->verified);
  rig.take_log();

  EXPECT_EQ(rig.sign(KeyKind::Signing), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "end"));  // nothing sent to the card
  EXPECT_TRUE(rig.sess() && rig.sess()->live());           // and the session stays

  // A new verification goes back to the PIN channel and pays for one more.
  ASSERT_TRUE(rig.verify());
  EXPECT_TRUE(rig.sign(KeyKind::Authentication));
  EXPECT_EQ(rig.st().connections, 1u);
}

TEST(SessionRules, AWrongPinEndsTheSession) {
  Rig rig;
  EXPECT_EQ(rig.verify("WRONG-PIN-1"), std::unexpected(Error::WrongPin(2)));
  EXPECT_EQ(rig.sess(), nullptr);
  EXPECT_EQ(rig.attempts(), 2);
  EXPECT_EQ(rig.st().connections, 2u);
  EXPECT_EQ(rig.verify("WRONG-PIN-2"), std::unexpected(Error::WrongPin(1)));
  ASSERT_TRUE(rig.verify());
  EXPECT_EQ(rig.card.tries, 3);
}

TEST(SessionRules, ABlockedPinIsNeverSent) {
  Rig rig;
  rig.card.tries = 0;
  EXPECT_EQ(rig.attempts(), 0);
  rig.take_log();
  EXPECT_EQ(rig.verify(), std::unexpected(Error::PinBlocked));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "VERIFY"));  // dropped, so no End
  EXPECT_TRUE(rig.card.pins_seen.empty());
  EXPECT_EQ(rig.sess(), nullptr);
  EXPECT_EQ(rig.remember(1, t0), std::unexpected(Error::PinBlocked));
  EXPECT_TRUE(rig.card.pins_seen.empty());
}

TEST(SessionRules, PinStatusReplies) {
  struct Case {
    Result<Bytes> reply;
    Result<std::uint8_t> result;
    bool session_kept;
  };
  const Case cases[] = {
      {Bytes{0x63, 0xC0}, 0, true},
      {Bytes{0x63, 0xC2}, 2, true},
      {Bytes{0x90, 0x00}, 3, true},
      {Bytes{0x63, 0xC4}, std::unexpected(Error::UnsupportedCard), false},
      {Bytes{0x63, 0xCF}, std::unexpected(Error::UnsupportedCard), false},
      {Bytes{0x6A, 0x82}, std::unexpected(Error::UnsupportedCard), false},
      {Bytes{0x90}, std::unexpected(Error::ChannelLost), false},
      {Bytes{0x01, 0x90, 0x00}, std::unexpected(Error::UnsupportedCard), false},
      {std::unexpected(Error::NoCard), std::unexpected(Error::NoCard), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    Rig rig;
    rig.card.scripted.push_back(c.reply);
    EXPECT_EQ(rig.attempts(), c.result);
    EXPECT_EQ(rig.sess() != nullptr, c.session_kept);
    // A fresh session never retries: one connection only.
    EXPECT_EQ(rig.st().connections, 1u);
  }
}

TEST(SessionRules, PinStatusRetriesOnceOnAFreshConnection) {
  Rig rig;
  ASSERT_EQ(rig.attempts(), 3);
  // The live PIN session's answer does not verify, nor does the fresh one's.
  rig.card.scripted = {Bytes{0x90}, Bytes{0x90}};
  EXPECT_EQ(rig.attempts(), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(rig.st().connections, 2u);  // one retry, no third attempt
  EXPECT_EQ(rig.sess(), nullptr);
  // A lost answer on a live USER session is not retried.
  ASSERT_TRUE(rig.cert(KeyKind::Signing));
  rig.card.scripted = {Bytes{0x90}};
  const auto before = rig.st().connections;
  EXPECT_EQ(rig.attempts(), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(rig.st().connections, before);
}

TEST(SessionRules, VerifyReplies) {
  struct Case {
    Result<Bytes> reply;
    Result<void> result;
  };
  const Case cases[] = {
      {Bytes{0x90, 0x00}, {}},
      {Bytes{0x63, 0xC0}, std::unexpected(Error::PinBlocked)},
      {Bytes{0x63, 0xC1}, std::unexpected(Error::WrongPin(1))},
      {Bytes{0x63, 0xC3}, std::unexpected(Error::WrongPin(3))},
      {Bytes{0x63, 0xC5}, std::unexpected(Error::UnsupportedCard)},
      {Bytes{0x69, 0x83}, std::unexpected(Error::PinBlocked)},
      {Bytes{0x6A, 0x80}, std::unexpected(Error::UnsupportedCard)},
      {Bytes{0x63}, std::unexpected(Error::ChannelLost)},
      {Bytes{0x00, 0x90, 0x00}, std::unexpected(Error::UnsupportedCard)},
      {std::unexpected(Error::NoReader), std::unexpected(Error::NoReader)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    Rig rig;
    ASSERT_EQ(rig.attempts(), 3);
    rig.card.scripted = {Bytes{0x63, 0xC3}, c.reply};  // VERIFY without data, then with the PIN
    EXPECT_EQ(rig.verify(), c.result);
    if (c.result) {
      ASSERT_NE(rig.sess(), nullptr);
      EXPECT_TRUE(rig.sess()->verified);
    } else {
      EXPECT_EQ(rig.sess(), nullptr);  // every error ends the session
    }
  }
}

TEST(SessionRules, ARememberedPinSignsForItsOwnerForLessThan300Seconds) {
  Rig rig;
  ASSERT_TRUE(rig.remember(7, t0));
  ASSERT_TRUE(rig.sess()->remembered);
  EXPECT_EQ(rig.sess()->remembered->owner, 7u);

  // The pending verification pays for the first signature, whoever asks.
  rig.take_log();
  ASSERT_TRUE(rig.sign_remembered(8, at(1)));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "switch(User)", "MSE 01", "PSO", "end"));
  // Once it is used, a foreign owner is refused without card I/O and owner 7 keeps the PIN.
  EXPECT_EQ(rig.sign_remembered(8, at(2)), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "end"));
  ASSERT_TRUE(rig.sess()->remembered);

  // The owner re-verifies on the card for each further signature.
  ASSERT_TRUE(rig.sign_remembered(7, at(100)));
  ASSERT_TRUE(rig.sign_remembered(7, at(299)));
  EXPECT_EQ(rig.card.pins_seen, (std::vector<std::string>{rig.card.pin, rig.card.pin,
                                                          rig.card.pin}));
  // The 300 seconds count from the verification, not from the last use.
  ASSERT_TRUE(rig.sess()->remembered);
  EXPECT_EQ(rig.sess()->remembered->verified_at, t0);
  rig.take_log();
  EXPECT_EQ(rig.sign_remembered(7, at(300)), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "end"));
  EXPECT_FALSE(rig.sess()->remembered);
  EXPECT_EQ(rig.sign_remembered(7, at(301)), std::unexpected(Error::PinNotVerified));
  EXPECT_EQ(rig.st().connections, 1u);
}

TEST(SessionRules, AnExpiredPinIsDroppedEvenWhenThePendingVerificationPays) {
  Rig rig;
  ASSERT_TRUE(rig.remember(7, t0));
  ASSERT_TRUE(rig.sign_remembered(7, at(300)));
  EXPECT_FALSE(rig.sess()->remembered);
  // A foreign owner's call keeps a young PIN but throws an old one away.
  Rig other;
  ASSERT_TRUE(other.remember(7, t0));
  ASSERT_TRUE(other.sign_remembered(7, at(1)));
  EXPECT_EQ(other.sign_remembered(9, at(299)), std::unexpected(Error::PinNotVerified));
  EXPECT_TRUE(other.sess()->remembered);
  EXPECT_EQ(other.sign_remembered(9, at(300)), std::unexpected(Error::PinNotVerified));
  EXPECT_FALSE(other.sess()->remembered);
}

TEST(SessionRules, ForgetDropsOnlyTheOwnersPin) {
  Rig rig;
  ASSERT_TRUE(rig.remember(7, t0));
  ASSERT_TRUE(rig.sign_remembered(7, at(1)));
  forget(rig.opener, 8);
  EXPECT_TRUE(rig.sess()->remembered);
  forget(rig.opener, 7);
  EXPECT_FALSE(rig.sess()->remembered);
  EXPECT_EQ(rig.sign_remembered(7, at(2)), std::unexpected(Error::PinNotVerified));
}

TEST(SessionRules, AReconnectionInBetweenVoidsTheRememberedPin) {
  // Another process resets the card between two remembered signatures: the switch to the
  // PIN channel fails, a fresh connection follows, and its generation voids the PIN.
  Rig rig;
  ASSERT_TRUE(rig.remember(7, t0));
  ASSERT_TRUE(rig.sign_remembered(7, at(1)));
  rig.card.reset_by_other_process();
  rig.take_log();
  EXPECT_EQ(rig.sign_remembered(7, at(2)), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "switch(Pin)", "connect(Pin)", "VERIFY"));
  EXPECT_EQ(rig.card.pins_seen.size(), 1u);  // the PIN did not go to the new connection
  EXPECT_EQ(rig.sess(), nullptr);
  EXPECT_EQ(rig.sign_remembered(7, at(3)), std::unexpected(Error::PinNotVerified));

  // A Begin that fails after the reset drops the session before anything is asked.
  Rig begin;
  ASSERT_TRUE(begin.remember(7, t0));
  ASSERT_TRUE(begin.sign_remembered(7, at(1)));
  begin.card.reset_by_other_process();
  begin.card.begin_fails = true;
  EXPECT_EQ(begin.sign_remembered(7, at(2)), std::unexpected(Error::PinNotVerified));
  EXPECT_EQ(begin.sess(), nullptr);
  EXPECT_EQ(begin.card.pins_seen.size(), 1u);

  // A reset that leaves the session on the PIN channel: the lost VERIFY is retried on a
  // fresh connection, whose generation then voids the attempt.
  Rig pinside;
  ASSERT_TRUE(pinside.remember(7, t0));
  ASSERT_TRUE(pinside.sign_remembered(7, at(1)));
  ASSERT_EQ(pinside.attempts(), 3);  // back on the PIN channel, PIN still remembered
  ASSERT_TRUE(pinside.sess()->remembered);
  pinside.card.reset_by_other_process();
  EXPECT_EQ(pinside.sign_remembered(7, at(2)), std::unexpected(Error::PinNotVerified));
  EXPECT_EQ(pinside.sess(), nullptr);
  EXPECT_EQ(pinside.st().connections, 2u);
  EXPECT_EQ(pinside.card.pins_seen.size(), 1u);
}

TEST(SessionRules, AFailedSwitchReconnectsAndLosesTheVerification) {
  Rig rig;
  ASSERT_TRUE(rig.remember(7, t0));
  rig.card.switch_error = Error::UnsupportedCard;  // before EXTERNAL AUTHENTICATE
  rig.take_log();
  EXPECT_EQ(rig.sign(KeyKind::Signing), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "switch(User)", "connect(User)"));
  EXPECT_EQ(rig.sess(), nullptr);
  EXPECT_EQ(rig.st().connections, 2u);
  EXPECT_FALSE(rig.st().channel_refused);
}

TEST(SessionRules, ARefusedChannelFailsEveryLaterOperationWithoutCardIo) {
  Rig rig;
  rig.card.connect_error = Error::ChannelLost;
  rig.card.connect_error_after_external_authenticate = true;
  EXPECT_EQ(rig.attempts(), std::unexpected(Error::ChannelLost));
  EXPECT_TRUE(rig.st().channel_refused);
  rig.card.connect_error.reset();
  rig.take_log();
  EXPECT_EQ(rig.attempts(), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(rig.verify(), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(rig.sign(KeyKind::Signing), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(rig.cert(KeyKind::Signing), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(rig.sign_remembered(1, t0), std::unexpected(Error::UnsupportedCard));
  EXPECT_TRUE(rig.take_log().empty());

  // A refused switch leaves no session at all.
  Rig sw;
  ASSERT_TRUE(sw.verify());
  sw.card.switch_error = Error::UnsupportedCard;
  sw.card.switch_error_after_external_authenticate = true;
  sw.take_log();
  EXPECT_EQ(sw.sign(KeyKind::Signing), std::unexpected(Error::UnsupportedCard));
  EXPECT_THAT(sw.take_log(), ElementsAre("begin", "switch(User)"));
  EXPECT_EQ(sw.sess(), nullptr);

  // A failure without EXTERNAL AUTHENTICATE leaves the card usable.
  Rig ok;
  ok.card.connect_error = Error::UnsupportedCard;
  EXPECT_EQ(ok.attempts(), std::unexpected(Error::UnsupportedCard));
  ok.card.connect_error.reset();
  EXPECT_EQ(ok.attempts(), 3);
}

TEST(SessionRules, CertificateRetriesOnceWhenALiveUserSessionIsLost) {
  Rig rig;
  ASSERT_TRUE(rig.cert(KeyKind::Signing));
  rig.card.reset_by_other_process();
  rig.take_log();
  EXPECT_TRUE(rig.cert(KeyKind::Signing));
  EXPECT_THAT(rig.take_log(), ElementsAre("begin", "lost", "connect(User)", "read", "end"));

  // A failed read drops the session; on a new session a lost read is not retried.
  rig.card.scripted = {Bytes{0x6A, 0x82}};
  EXPECT_EQ(rig.cert(KeyKind::Signing), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(rig.sess(), nullptr);
  rig.card.scripted = {std::unexpected(Error::ChannelLost)};
  const auto before = rig.st().connections;
  EXPECT_EQ(rig.cert(KeyKind::Signing), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(rig.st().connections, before + 1);
}

TEST(SessionRules, SignatureFailuresEndTheSession) {
  struct Case {
    std::deque<Result<Bytes>> replies;  // MSE SET, then PSO
    Error error;
  };
  auto sig = [](std::size_t n) {
    Bytes b(n, 0x5A);
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
  };
  const Case cases[] = {
      {{Bytes{0x90, 0x00}, sig(255)}, Error::UnsupportedCard},
      {{Bytes{0x90, 0x00}, sig(257)}, Error::UnsupportedCard},
      {{Bytes{0x90, 0x00}, Bytes{0x69, 0x82}}, Error::PinNotVerified},
      {{Bytes{0x90, 0x00}, Bytes{0x6A, 0x88}}, Error::UnsupportedCard},
      {{Bytes{0x01, 0x90, 0x00}}, Error::UnsupportedCard},  // MSE SET with data
      {{Bytes{0x6A, 0x88}}, Error::UnsupportedCard},
      {{Bytes{0x90}}, Error::ChannelLost},
  };
  for (const Case& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.verify());
    ASSERT_TRUE(rig.cert(KeyKind::Signing));  // now on USER, still verified
    rig.card.scripted = c.replies;
    EXPECT_EQ(rig.sign(KeyKind::Signing), std::unexpected(c.error));
    EXPECT_EQ(rig.sess(), nullptr);
    EXPECT_EQ(rig.sign(KeyKind::Signing), std::unexpected(Error::PinNotVerified));
  }
}

TEST(SessionRules, RestoreWithoutASessionWipesAndWithOneReplaces) {
  Rig rig;
  restore(rig.opener, remembered_pin::RememberedPin{pin("ANOTHER-PIN"), t0, 3});
  EXPECT_EQ(rig.sess(), nullptr);
  ASSERT_TRUE(rig.remember(7, t0));
  restore(rig.opener, remembered_pin::RememberedPin{pin("ANOTHER-PIN"), at(5), 3});
  ASSERT_TRUE(rig.sess()->remembered);
  EXPECT_EQ(rig.sess()->remembered->owner, 3u);
  restore(rig.opener, std::nullopt);
  EXPECT_FALSE(rig.sess()->remembered);
}

TEST(SessionRules, RememberingAnAlreadyVerifiedCardKeepsNoPin) {
  Rig rig;
  ASSERT_TRUE(rig.verify());
  ASSERT_TRUE(rig.remember(7, t0));  // the card says 90 00: the PIN is never compared
  EXPECT_FALSE(rig.sess()->remembered);
  EXPECT_EQ(rig.card.pins_seen.size(), 1u);
  // A second remember replaces the first owner's PIN.
  ASSERT_TRUE(rig.sign(KeyKind::Authentication));
  ASSERT_TRUE(rig.remember(7, t0));
  ASSERT_TRUE(rig.sign(KeyKind::Authentication));
  ASSERT_TRUE(rig.remember(9, at(5)));
  EXPECT_EQ(rig.sess()->remembered->owner, 9u);
  EXPECT_EQ(rig.sess()->remembered->verified_at, at(5));
}

}  // namespace
