// The PC/SC transport and card listing over the real pcscd, with the virtual card in
// vpcd's reader "Virtual PCD 00 00".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "dnie_core/card.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "virtual_card/client.hpp"


using namespace dnie_core;
using namespace dnie_core::pcsc_card;
using dnie_core::card::DnieVersion;
using dnie_core::types::CardStatus;
using virtual_card::VirtualCard;

namespace {

const std::string kReader = virtual_card::kReader;
const Bytes kOtherAtr = {0x3B, 0x02, 0x14, 0x50};
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
const Bytes kChallengeReply = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x00};
// Each line maps a command to its reply. The second is a pattern: 00 CA 01 02 00 and 00 CA 00 01
// 00 both get 5A 90 00. Fixed replies let the tests compare whole answers.
const char* kScript =
    "00 84 00 00 08 => 01 02 03 04 05 06 07 08 90 00\n"
    "00 CA ?? ?? * => 5A 90 00\n";

virtual_card::Options with_atr(Bytes atr) {
  virtual_card::Options o;
  o.atr = std::move(atr);
  return o;
}

virtual_card::Options removed() {
  virtual_card::Options o;
  o.inserted = false;
  return o;
}

// Fills in the script only if the caller left it empty, so options that set just an ATR or an
// empty reader still get the usual replies.
VirtualCard start_card(virtual_card::Options options = {}) {
  if (options.script.empty()) options.script = kScript;
  return virtual_card::start_or_fail(std::move(options));
}

unsigned resets(VirtualCard& card) {
  auto n = card.resets();
  EXPECT_TRUE(n) << n.error();
  return n.value_or(0);
}

// Leaves the log in place, so the list keeps growing through a test and positions in it give the
// order in which commands arrived.
std::vector<Bytes> commands(VirtualCard& card) {
  auto c = card.commands();
  EXPECT_TRUE(c) << c.error();
  return c.value_or(std::vector<Bytes>{});
}

// The pointer refers into the caller's vector and is valid only as long as that vector is. Null
// means that the reader was not listed, which the tests assert against before using it. Other
// readers on the machine are passed over.
const card::ReaderSnapshot* find(const std::vector<card::ReaderSnapshot>& s) {
  for (const auto& r : s) {
    if (r.name == kReader) return &r;
  }
  return nullptr;
}

// ---- reader listing ------------------------------------------------------------------------

TEST(PcscServiceSnapshots, EmptyReader) {
  VirtualCard card = start_card(removed());
  auto s = PcscCard::snapshots();
  ASSERT_TRUE(s) << s.error();
  const auto* vpcd = find(*s);
  ASSERT_NE(vpcd, nullptr);
  // An empty reader is still listed; only its ATR is absent.
  EXPECT_EQ(vpcd->atr, std::nullopt);
  PcscCard pcsc = PcscCard::create();
  EXPECT_EQ(pcsc.status(), CardStatus::no_card());
  auto readers = pcsc.readers();
  ASSERT_TRUE(readers);
  // Checks for this reader among the others, as the machine may have more than one.
  EXPECT_THAT(*readers, ::testing::Contains(types::ReaderInfo{kReader, false}));
}

TEST(PcscServiceSnapshots, DnieAtrWithoutConnecting) {
  VirtualCard card = start_card();
  // The baseline has to be taken before the listing, so that a reset caused by it would show in
  // the comparison below.
  const unsigned before = resets(card);
  auto s = PcscCard::snapshots();
  ASSERT_TRUE(s) << s.error();
  const auto* vpcd = find(*s);
  ASSERT_NE(vpcd, nullptr);
  EXPECT_EQ(vpcd->atr, virtual_card::dnie_atr());
  PcscCard pcsc = PcscCard::create();
  EXPECT_EQ(pcsc.status(), CardStatus::dnie(kReader, DnieVersion::V4));
  auto readers = pcsc.readers();
  ASSERT_TRUE(readers);
  EXPECT_THAT(*readers, ::testing::Contains(types::ReaderInfo{kReader, true}));
  // The reader name comes back as bytes, hence the conversion from the string.
  EXPECT_EQ(pcsc.dnie_reader(), Bytes(kReader.begin(), kReader.end()));
  // Listing never connected: no reset and no APDU reached the card.
  EXPECT_EQ(resets(card), before);
  EXPECT_THAT(commands(card), ::testing::IsEmpty());
  EXPECT_EQ(debug_text(pcsc),
            "PcscCard { channel_refused: false, session_open: false, connections: 0, channels: 0 }");
}

TEST(PcscServiceSnapshots, AnotherAtr) {
  VirtualCard card = start_card(with_atr(kOtherAtr));
  auto s = PcscCard::snapshots();
  ASSERT_TRUE(s) << s.error();
  const auto* vpcd = find(*s);
  ASSERT_NE(vpcd, nullptr);
  EXPECT_EQ(vpcd->atr, kOtherAtr);
  PcscCard pcsc = PcscCard::create();
  EXPECT_EQ(pcsc.status(), CardStatus::unsupported());
  // Here there is a card, but not a DNIe, so the error differs from the NoReader given when there
  // is no reader.
  EXPECT_EQ(pcsc.dnie_reader(), std::unexpected(Error::UnsupportedCard));
}

