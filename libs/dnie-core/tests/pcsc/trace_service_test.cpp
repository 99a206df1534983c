// Traces recorded over the real pcscd from the virtual DNIe in vpcd's reader, written out
// sanitised, and replayed through the library's own code: a session's channel opening
// through device authentication, and a plaintext certificate reading through the
// certificate discovery.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnie_core/certificate_files.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/session.hpp"
#include "dnie_core/terminal.hpp"
#include "dnie_core/trace.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"
#include "virtual_dnie.hpp"

using namespace dnie_core;
using namespace dnie_core::pcsc_card;
using trace::Recording;
using trace::ReplayTransport;
using trace::Trace;
using trace::TraceError;
using types::KeyKind;
using virtual_card::VirtualCard;

namespace {

const virtual_card::FullDnie& dnie() { return virtual_card::full_dnie(); }

const Bytes kGetChipInfo(trace::kGetChipInfo.begin(), trace::kGetChipInfo.end());
const Bytes kReferenceChipInfo(trace::kReferenceChipInfo.begin(), trace::kReferenceChipInfo.end());
const TraceError kSecureMessagingRefused =
    TraceError::Unsanitized(0, "only plaintext commands (CLA 0x00) may be stored");

TraceError refused_at(std::size_t exchange) {
  return TraceError::Unsanitized(exchange, kSecureMessagingRefused.reason());
}

// Why a recording was not written out; none when it was.
template <class T>
std::optional<TraceError> refusal(const trace::TraceResult<T>& taken) {
  if (taken) return std::nullopt;
  return taken.error();
}

// The written text read back, with what sanitisation promises checked on the bytes
// themselves: the reference card's GET CHIP INFO first, then plaintext commands only,
// none of them a VERIFY or a signature.
Trace stored(const std::string& text, const std::string& flow) {
  auto parsed = Trace::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  if (!parsed) return {};
  EXPECT_EQ(parsed->flow, flow);
  EXPECT_GE(parsed->exchanges.size(), 2u);
  if (parsed->exchanges.empty()) return *parsed;
  EXPECT_EQ(parsed->exchanges[0].command, kGetChipInfo);
  EXPECT_EQ(parsed->exchanges[0].response, kReferenceChipInfo);
  for (std::size_t i = 1; i < parsed->exchanges.size(); ++i) {
    const Bytes& c = parsed->exchanges[i].command;
    SCOPED_TRACE("exchange " + std::to_string(i) + ": " + trace::hex(c));
    if (c.size() < 4) {
      ADD_FAILURE() << "short command";
      continue;
    }
    EXPECT_EQ(c[0], 0x00);    // never secure messaging
    EXPECT_NE(c[1], 0x20);    // never VERIFY
    EXPECT_FALSE(c[1] == 0x2A && c[2] == 0x9E);  // never COMPUTE DIGITAL SIGNATURE
  }
  return *parsed;
}

std::vector<Bytes> commands_seen(VirtualCard& card) {
  auto log = card.commands();
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(card.clear_log());
  return log.value_or(std::vector<Bytes>{});
}

std::vector<Bytes> commands_of(const Trace& t) {
  std::vector<Bytes> out;
  for (const auto& e : t.exchanges) out.push_back(e.command);
  return out;
}

// The live session's USER channel, opened in one transaction as a card operation opens it.
void open_user_session(PcscCard& card) {
  auto s = session::in_transaction(card, [&] { return session::session(card, session::ChannelKind::User); });
  ASSERT_TRUE(s) << s.error();
}

TEST(PcscTrace, ASessionsChannelOpeningIsStoredAndReplaysThroughDeviceAuthentication) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto recording = std::make_shared<Recording>();
  PcscCard pcsc =
      PcscCard::with_random(PcscCard::create(), std::make_shared<test::SeededRandom>(7));
  pcsc.record_into(recording);
  commands_seen(card);

  open_user_session(pcsc);
  auto text = recording->take_text("open-channel");
  ASSERT_TRUE(text) << text.error();
  const Trace opening = stored(*text, "open-channel");
  EXPECT_EQ(opening.exchanges.back().command[1], 0x82);  // ends with EXTERNAL AUTHENTICATE
  EXPECT_EQ(opening.exchanges.back().response, (Bytes{0x90, 0x00}));
  // Raw and complete: exactly the commands the card received, in order.
  EXPECT_EQ(commands_of(opening), commands_seen(card));

