// Secure channels over the real pcscd, with the virtual DNIe in vpcd's reader: the library
// reads its terminal tables from the settings file made at test time, and the card checks
// everything it is sent with its own OpenSSL code.

#include <gtest/gtest.h>

#include "dnie_core/apdu.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/terminal.hpp"
#include "ovek/hex.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"
#include "virtual_card/test_pki.hpp"

using namespace dnie_core;
using namespace dnie_core::pcsc_card;
using dnie_core::secure_channel::SecureChannel;
using virtual_card::VirtualCard;

namespace {

const std::string kReader = virtual_card::kReader;

std::string hex(ByteView b) { return ovek::hex::upper(b); }

// The device PKI of this process: the one the other suites of this executable use too, since
// the library reads its terminal tables once per process.
struct Setup {
  const virtual_card::pki::TestPki& pki = virtual_card::full_dnie().device;
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// The card is configured from the same PKI that the expectations compare with, so a certificate
// read through a channel can be checked byte for byte.
VirtualCard start_dnie() {
  virtual_card::Options o;
  o.dnie = virtual_card::dnie::format_config(setup().pki.card);
  return virtual_card::start_or_fail(std::move(o));
}

// A failed query is recorded without stopping the test, and the caller's comparison still runs on
// the fallback text.
std::string status(VirtualCard& card) {
  auto s = card.status();
  EXPECT_TRUE(s) << s.error();
  return s.value_or("");
}

// The status line the card must give while a channel is open. The count belongs to the virtual
// card, not to a connection, so a second channel expects 2 even on a new connection.
std::string terminal_of(const virtual_card::pki::TerminalRecord& r, int authentications) {
  return "sm=1 ifd=" + hex(r.ifd_chr) + " authentications=" + std::to_string(authentications);
}

// State shared by the watched transport and the channel built on it: both are given the same
// exchange and flag. The retry count is read back after open_retrying returns.
struct Hooks {
  SharedExchange exchange = std::make_shared<Locked<Exchange>>();
  SharedFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t retries = 0;
};

// ASSERT macros need a function returning void, so a failure is recorded here and handed back as
// null, which the caller turns into a fatal stop.
std::unique_ptr<Watched<PcscTransport>> connect(Hooks& hooks) {
  auto t = PcscTransport::connect_in_transaction(std::string_view(kReader));
  if (!t) {
    ADD_FAILURE() << t.error();
    return nullptr;
  }
  return std::make_unique<Watched<PcscTransport>>(std::move(*t), hooks.exchange, hooks.flag);
}

// Commands under the channel: the chip's certificate file and a challenge.
void exchange_under(SecureChannel& channel) {
  ASSERT_TRUE(apdu::select_master_file(channel));
  auto certificate = secure_channel::read_file(channel, {0x60, 0x1F}, 255, std::nullopt);
  ASSERT_TRUE(certificate) << certificate.error();
  EXPECT_EQ(*certificate, setup().pki.icc_component_certificate);
  auto challenge = channel.transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_TRUE(challenge) << challenge.error();
  // The last command byte asks for 8 random bytes; with the two status bytes the answer is 10
  // long.
  EXPECT_EQ(challenge->size(), 10u);
  EXPECT_EQ(hex(ByteView(*challenge).last(2)), "9000");
  auto missing = channel.transmit(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x12, 0x34});
  ASSERT_TRUE(missing);
  EXPECT_EQ(hex(*missing), "6A82") << "the card's refusal is an answer, not a failure";
  EXPECT_TRUE(channel.is_open());
}

TEST(SecureChannelService, OpensOnEachTableFromTheSettingsFile) {
  setup();
  VirtualCard card = start_dnie();
  // Kind 0 takes the user table, kind 1 the PIN table. The first round's channel is destroyed at
  // the end of its iteration, so the second opens its own connection to the same card, whose count
  // goes on to 2.
  for (std::uint8_t kind : {0, 1}) {
    Hooks hooks;
    auto transport = connect(hooks);
    ASSERT_TRUE(transport);
    auto channel = SecureChannel::open_retrying(std::move(transport), kind, hooks.exchange,
                                                hooks.flag, hooks.retries);
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_EQ(hooks.retries, 0u);
    EXPECT_TRUE(hooks.flag->load());
    const auto& record = kind == 0 ? setup().pki.user[0] : setup().pki.pin[0];
    EXPECT_EQ(status(card), terminal_of(record, kind + 1));
    exchange_under(*channel);
  }
}

TEST(SecureChannelService, SwitchesUserToPinAndBack) {
  setup();
  VirtualCard card = start_dnie();
  Hooks hooks;
  auto transport = connect(hooks);
  ASSERT_TRUE(transport);
  auto user = SecureChannel::open_retrying(std::move(transport), 0, hooks.exchange, hooks.flag,
                                           hooks.retries);
  ASSERT_TRUE(user) << user.error();
  exchange_under(*user);
  const unsigned resets_before = card.resets().value_or(0);

  // Cleared so that finding it set again proves the switch sent a new EXTERNAL AUTHENTICATE
  // through the same watched transport.
  hooks.flag->store(false);
  auto pin = SecureChannel::switch_to_pin(std::move(*user));
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_TRUE(hooks.flag->load());
  EXPECT_EQ(status(card), terminal_of(setup().pki.pin[0], 2));
  exchange_under(*pin);

  auto back = SecureChannel::switch_to_user(std::move(*pin));
  ASSERT_TRUE(back) << back.error();
  // Third authentication on this card: user 1, PIN 2, user again 3.
  EXPECT_EQ(status(card), terminal_of(setup().pki.user[0], 3));
  exchange_under(*back);
  EXPECT_EQ(card.resets().value_or(0), resets_before) << "a switch keeps the connection";
}

TEST(SecureChannelService, CardStillInASessionIsRetriedOnce) {
  setup();
  VirtualCard card = start_dnie();
  Hooks hooks;
  auto transport = connect(hooks);
  ASSERT_TRUE(transport);
  // A session on this connection that nobody holds any more: the card answers the next
  // plain command with 69 88.
  const auto user = terminal::USER_TERMINALS();
  // The keys returned here are dropped, so the card stays in a session that the library can no
  // longer speak in.
  ASSERT_TRUE(secure_channel::establish(*transport, *user));
  // The authentication above went through the watched transport and set the flag, so it is cleared
  // before the opening under test.
  hooks.flag->store(false);
  auto channel = SecureChannel::open_retrying(std::move(transport), 1, hooks.exchange, hooks.flag,
                                              hooks.retries);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(hooks.retries, 1u);
  // The hand-made session counts 1 and the retried opening 2; the attempt that met 69 88 added
  // none.
  EXPECT_EQ(status(card), terminal_of(setup().pki.pin[0], 2));
  exchange_under(*channel);
}

TEST(SecureChannelService, StaysClosedAfterItsFirstFailure) {
  setup();
  VirtualCard card = start_dnie();
  Hooks hooks;
  auto transport = connect(hooks);
  ASSERT_TRUE(transport);
  auto channel = SecureChannel::open_retrying(std::move(transport), 0, hooks.exchange, hooks.flag,
                                              hooks.retries);
  ASSERT_TRUE(channel) << channel.error();
  ASSERT_TRUE(card.remove());
  auto gone = channel->transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_FALSE(gone);
  EXPECT_FALSE(channel->is_open());
  EXPECT_EQ(channel->keys(), nullptr);
  // The card is put back and its log emptied first, so the empty log below shows that the channel
  // itself turned the command down.
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(card.clear_log());
  EXPECT_EQ(channel->transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}), std::unexpected(Error::ChannelLost));
  auto log = card.commands();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << "nothing reached the card";
}

}  // namespace