// Run in a child process: pcsc-lite reads the socket name once per process.
TEST(PcscServiceAbsent, DISABLED_InChild) {
  // The variable is set by the parent test. Without it, a run that includes disabled tests would
  // reach the real service and fail, so the test skips itself.
  if (!std::getenv("PCSCLITE_CSOCK_NAME")) GTEST_SKIP() << "only run by NoServiceAtAll";
  auto s = PcscCard::snapshots();
  // With no service the listing succeeds and is empty. Only the calls that need a particular
  // reader, such as dnie_reader and the transports below, turn that into NoReader.
  ASSERT_TRUE(s);
  EXPECT_THAT(*s, ::testing::IsEmpty());
  PcscCard pcsc = PcscCard::create();
  EXPECT_EQ(pcsc.status(), CardStatus::no_reader());
  EXPECT_EQ(pcsc.readers(), std::vector<types::ReaderInfo>{});
  EXPECT_EQ(pcsc.dnie_reader(), std::unexpected(Error::NoReader));
  auto t = PcscTransport::open(std::string_view(kReader));
  ASSERT_FALSE(t);
  // The second field is empty here, whereas an unknown reader under a running service also carries
  // a code.
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoReader, std::nullopt}));
  auto c = PcscTransport::connect_in_transaction(std::string_view(kReader));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), (ConnectFailure{Error::NoReader, std::nullopt}));
}

TEST(PcscServiceAbsent, NoServiceAtAll) {
  // The path does not exist, so the child process finds no service behind the socket name.
  test_support::run_test_in_child("PcscServiceAbsent.DISABLED_InChild", "PCSCLITE_CSOCK_NAME",
                                  "/nonexistent/pcscd.comm");
}

// ---- transports ----------------------------------------------------------------------------

TEST(PcscServiceTransport, OpenNeitherResetsNorHoldsATransaction) {
  VirtualCard card = start_card();
  const unsigned before = resets(card);
  auto t = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->in_transaction());
  EXPECT_EQ(t->transmit(kChallenge), kChallengeReply);
  EXPECT_EQ(resets(card), before);
  // Another program can work with the card at the same time.
  auto other = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->transmit(Bytes{0x00, 0xCA, 0x01, 0x02, 0x00}), (Bytes{0x5A, 0x90, 0x00}));
  // The card keeps one log for both connections, so it shows the two programs' commands in the
  // order they were sent.
  EXPECT_EQ(commands(card), (std::vector<Bytes>{kChallenge, {0x00, 0xCA, 0x01, 0x02, 0x00}}));
}

TEST(PcscServiceTransport, DroppingATransportResetsTheCard) {
  VirtualCard card = start_card();
  // The count is followed step by step: open adds 0 and its drop 1, connect adds 1 and its drop 1,
  // connect_in_transaction adds 1 and its drop 1, which makes start + 5 at the end.
  const unsigned start = resets(card);
  {
    auto t = PcscTransport::open(std::string_view(kReader));
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->transmit(kChallenge));
    // Neither opening nor transmitting has reset the card, so the increase after the block comes
    // from the drop alone.
    EXPECT_EQ(resets(card), start);
  }
  EXPECT_EQ(resets(card), start + 1);
  {
    auto t = PcscTransport::connect(std::string_view(kReader));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(resets(card), start + 2);
  }
  EXPECT_EQ(resets(card), start + 3);
  {
    auto t = PcscTransport::connect_in_transaction(std::string_view(kReader));
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->in_transaction());
    EXPECT_EQ(resets(card), start + 4);
    EXPECT_EQ(t->transmit(kChallenge), kChallengeReply);
  }
  // Dropped inside its transaction: ended with a reset.
  EXPECT_EQ(resets(card), start + 5);
}

