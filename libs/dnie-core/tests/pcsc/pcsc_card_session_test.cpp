// The PC/SC card as a Dnie over the real pcscd, with the virtual DNIe (device
// authentication, secure messaging, the holder's files, PIN and keys) in vpcd's reader.
// The card's command log shows what went over the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dnie_core/pcsc_card.hpp"
#include "dnie_core/signing.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

using namespace dnie_core;
using namespace dnie_core::pcsc_card;
using types::KeyKind;
using virtual_card::VirtualCard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Summary = std::vector<std::string>;

namespace {

const virtual_card::FullDnie& dnie() { return virtual_card::full_dnie(); }

// The result of create is dereferenced without a check, so the text must be one that Pin::create
// accepts.
types::Pin pin(const std::string& text) { return *types::Pin::create(text); }
types::Pin right_pin() { return pin(dnie().holder.pin); }

// The 32 bytes are the length of a SHA-256 hash. Different fill values give different digests,
// which lets a test tell its signatures apart.
types::DigestInfo digest(std::uint8_t fill) {
  return *types::DigestInfo::from_hash(types::HashAlgorithm::Sha256, Bytes(32, fill));
}

// What the card saw since the last call, one word per protocol step.
Summary exchanges(VirtualCard& card) {
  // Reads the log and then clears it, so the next call starts from here. Some tests call this and
  // drop the result just to discard earlier traffic before the step they check.
  auto log = card.commands();
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(card.clear_log());
  return virtual_card::summarize(log.value_or(std::vector<Bytes>{}));
}

// The count is cumulative and is not cleared by exchanges(), so tests compare it with a value
// taken earlier.
unsigned resets(VirtualCard& card) {
  auto n = card.resets();
  EXPECT_TRUE(n) << n.error();
  return n.value_or(0);
}

// Checks the signature with the library and with OpenSSL, and returns OpenSSL's verdict. The two
// defaults differ on purpose: if both calls fail, false is compared with true and the agreement
// check fails as well, instead of passing on two errors.
bool verifies(KeyKind kind, const types::DigestInfo& d, const Bytes& signature) {
  const Bytes& cert =
      kind == KeyKind::Signing ? dnie().holder.sign_certificate : dnie().holder.auth_certificate;
  auto ours = signing::verify_signature(cert, d, signature);
  auto openssl = virtual_card::openssl_verify(cert, d.der, signature);
  EXPECT_TRUE(ours);
  EXPECT_TRUE(openssl) << openssl.error();
  EXPECT_EQ(ours.value_or(false), openssl.value_or(true));
  return openssl.value_or(false);
}

TEST(PcscCardSession, ReadsBothCertificatesOnOneChannel) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  PcscCard pcsc = PcscCard::create();
  auto auth = pcsc.certificate(KeyKind::Authentication);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->der, dnie().holder.auth_certificate);  // stored plain
  EXPECT_EQ(auth->kind, KeyKind::Authentication);
  EXPECT_TRUE(auth->digital_signature);
  EXPECT_FALSE(auth->non_repudiation);
  EXPECT_THAT(auth->subject, ::testing::HasSubstr("AUTENTICACION"));
  // Holds everything since the card started: the channel opening and then the file commands of the
  // first read.
  auto first = exchanges(card);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "open");

  auto sign = pcsc.certificate(KeyKind::Signing);
  ASSERT_TRUE(sign) << sign.error();
  EXPECT_EQ(sign->der, dnie().holder.sign_certificate);  // stored compressed
  EXPECT_TRUE(sign->non_repudiation);
  // The second read reuses the channel: file commands only, the same ones as the first.
  auto second = exchanges(card);
  // Skips the leading "open" of the first read. The subtraction is valid because the list was
  // asserted to be non-empty above.
  EXPECT_EQ(Summary(first.begin() + 1, first.end()), second);
  EXPECT_EQ(pcsc.connections(), 1u);
  EXPECT_EQ(pcsc.channels(), 1u);
}