  // The library authenticates against the recording as it did against the card: same
  // commands, every card answer accepted, nothing left over.
  auto replay = ReplayTransport::from_text(*text);
  ASSERT_TRUE(replay) << replay.error();
  test::SeededRandom same(7);
  auto keys = secure_channel::establish(*replay, *terminal::USER_TERMINALS(), same);
  ASSERT_TRUE(keys) << keys.error();
  replay->assert_finished();

  // What the session does under its channel is never stored, PIN or not.
  ASSERT_TRUE(pcsc.certificate(KeyKind::Signing));
  EXPECT_GT(recording->size(), 0u);
  EXPECT_EQ(refusal(recording->take_text("read-certificate")), kSecureMessagingRefused);
  ASSERT_TRUE(pcsc.verify_pin(*types::Pin::create(dnie().holder.pin)));
  EXPECT_EQ(refusal(recording->take_text("verify")), kSecureMessagingRefused);
  EXPECT_EQ(recording->size(), 0u);  // refused exchanges are wiped, not kept

  // Switched off, nothing more is recorded; switched on again, the live connection is.
  pcsc.record_into(nullptr);
  ASSERT_TRUE(pcsc.certificate(KeyKind::Authentication));
  EXPECT_EQ(recording->size(), 0u);
  auto again = std::make_shared<Recording>();
  pcsc.record_into(again);
  EXPECT_EQ(pcsc.pin_attempts(), 3);
  EXPECT_EQ(pcsc.connections(), 1u);
  EXPECT_GT(again->size(), 0u);
  EXPECT_EQ(refusal(again->take("pin-attempts")), kSecureMessagingRefused);

  // A whole card operation from a fresh card is refused exactly where its channel opening
  // ends and secure messaging begins.
  pcsc.close_session();
  auto whole = std::make_shared<Recording>();
  PcscCard fresh =
      PcscCard::with_random(PcscCard::create(), std::make_shared<test::SeededRandom>(7));
  fresh.record_into(whole);
  ASSERT_TRUE(fresh.certificate(KeyKind::Authentication));
  EXPECT_EQ(refusal(whole->take_text("read-certificate")), refused_at(opening.exchanges.size()));
}

TEST(PcscTrace, APlaintextCertificateReadingReplaysThroughCertificateDiscovery) {
  // A real DNIe serves its certificates under secure messaging only, which no sanitised
  // trace can hold; this test card also serves them in plaintext.
  VirtualCard card = virtual_card::start_dnie_or_fail({.plain_files = true});
  auto transport =
      PcscTransport::connect_in_transaction(std::string_view(virtual_card::kReader));
  ASSERT_TRUE(transport) << transport.error();
  auto recording = std::make_shared<Recording>();
  trace::Recorded<PcscTransport&> recorded(*transport, recording);
  commands_seen(card);

  // The reference card's GET CHIP INFO first: it admits READ BINARY into the trace.
  EXPECT_EQ(recorded.transmit(kGetChipInfo), kReferenceChipInfo);
  auto auth = certificates::read_certificate(recorded, KeyKind::Authentication);
  ASSERT_TRUE(auth) << auth.error();
  auto sign = certificates::read_certificate(recorded, KeyKind::Signing);
  ASSERT_TRUE(sign) << sign.error();
  EXPECT_EQ(auth->der, dnie().holder.auth_certificate);
  EXPECT_EQ(sign->der, dnie().holder.sign_certificate);  // stored compressed

  auto text = recording->take_text("read-certificates");
  ASSERT_TRUE(text) << text.error();
  const Trace t = stored(*text, "read-certificates");
  EXPECT_EQ(commands_of(t), commands_seen(card));
  for (const auto& e : t.exchanges) {
    if (e.command[0] == 0x00) {
      EXPECT_THAT(e.command[1], ::testing::AnyOf(0xA4, 0xB0, 0xC0)) << trace::hex(e.command);
    }
  }

  auto replay = ReplayTransport::from_text(*text);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->transmit(kGetChipInfo), kReferenceChipInfo);
  auto replayed_auth = certificates::read_certificate(*replay, KeyKind::Authentication);
  ASSERT_TRUE(replayed_auth) << replayed_auth.error();
  auto replayed_sign = certificates::read_certificate(*replay, KeyKind::Signing);
  ASSERT_TRUE(replayed_sign) << replayed_sign.error();
  replay->assert_finished();
  EXPECT_EQ(*replayed_auth, *auth);
  EXPECT_EQ(*replayed_sign, *sign);
}

}  // namespace
