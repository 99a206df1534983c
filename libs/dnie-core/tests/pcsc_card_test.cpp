/*
 * Drives PcscCard, and the transport under it, against a scripted fake of the PC/SC calls, so it
 * needs neither a reader nor a running service. A test sets up readers and failures on a Rig,
 * calls the card, and compares the result and often the logged calls as well, so an extra or
 * reordered call shows up. The first half covers listing readers and deriving the card status from
 * them. The second half covers the refusal rule, by which a channel that fails late makes a
 * PcscCard turn down further channels, and what reaches the card when its session is dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "dnie_core/card.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "pcsc_fake.hpp"

using namespace pcsc_fake;
using dnie_core::card::DnieVersion;
using dnie_core::card::ReaderSnapshot;
using dnie_core::types::CardStatus;
using dnie_core::types::ReaderInfo;
using ::testing::IsEmpty;

namespace {

// Differs from the DNIe's ATR, so a reader holding it counts as having a card, but an unsupported
// one.
const Bytes kOtherAtr = {0x3B, 0x02, 0x14, 0x50};

TEST(PcscCard, MakingOneCallsNoPcscAndStartsEmpty) {
  Rig rig;
  PcscCard card = PcscCard::create(rig.env);
  EXPECT_THAT(rig.calls(), IsEmpty());
  EXPECT_FALSE(card.channel_refused());
  EXPECT_FALSE(card.session_open());
  EXPECT_EQ(card.connections(), 0u);
  EXPECT_EQ(card.channels(), 0u);
  EXPECT_EQ(debug_text(card),
            "PcscCard { channel_refused: false, session_open: false, connections: 0, channels: 0 }");
  std::ostringstream os;
  os << card;
  EXPECT_EQ(os.str(), debug_text(card));
}

TEST(PcscCardSnapshots, OneZeroTimeoutQueryOfEveryReaderInOrder) {
  Rig rig;
  // The names are out of alphabetical order on purpose of the check: the snapshots and the status
  // query must keep the order in which the service listed them.
  rig.fake->set_readers({{b("Lector B"), 0x22, dnie_atr_bytes()},
                         {b("Lector A"), 0x12, {}},
                         {b("Lector C"), 0x22, kOtherAtr}});
  auto s = PcscCard::snapshots(*rig.env);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<ReaderSnapshot>{
                    {"Lector B", dnie_atr_bytes()}, {"Lector A", std::nullopt}, {"Lector C", kOtherAtr}}));
  // One context serves the whole lookup and is released at the end. The fake would add a remark to
  // the status line if a reader's current state were not sent as unaware.
  EXPECT_EQ(rig.calls(), (Calls{"establish(user)", "list_readers",
                                "status_change(0 ms; Lector B; Lector A; Lector C)", "release"}));
}

// Which reported event states give the reader its ATR: PRESENT set with IGNORE,
// UNAVAILABLE and EMPTY clear; every other bit is ignored.
TEST(PcscCardSnapshots, AtrRuleTable) {
  struct Case {
    std::uint32_t event_state;
    bool atr;
  };
  // PRESENT is 0x20, EMPTY 0x10, UNAVAILABLE 0x08 and IGNORE 0x01. So 0x0030 has PRESENT and EMPTY
  // together and gives no ATR, while 0x01A2 is 0x100 + 0x80 + 0x20 + 0x02, with none of the three
  // blocking bits, and gives one. A comparison with the whole value instead of the bits would
  // break on the event counter in 0x00030022.
  const Case cases[] = {
      {0x0020, true},       // present
      {0x0022, true},       // present, changed
      {0x0222, true},       // present, mute
      {0x01A2, true},       // present, exclusive, in use
      {0x0062, true},       // present, ATR match
      {0x00030022, true},   // with the event counter in the high half
      {0x0024, true},       // present, unknown
      {0x0012, false},      // empty
      {0x0030, false},      // empty and present
      {0x0028, false},      // unavailable and present
      {0x0021, false},      // ignore and present
      {0x0000, false},
      {0x0002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.event_state);
    Rig rig;
    // The fake hands over an ATR in every case, even for an empty reader, so a missing one in the
    // snapshot can come only from the rule under test.
    rig.fake->set_readers({{b("Lector A"), c.event_state, dnie_atr_bytes()}});
    auto s = PcscCard::snapshots(*rig.env);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].atr.has_value(), c.atr);
    if (c.atr) { EXPECT_EQ(*(*s)[0].atr, dnie_atr_bytes()); }
  }
}

// A failure of any of the three steps: no service or no readers is an empty list.
TEST(PcscCardSnapshots, FailureTable) {
  struct Case {
    Op op;
    StatusCode code;
    bool empty;  // else NoReader
  };
  const Case cases[] = {
      {Op::Establish, code::kNoService, true},
      {Op::Establish, code::kServiceStopped, true},
      {Op::Establish, code::kNoReadersAvailable, true},
      {Op::Establish, 0x80100001, false},
      {Op::List, code::kNoReadersAvailable, true},
      {Op::List, code::kNoService, true},
      {Op::List, code::kServiceStopped, true},
      {Op::List, code::kUnknownReader, false},
      {Op::List, code::kInvalidHandle, false},
      {Op::StatusChange, code::kNoService, true},
      {Op::StatusChange, code::kServiceStopped, true},
      {Op::StatusChange, code::kNoReadersAvailable, true},
      {Op::StatusChange, code::kUnknownReader, false},
      {Op::StatusChange, 0x8010000A, false},  // time-out: never retried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " " << std::hex << c.code);
    Rig rig;
    rig.fake->set_readers({{b("Lector A"), 0x22, dnie_atr_bytes()}});
    // Just the next call of this operation fails. A retry would succeed and return Lector A, which
    // neither expected outcome allows.
    rig.fake->fail(c.op, {c.code});
    auto s = PcscCard::snapshots(*rig.env);
    if (c.empty) {
      ASSERT_TRUE(s);
      EXPECT_THAT(*s, IsEmpty());
    } else {
      EXPECT_EQ(s, std::unexpected(Error::NoReader));
    }
    auto calls = rig.calls();
    // A context that was established is always released; nothing is retried.
    if (c.op != Op::Establish) { EXPECT_EQ(calls.back(), "release"); }
    // Without a context there is nothing to list with, hence 0. Otherwise the count is 1 even when
    // listing itself fails, because the fake logs a call before it returns the scripted code.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "list_readers"), c.op == Op::Establish ? 0 : 1);
  }
}

// A new Rig has no readers, so the fake's list is a lone zero byte. The lookup must end there and
// still release its context.
TEST(PcscCardSnapshots, NoReadersNeedsNoStatusQuery) {
  Rig rig;
  auto s = PcscCard::snapshots(*rig.env);
  ASSERT_TRUE(s);
  EXPECT_THAT(*s, IsEmpty());
  EXPECT_EQ(rig.calls(), (Calls{"establish(user)", "list_readers", "release"}));
}

TEST(PcscCard, ReadersAndStatusComeFromTheSnapshots) {
  Rig rig;
  PcscCard card = PcscCard::create(rig.env);
  rig.fake->set_readers({{b("Lector A"), 0x12, {}}, {b("Lector B"), 0x22, kOtherAtr},
                         {b("Lector C"), 0x22, dnie_atr_bytes()}});
  // The second field says whether a card is present, whatever its kind: Lector B is true although
  // its ATR is not the DNIe's.
  EXPECT_EQ(card.readers(), (std::vector<ReaderInfo>{
                                {"Lector A", false}, {"Lector B", true}, {"Lector C", true}}));
  // A DNIe in any reader outranks another card in an earlier one, so Lector C decides the status
  // and not Lector B.
  EXPECT_EQ(card.status(), CardStatus::dnie("Lector C", DnieVersion::V4));

  rig.fake->set_readers({{b("Lector A"), 0x22, kOtherAtr}});
  EXPECT_EQ(card.status(), CardStatus::unsupported());
  rig.fake->set_readers({{b("Lector A"), 0x12, {}}});
  EXPECT_EQ(card.status(), CardStatus::no_card());

  // Two codes, because status() and readers() below each establish a context of their own and use
  // up one code.
  rig.fake->fail(Op::Establish, {code::kNoService, code::kNoService});
  EXPECT_EQ(card.status(), CardStatus::no_reader());
  EXPECT_EQ(card.readers(), std::vector<ReaderInfo>{});
  // Here the lookup itself fails, so the result is an error. With no service, above, it is a
  // successful status that says there is no reader.
  rig.fake->fail(Op::List, {code::kUnknownReader});
  EXPECT_EQ(card.status(), std::unexpected(Error::NoReader));
}

TEST(PcscCard, ANonUtf8ReaderNameIsShownLossilyAndConnectedByItsRawBytes) {
  Rig rig;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28, an opening bracket, cannot continue it; 0xE9
  // opens a three-byte one and is followed by a space. Each of the two broken starts becomes one
  // replacement character (EF BF BD) in the shown name, and the bracket and the space survive.
  const Bytes raw = {'L', 'e', 'c', 't', 'o', 'r', ' ', 0xC3, 0x28, 0xE9, ' ', '0', '0'};
  rig.fake->set_readers({{b("Lector A"), 0x22, kOtherAtr}, {raw, 0x22, dnie_atr_bytes()}});
  PcscCard card = PcscCard::create(rig.env);

  auto status = card.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, CardStatus::dnie("Lector \xEF\xBF\xBD(\xEF\xBF\xBD 00", DnieVersion::V4));

  auto reader = card.dnie_reader();
  ASSERT_TRUE(reader);
  // Connecting needs the name exactly as the service listed it; the shown text holds replacement
  // characters and would match no reader.
  EXPECT_EQ(*reader, raw);
  { ASSERT_TRUE(PcscTransport::connect(rig.env, *reader)); }
  EXPECT_EQ(rig.fake->connected_names(), std::vector<Bytes>{raw});
}

// With no name to give, the states that status() reports as values come back here as errors: no
// reader, no card, and a card of another kind.
TEST(PcscCard, DnieReaderFollowsTheCardStatus) {
  Rig rig;
  PcscCard card = PcscCard::create(rig.env);
  EXPECT_EQ(card.dnie_reader(), std::unexpected(Error::NoReader));
  rig.fake->set_readers({{b("Lector A"), 0x12, {}}});
  EXPECT_EQ(card.dnie_reader(), std::unexpected(Error::NoCard));
  rig.fake->set_readers({{b("Lector A"), 0x22, kOtherAtr}});
  EXPECT_EQ(card.dnie_reader(), std::unexpected(Error::UnsupportedCard));
  rig.fake->set_readers({{b("Lector A"), 0x22, kOtherAtr}, {b("Lector B"), 0x22, dnie_atr_bytes()},
                         {b("Lector C"), 0x22, dnie_atr_bytes()}});
  // Of two readers with a DNIe the first in listed order is taken, and the other card in Lector A
  // is passed over.
  EXPECT_EQ(card.dnie_reader(), b("Lector B"));
  rig.fake->fail(Op::List, {code::kInvalidHandle});
  EXPECT_EQ(card.dnie_reader(), std::unexpected(Error::NoReader));
}

// A session whose channel is a bare transport: enough to see what dropping it does.
struct PlainChannel final : session::Channel {
  explicit PlainChannel(PcscTransport t) : transport(std::move(t)) {}
  Result<Bytes> transmit(ByteView c) override { return transport.transmit(c); }
  // Fixed at true, so when session_open() turns false in a test, it is because the card object let
  // go of the session and not because the channel closed.
  bool is_open() const noexcept override { return true; }
  bool in_transaction() const noexcept override { return transport.in_transaction(); }
  Result<void> begin_transaction() override { return transport.begin_transaction(); }
  void end_transaction() noexcept override { transport.end_transaction(); }
  PcscTransport transport;
};

session::Session plain_session(PcscTransport t) {
  session::Session s;
  // The session owns the channel and the channel owns the transport, so destroying the session
  // also shuts the transport down.
  s.channel = std::make_unique<PlainChannel>(std::move(t));
  return s;
}

TEST(PcscCard, RefusalRuleTable) {
  struct Case {
    Error error;
    bool external_authenticate_sent;
    bool refused;
  };
  // Both conditions must hold: EXTERNAL AUTHENTICATE was sent, and the error is UnsupportedCard or
  // ChannelLost. A lost channel before that command does not refuse the card, and neither does
  // NoCard after it.
  const Case cases[] = {
      {Error::UnsupportedCard, true, true}, {Error::ChannelLost, true, true},
      {Error::UnsupportedCard, false, false}, {Error::ChannelLost, false, false},
      {Error::NoCard, true, false},         {Error::NoReader, true, false},
      {Error::PinNotVerified, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.error << " " << c.external_authenticate_sent);
    Rig rig;
    PcscCard card = PcscCard::create(rig.env);
    card.note_channel_failure(c.error, c.external_authenticate_sent);
    EXPECT_EQ(card.channel_refused(), c.refused);
    EXPECT_EQ(card.check_channel_allowed().has_value(), !c.refused);
  }
}

// The observing wrapper's flag feeds the rule: a failure before EXTERNAL AUTHENTICATE
// leaves the card usable, one after it refuses the card.
TEST(PcscCard, RefusalFollowsWhatTheWrapperSaw) {
  Rig rig;
  PcscCard card = PcscCard::create(rig.env);
  auto exchange = std::make_shared<Locked<Exchange>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
  ASSERT_TRUE(t);
  // The wrapper takes the transport over, while the test keeps its own pointers to the exchange
  // and the flag and can read what was seen.
  Watched<PcscTransport> watched(std::move(*t), exchange, flag);

  // The card turns down a GET CHALLENGE (84). That is a failure too, but the flag stays false, so
  // noting it as ChannelLost changes nothing.
  rig.fake->respond({Bytes{0x6A, 0x82}});
  EXPECT_EQ(watched.transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}), (Bytes{0x6A, 0x82}));
  card.note_channel_failure(Error::ChannelLost, flag->load());
  EXPECT_FALSE(card.channel_refused());

  // Instruction 82 is EXTERNAL AUTHENTICATE. Sending it sets the flag, even though the card
  // answers with an error status.
  rig.fake->respond({Bytes{0x69, 0x82}});
  EXPECT_EQ(watched.transmit(Bytes{0x00, 0x82, 0x00, 0x00, 0x02, 0x01, 0x02}), (Bytes{0x69, 0x82}));
  card.note_channel_failure(Error::UnsupportedCard, flag->load());
  EXPECT_TRUE(card.channel_refused());
  EXPECT_EQ(exchange->with([](Exchange& e) { return e.last_sw; }),
            (std::array<std::uint8_t, 2>{0x69, 0x82}));
}

TEST(PcscCard, ARefusedCardDropsItsSessionWithoutCardIoAndKeepsListing) {
  Rig rig;
  rig.fake->set_readers({{b("Lector A"), 0x22, dnie_atr_bytes()}});
  PcscCard card = PcscCard::create(rig.env);
  auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
  ASSERT_TRUE(t);
  // The session and both counters are put in directly, which spares the test a full channel
  // opening. The counters differ, so the debug text would show them swapped.
  detail::PcscCardAccess::session(card) = plain_session(std::move(*t));
  detail::PcscCardAccess::connections(card) = 1;
  detail::PcscCardAccess::channels(card) = 2;
  EXPECT_EQ(debug_text(card),
            "PcscCard { channel_refused: false, session_open: true, connections: 1, channels: 2 }");
  EXPECT_TRUE(card.check_channel_allowed());
  EXPECT_TRUE(card.session_open());

  card.note_channel_failure(Error::ChannelLost, true);
  // Counted after the failure is noted, so the shutdown calls checked below show that noting it
  // left the session alone and that the drop came later.
  const auto base = rig.fake->count();
  EXPECT_EQ(card.check_channel_allowed(), std::unexpected(Error::UnsupportedCard));
  EXPECT_FALSE(card.session_open());
  // Dropping the session shut its transport down (inside its transaction): the card is reset.
  EXPECT_EQ(rig.fake->calls_since(base), (Calls{"end(reset)", "disconnect(leave)", "release"}));

  // A later failure that would not refuse does not clear it; listing still works.
  card.note_channel_failure(Error::NoCard, false);
  EXPECT_TRUE(card.channel_refused());
  EXPECT_EQ(card.check_channel_allowed(), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(card.status(), CardStatus::dnie("Lector A", DnieVersion::V4));
  EXPECT_EQ(debug_text(card),
            "PcscCard { channel_refused: true, session_open: false, connections: 1, channels: 2 }");
  // A new card object tries again.
  EXPECT_TRUE(PcscCard::create(rig.env).check_channel_allowed());
}

// This transport comes from open(), which holds no transaction, so the shutdown has to begin one
// before it can end it with a reset. In the test above the transport was already inside one, and
// no begin appears.
TEST(PcscCard, DroppingACardWithASessionResetsTheCard) {
  Rig rig;
  std::size_t base = 0;
  {
    PcscCard card = PcscCard::create(rig.env);
    auto t = PcscTransport::open(rig.env, bytes("Lector A"));
    ASSERT_TRUE(t);
    detail::PcscCardAccess::session(card) = plain_session(std::move(*t));
    // Taken as the last step inside the scope, so what follows it in the log comes from the
    // destructors alone.
    base = rig.fake->count();
  }
  EXPECT_EQ(rig.fake->calls_since(base),
            (Calls{"begin", "end(reset)", "disconnect(leave)", "release"}));
}

}  // namespace