TEST(PcscCardSession, ExchangeOrderFollowsTheSessionRules) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  PcscCard pcsc = PcscCard::create();
  // Drops whatever was logged during start-up, so that the next list begins with this session's
  // own steps.
  exchanges(card);

  // Creating the card object opened nothing; this first question opens the channel. The attempts
  // are read with a VERIFY that carries no PIN.
  EXPECT_EQ(pcsc.pin_attempts(), 3);
  EXPECT_THAT(exchanges(card), ElementsAre("open", "VERIFY"));
  EXPECT_EQ(pcsc.connections(), 1u);
  EXPECT_EQ(pcsc.channels(), 1u);

  ASSERT_TRUE(pcsc.verify_pin(right_pin()));
  // Each verification asks for the PIN's state first and sends the PIN only if that answer calls
  // for it.
  EXPECT_THAT(exchanges(card), ElementsAre("VERIFY", "VERIFY+PIN"));
  EXPECT_EQ(pcsc.pin_attempts(), 3);  // answered 90 00
  EXPECT_THAT(exchanges(card), ElementsAre("VERIFY"));
  ASSERT_TRUE(pcsc.verify_pin(right_pin()));  // already verified: the PIN is not sent
  EXPECT_THAT(exchanges(card), ElementsAre("VERIFY"));

  const auto d = digest(0x21);
  auto sig = pcsc.sign(KeyKind::Signing, d);
  ASSERT_TRUE(sig) << sig.error();
  // Signing moves to another channel before selecting the key (MSE) and computing the signature
  // (PSO). The PIN verification made before the switch still counts after it.
  EXPECT_THAT(exchanges(card), ElementsAre("switch", "MSE", "PSO"));
  EXPECT_TRUE(verifies(KeyKind::Signing, d, *sig));

  // Exactly one signature per verification: the second one sends nothing.
  EXPECT_EQ(pcsc.sign(KeyKind::Signing, d), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(exchanges(card), IsEmpty());

  ASSERT_TRUE(pcsc.verify_pin(right_pin()));
  // The signature left the session on the signing channel, so a new verification has to switch
  // back before it can ask for the PIN's state.
  EXPECT_THAT(exchanges(card), ElementsAre("switch", "VERIFY", "VERIFY+PIN"));
  auto auth_sig = pcsc.sign(KeyKind::Authentication, d);
  ASSERT_TRUE(auth_sig) << auth_sig.error();
  EXPECT_THAT(exchanges(card), ElementsAre("switch", "MSE", "PSO"));
  EXPECT_TRUE(verifies(KeyKind::Authentication, d, *auth_sig));
  // The same digest must fail against the other certificate, which shows that the authentication
  // key made this signature.
  EXPECT_FALSE(verifies(KeyKind::Signing, d, *auth_sig));

  // A certificate on the live USER session: file commands only.
  ASSERT_TRUE(pcsc.certificate(KeyKind::Signing));
  // Checks each step instead of a fixed list, since what matters is that no opening, switch or PIN
  // command appears, not how many reads the file takes.
  for (const std::string& step : exchanges(card)) {
    EXPECT_TRUE(step == "SELECT" || step == "READ") << step;
  }
  EXPECT_EQ(pcsc.connections(), 1u);
  // The switches are those of the first signature, the second verification and the second
  // signature: 1 + 3 = 4. Reading the certificate added none.
  EXPECT_EQ(pcsc.channels(), 4u);  // one opening, three switches
}

TEST(PcscCardSession, RememberedPinSignsWithTheAuthenticationKeyAgain) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto now = std::chrono::steady_clock::now();
  // The clock captures `now` by reference, so the test ages the remembered PIN by changing that
  // variable, with no waiting.
  PcscCard pcsc = PcscCard::with_clock(PcscCard::create(), [&] { return now; });
  ASSERT_TRUE(pcsc.verify_pin_and_remember(right_pin(), 7));
  exchanges(card);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The signatures are made 60, 120 and 180 seconds after the verification.
    now += std::chrono::seconds(60);
    const auto d = digest(static_cast<std::uint8_t>(0x30 + i));
    auto sig = pcsc.sign_with_remembered_pin(d, 7);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verifies(KeyKind::Authentication, d, *sig));
    // The first signature uses the verification made by verify_pin_and_remember. That one is then
    // spent, so each later signature switches back, sends the remembered PIN again and switches
    // once more to sign.
    if (i == 0) {
      EXPECT_THAT(exchanges(card), ElementsAre("switch", "MSE", "PSO"));
    } else {
      EXPECT_THAT(exchanges(card), ElementsAre("switch", "VERIFY", "VERIFY+PIN", "switch",
                                               "MSE", "PSO"));
    }
  }
  // The number must be the one given when the PIN was remembered: 8 is refused where 7 worked.
  EXPECT_EQ(pcsc.sign_with_remembered_pin(digest(1), 8), std::unexpected(Error::PinNotVerified));
  now += std::chrono::seconds(120);  // 300 s after the verification
  // Three steps of 60 s plus 120 s make exactly 300 s, and at that age the PIN is already refused.
  EXPECT_EQ(pcsc.sign_with_remembered_pin(digest(1), 7), std::unexpected(Error::PinNotVerified));
  // Neither refusal reached the card; the loop had emptied the log after its last signature.
  EXPECT_THAT(exchanges(card), IsEmpty());
  EXPECT_EQ(pcsc.connections(), 1u);
}