TEST(PcscServiceTransport, AResetByOneTransportLosesTheOthersChannel) {
  VirtualCard card = start_card();
  auto opened = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(opened) << opened.error();
  // The optional lets the test destroy this transport at a chosen moment, with b.reset(), while
  // the other one is still alive.
  std::optional<PcscTransport> b(std::move(*opened));
  EXPECT_EQ(b->transmit(kChallenge), kChallengeReply);

  auto a = PcscTransport::connect(std::string_view(kReader));  // resets the card
  ASSERT_TRUE(a) << a.error();
  // Taken after the reset and before b's attempts, so an unchanged size proves that they were
  // stopped before the card.
  const auto logged = commands(card).size();
  EXPECT_EQ(b->transmit(kChallenge), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(b->begin_transaction(), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(commands(card).size(), logged);  // nothing of b's reached the card
  // The transport that reset it goes on.
  EXPECT_EQ(a->transmit(kChallenge), kChallengeReply);
  // b's drop cannot begin a transaction on the reset card, so it does not reset it again.
  const unsigned before_drop = resets(card);
  b.reset();
  EXPECT_EQ(resets(card), before_drop);
  // The count rises by exactly one from the value taken before b was dropped, so this reset
  // belongs to `a` alone.
  ASSERT_TRUE(a->reset_with_retries());
  EXPECT_EQ(resets(card), before_drop + 1);
  EXPECT_EQ(a->transmit(kChallenge), kChallengeReply);  // its own reset loses nothing
}

TEST(PcscServiceTransport, ACardRemovedMidSessionIsNoCard) {
  VirtualCard card = start_card();
  auto t = PcscTransport::connect_in_transaction(std::string_view(kReader));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->transmit(kChallenge), kChallengeReply);

  auto removed = card.remove();
  ASSERT_TRUE(removed) << removed.error();
  // Removal is told apart from a reset by another program, which gives ChannelLost.
  EXPECT_EQ(t->transmit(kChallenge), std::unexpected(Error::NoCard));
  // Retrying does not help once the card is gone: the call gives up with the same error.
  auto reset = t->reset_with_retries();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().error, Error::NoCard);
  // A new connection finds no card either.
  auto again = PcscTransport::connect(std::string_view(kReader));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, Error::NoCard);
  EXPECT_EQ(PcscCard::create().status(), CardStatus::no_card());

  auto inserted = card.insert();
  ASSERT_TRUE(inserted) << inserted.error();
  // The old handle stays unusable; a new one works.
  EXPECT_FALSE(t->transmit(kChallenge));
  auto fresh = PcscTransport::connect(std::string_view(kReader));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->transmit(kChallenge), kChallengeReply);
}

TEST(PcscServiceTransport, ATransactionKeepsOtherProgramsOut) {
  VirtualCard card = start_card();
  // Both transports are opened before the transaction begins, so that the only thing b has to wait
  // for is its command.
  auto b = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(b) << b.error();
  auto a = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->begin_transaction());
  ASSERT_TRUE(a->in_transaction());

  const Bytes b_command = {0x00, 0xCA, 0x00, 0x01, 0x00};
  // Atomic because the main thread reads it while the other thread may still be running. The reply
  // needs no such care, as it is read only after the join.
  std::atomic<bool> b_done{false};
  // Starts as an error, so the comparison at the end cannot pass unless the thread has stored a
  // real reply.
  Result<Bytes> b_reply = std::unexpected(Error::NoReader);
  std::thread other([&] {
    b_reply = b->transmit(b_command);
    b_done = true;
  });

  // a works for a while inside its transaction; b's command has every chance to cut in.
  int a_count = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  // Runs for at least 400 ms and for at least 5 commands, however slow the machine is.
  while (std::chrono::steady_clock::now() < until || a_count < 5) {
    ASSERT_EQ(a->transmit(kChallenge), kChallengeReply);
    ++a_count;
  }
  EXPECT_FALSE(b_done.load()) << "another program's command ran inside the transaction";
  // Must come before the join: b's command waits for the transaction to end, so joining first
  // would wait forever.
  a->end_transaction();
  EXPECT_FALSE(a->in_transaction());
  other.join();

  auto log = commands(card);
  // The log must hold a's commands first and b's single one last, which proves the order on the
  // card itself and not just in the threads.
  ASSERT_EQ(log.size(), static_cast<std::size_t>(a_count + 1));
  for (int i = 0; i < a_count; ++i) EXPECT_EQ(log[static_cast<std::size_t>(i)], kChallenge);
  EXPECT_EQ(log.back(), b_command);
  // b's command waited for the transaction's end and then went through.
  EXPECT_EQ(b_reply, (Bytes{0x5A, 0x90, 0x00}));
}

TEST(PcscServiceTransport, ACardOnlyOfferingT1IsReachedWithT0OrT1) {
  // TD1 = 01: T=1 only.
  VirtualCard card = start_card(with_atr({0x3B, 0x80, 0x01, 0x81}));
  auto t = PcscTransport::connect(std::string_view(kReader));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->transmit(kChallenge), kChallengeReply);
}

TEST(PcscServiceTransport, AnUnknownReaderIsNoReader) {
  // No virtual card is started, because the call is refused on the reader's name.
  auto t = PcscTransport::open(std::string_view("No Such Reader 00 00"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoReader, code::kUnknownReader}));
}

TEST(PcscServiceTransport, TheWorkerThreadIsNamed) {
  VirtualCard card = start_card();
  auto t = PcscTransport::open(std::string_view(kReader));
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(t->transmit(kChallenge));  // the worker has run by now
  // The worker shows up among the process's threads by name.
  bool found = false;
  // On Linux each entry in this directory is one thread of the process, and its comm file holds
  // the thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // getline drops the trailing newline, so the name can be compared as it is. Linux keeps at
    // most 15 characters of a thread name, and this one has 9.
    std::getline(comm, name);
    if (name == "dnie-pcsc") found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
