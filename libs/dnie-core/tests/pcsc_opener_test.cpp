// The PC/SC card's channel opener over the recording PC/SC fake: what a failed connection
// or opening leaves behind, and that every operation's APDUs sit inside one transaction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dnie_core/pcsc_card.hpp"
#include "pcsc_fake.hpp"

using namespace pcsc_fake;
using dnie_core::types::KeyKind;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

types::DigestInfo digest() {
  return *types::DigestInfo::from_hash(types::HashAlgorithm::Sha256, Bytes(32, 1));
}

TEST(PcscCardOpener, NoUsableReaderMeansNoConnection) {
  struct Case {
    std::vector<Reader> readers;
    Error error;
  };
  const Case cases[] = {
      {{}, Error::NoReader},
      {{{b("Lector A"), 0x12, {}}}, Error::NoCard},
      {{{b("Lector A"), 0x22, {0x3B, 0x02, 0x14, 0x50}}}, Error::UnsupportedCard},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.fake->set_readers(c.readers);
    PcscCard card = PcscCard::create(rig.env);
    EXPECT_EQ(card.pin_attempts(), std::unexpected(c.error));
    EXPECT_EQ(card.certificate(KeyKind::Signing), std::unexpected(c.error));
    EXPECT_EQ(card.verify_pin(*types::Pin::create("12345678")), std::unexpected(c.error));
    EXPECT_EQ(card.connections(), 0u);
    EXPECT_FALSE(card.session_open());
    for (const std::string& call : rig.calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("connect")));
  }
}

TEST(PcscCardOpener, AnOpeningRefusedBeforeExternalAuthenticateLeavesTheCardUsable) {
  Rig rig;
  rig.fake->set_readers({{b("Lector A"), 0x22, dnie_atr_bytes()}});
  PcscCard card = PcscCard::create(rig.env);
  rig.fake->respond({Bytes{0x6D, 0x00}});  // GET CHIP INFO refused
  EXPECT_EQ(card.pin_attempts(), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(card.connections(), 1u);
  EXPECT_EQ(card.channels(), 1u);
  EXPECT_FALSE(card.session_open());
  EXPECT_FALSE(card.channel_refused());
  const Calls calls = rig.calls();
  // The connection's transaction begins before the reset and the first APDU; the failed
  // opening drops the transport, which resets the card inside that transaction.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(prefix, 0) == 0) return i;
    }
    ADD_FAILURE() << "no call " << prefix;
    return calls.size();
  };
  EXPECT_LT(at("begin"), at("reconnect"));
  EXPECT_LT(at("reconnect"), at("transmit"));
  EXPECT_LT(at("transmit"), at("end(reset)"));
  EXPECT_THAT(calls, Contains(HasSubstr("transmit(T0: 90 B8 00 00 07)")));

  // The next operation connects again.
  rig.fake->respond({Bytes{0x6D, 0x00}});
  EXPECT_EQ(card.pin_attempts(), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(card.connections(), 2u);
  // Signing without a verification never reaches the card.
  const auto before = rig.fake->count();
  EXPECT_EQ(card.sign(KeyKind::Signing, digest()), std::unexpected(Error::PinNotVerified));
  EXPECT_EQ(card.sign_with_remembered_pin(digest(), 1), std::unexpected(Error::PinNotVerified));
  EXPECT_THAT(rig.fake->calls_since(before), IsEmpty());
}

}  // namespace