TEST(PcscCardSession, AResetByAnotherProgramVoidsTheRememberedPin) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  PcscCard pcsc = PcscCard::create();
  ASSERT_TRUE(pcsc.verify_pin_and_remember(right_pin(), 7));
  ASSERT_TRUE(pcsc.sign_with_remembered_pin(digest(1), 7));
  {
    // The desktop's PIN-attempts check: its own card object, dropped at once.
    PcscCard other = PcscCard::create();
    EXPECT_EQ(other.pin_attempts(), 3);
  }
  // The first attempt after the reset may report the lost channel or the missing verification, so
  // both are accepted. It must also forget the PIN, since the next attempt may only answer
  // PinNotVerified.
  auto r = pcsc.sign_with_remembered_pin(digest(2), 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == Error::PinNotVerified || r.error() == Error::ChannelLost) << r.error();
  EXPECT_EQ(pcsc.sign_with_remembered_pin(digest(3), 7), std::unexpected(Error::PinNotVerified));
  // A new verification works on a fresh connection.
  ASSERT_TRUE(pcsc.verify_pin_and_remember(right_pin(), 7));
  EXPECT_TRUE(pcsc.sign_with_remembered_pin(digest(4), 7));
}

TEST(PcscCardSession, AWrongPinEndsTheSessionAndResetsTheCard) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  PcscCard pcsc = PcscCard::create();
  ASSERT_EQ(pcsc.pin_attempts(), 3);
  // Taken after the session is open, so that resets caused by connecting are not mistaken for the
  // one caused by the wrong PIN.
  const unsigned before = resets(card);
  EXPECT_EQ(pcsc.verify_pin(pin("WRONG-PIN-001")), std::unexpected(Error::WrongPin(2)));
  EXPECT_FALSE(pcsc.session_open());
  EXPECT_GT(resets(card), before);
  exchanges(card);
  // The reset did not restore the counter: the lost attempt is still missing on the new
  // connection.
  EXPECT_EQ(pcsc.pin_attempts(), 2);
  EXPECT_THAT(exchanges(card), ElementsAre("open", "VERIFY"));
  EXPECT_EQ(pcsc.connections(), 2u);
  ASSERT_TRUE(pcsc.verify_pin(right_pin()));
  // A correct PIN puts the counter back from 2 to 3.
  EXPECT_EQ(pcsc.pin_attempts(), 3);
}

TEST(PcscCardSession, ABlockedPinIsNeverSent) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  PcscCard pcsc = PcscCard::create();
  EXPECT_EQ(pcsc.verify_pin(pin("WRONG-PIN-001")), std::unexpected(Error::WrongPin(2)));
  EXPECT_EQ(pcsc.verify_pin(pin("WRONG-PIN-002")), std::unexpected(Error::WrongPin(1)));
  // The counter goes 3, 2, 1, 0, and the last step is reported as PinBlocked rather than as a
  // wrong PIN with 0 attempts left.
  EXPECT_EQ(pcsc.verify_pin(pin("WRONG-PIN-003")), std::unexpected(Error::PinBlocked));
  // Besides checking the counter, this opens a new session, which is why the next verification
  // logs no "open".
  EXPECT_EQ(pcsc.pin_attempts(), 0);
  exchanges(card);
  EXPECT_EQ(pcsc.verify_pin(right_pin()), std::unexpected(Error::PinBlocked));
  // The state query alone reveals the block, so even the right PIN stays off the wire.
  EXPECT_THAT(exchanges(card), ElementsAre("VERIFY"));
  EXPECT_EQ(pcsc.verify_pin_and_remember(right_pin(), 3), std::unexpected(Error::PinBlocked));
  // The "open" shows that the refusal just before had ended the session.
  EXPECT_THAT(exchanges(card), ElementsAre("open", "VERIFY"));
  // A blocked PIN does not change how the card is reported: it is still a DNIe.
  EXPECT_EQ(pcsc.status(), types::CardStatus::dnie(virtual_card::kReader, card::DnieVersion::V4));
}

}  // namespace
