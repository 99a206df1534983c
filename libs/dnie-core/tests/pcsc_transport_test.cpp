/*
 * Drives the PC/SC transport and its worker thread against a recording fake, and checks results
 * mostly by comparing the exact, ordered log of PC/SC calls. A test queues failures or replies on
 * the fake, opens a transport, sends requests to the worker and reads back the calls, the pauses
 * and the mapped error. Dropping the transport makes the worker shut the card down, so tests that
 * look at the shutdown put the transport in an inner scope and read the log after it. The worker
 * is either idle or in a transaction, and most tests pin down how a request, a failure or the
 * shutdown behaves in each state. The last group tests the wrapper that watches APDUs, using a
 * scripted inner transport and then the real one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dnie_core/pcsc_transport.hpp"
#include "pcsc_fake.hpp"

using namespace pcsc_fake;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// What an opening that succeeds at the first attempt logs. These are two entries, which is why a
// later test can skip them with calls_since(2).
const Calls kOpened = {"establish(user)", "connect(Lector A, shared, T0)"};
// An idle worker has no transaction to end with a reset, so it begins one just for that. The card
// is already reset by then, and the disconnect can leave it alone.
const Calls kIdleShutdown = {"begin", "end(reset)", "disconnect(leave)", "release"};
// The same shutdown without the begin, because the transaction that is already open is the one
// ended with the reset.
const Calls kTransactionShutdown = {"end(reset)", "disconnect(leave)", "release"};

// Takes the first list by value, so the shared constants above stay unchanged when a test extends
// them.
Calls cat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Queues the failures of one connect round before those of the next: one protocol mismatch
// followed by six resets gives seven codes.
std::vector<StatusCode> cat_codes(std::vector<StatusCode> a, const std::vector<StatusCode>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens a transport for tests in which opening is not the subject. ASSERT macros return void and
// cannot be used in a function with a result, so a failure is recorded by hand and the process
// aborts, there being no transport to return.
PcscTransport open_ok(Rig& rig, std::string_view reader = "Lector A") {
  auto t = PcscTransport::open(rig.env, bytes(reader));
  if (!t) {
    ADD_FAILURE() << t.error();
    std::abort();
  }
  return std::move(*t);
}

// ---- opening -------------------------------------------------------------------------------

TEST(PcscTransportOpen, ConnectsSharedWithT0AndHandsTheCardToTheWorker) {
  Rig rig;
  {
    // The inner scope drops the transport before the complete log is compared below.
    PcscTransport t = open_ok(rig);
    EXPECT_FALSE(t.in_transaction());
    EXPECT_EQ(rig.calls(), kOpened);  // neither reset nor in a transaction
    // No reply was queued, so the fake answers with its default, 90 00.
    auto r = t.transmit(Bytes{0x00, 0xA4, 0x04, 0x00});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{0x90, 0x00}));
  }
  // Comparing straight after the scope works only because the drop waits for the worker to finish
  // its shutdown calls.
  EXPECT_EQ(rig.calls(), cat(cat(kOpened, {"transmit(T0: 00 A4 04 00)"}), kIdleShutdown));
  // Every call on the card handle ran on the worker.
  for (const auto& name : rig.fake->handle_threads()) EXPECT_EQ(name, "dnie-pcsc");
  EXPECT_THAT(*rig.pauses, IsEmpty());
}

TEST(PcscTransportOpen, RefusesANameWithANulByteWithoutAnyPcscCall) {
  Rig rig;
  // PC/SC takes reader names as zero-terminated strings, so these three bytes would be read as
  // just "L" and could select another reader.
  const std::uint8_t name[] = {'L', 0x00, 'B'};
  auto t = PcscTransport::open(rig.env, ByteView(name));
  ASSERT_FALSE(t);
  // The code stays empty because no PC/SC call was made that could have returned one.
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoReader, std::nullopt}));
  EXPECT_THAT(rig.calls(), IsEmpty());
}

TEST(PcscTransportOpen, PassesTheRawNameBytesToConnect) {
  Rig rig;
  // 0xE9 followed by 0xFF is not valid UTF-8, so this name survives only if the transport passes
  // bytes on without decoding or converting them.
  const Bytes raw = {'L', 'e', 'c', 't', 'o', 'r', ' ', 0xE9, 0xFF};
  { auto t = PcscTransport::open(rig.env, raw); ASSERT_TRUE(t); }
  ASSERT_EQ(rig.fake->connected_names().size(), 1u);
  EXPECT_EQ(rig.fake->connected_names()[0], raw);
}

TEST(PcscTransportOpen, ContextFailureIsNoReaderWithoutCode) {
  Rig rig;
  // Each queued code fails one call of that kind, in order; once the queue is empty, calls succeed
  // again.
  rig.fake->fail(Op::Establish, {code::kNoService});
  auto t = PcscTransport::open(rig.env, bytes("Lector A"));
  ASSERT_FALSE(t);
  // The fake did return a status here, yet the failure carries none. A code is kept for a failed
  // connect, not for a context that could not be established.
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoReader, std::nullopt}));
  // No release follows, since no context was obtained.
  EXPECT_EQ(rig.calls(), Calls{"establish(user)"});
}

TEST(PcscTransportOpen, RetriesTransientFailuresWithPauses) {
  Rig rig;
  // Two failures mean the third attempt connects. Pauses fall only between attempts, so three
  // connects give two pauses.
  rig.fake->fail(Op::Connect, {code::kSharingViolation, code::kSharingViolation});
  PcscTransport t = open_ok(rig);
  EXPECT_EQ(rig.calls(), (Calls{"establish(user)", "connect(Lector A, shared, T0)",
                                "connect(Lector A, shared, T0)", "connect(Lector A, shared, T0)"}));
  EXPECT_EQ(*rig.pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
}

TEST(PcscTransportOpen, ProtocolMismatchRetriesWithT0OrT1AndKeepsItForResets) {
  Rig rig;
  // A mismatch on T=0 is not retried as it stands: the next connect offers T=0 or T=1 at once,
  // without a pause.
  rig.fake->fail(Op::Connect, {code::kProtoMismatch});
  PcscTransport t = open_ok(rig);
  ASSERT_TRUE(t.reset_with_retries());
  // The reconnect must offer the same protocols as the connect that succeeded. With T=0 alone, a
  // card that had just refused it could be lost at the first reset.
  EXPECT_EQ(rig.calls(), (Calls{"establish(user)", "connect(Lector A, shared, T0)",
                                "connect(Lector A, shared, T0|T1)", "begin",
                                "reconnect(shared, T0|T1, reset)", "end(leave)"}));
}

TEST(PcscTransportOpen, TransmitUsesTheActiveProtocolAfterAReconnect) {
  Rig rig;
  // An unsupported card on T=0 also leads to the second round, just as a mismatch does.
  rig.fake->fail(Op::Connect, {code::kUnsupportedCard});
  // The connect still reports T=0 as active; only the reconnect switches to T=1. The transmit has
  // to follow the protocol last reported, not the set that was offered.
  rig.fake->set_active_after_reconnect(kT1);
  PcscTransport t = open_ok(rig);
  ASSERT_TRUE(t.transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  ASSERT_TRUE(t.reset_with_retries());
  ASSERT_TRUE(t.transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  auto calls = rig.calls();
  // Index 3 is the first transmit: establish, the T=0 connect and the T=0 or T=1 connect come
  // before it.
  EXPECT_EQ(calls[3], "transmit(T0: 00 84 00 00 08)");
  EXPECT_EQ(calls.back(), "transmit(T1: 00 84 00 00 08)");
}

// Connection table: what a final SCardConnect failure becomes, and how many attempts it took.
TEST(PcscTransportOpen, ConnectionTable) {
  // The queued failures must use up all the attempts that the transport makes, or a later connect
  // would succeed and open the transport.
  struct Case {
    std::vector<StatusCode> failures;
    Error error;
    StatusCode code;
    int connects;
    int pauses;
  };
  const std::vector<StatusCode> six_resets(6, code::kResetCard);
  // A round allows six attempts with a pause between each two, so a code that stays transient
  // costs 6 connects and 5 pauses. Changing the protocols starts a new round without pausing: one
  // mismatch and then six resets make 1 + 6 = 7 connects, still with 5 pauses. Final codes such as
  // a missing card stop at the first attempt.
  const Case cases[] = {
      {{code::kNoSmartcard}, Error::NoCard, code::kNoSmartcard, 1, 0},
      {{code::kRemovedCard}, Error::NoCard, code::kRemovedCard, 1, 0},
      {std::vector<StatusCode>(6, code::kUnresponsiveCard), Error::UnsupportedCard,
       code::kUnresponsiveCard, 6, 5},
      {std::vector<StatusCode>(6, code::kUnpoweredCard), Error::UnsupportedCard,
       code::kUnpoweredCard, 6, 5},
      // Unsupported on T=0 leads to the T=0 or T=1 round, where it is final.
      {{code::kUnsupportedCard, code::kUnsupportedCard}, Error::UnsupportedCard,
       code::kUnsupportedCard, 2, 0},
      {{code::kProtoMismatch, code::kProtoMismatch}, Error::NoReader, code::kProtoMismatch, 2, 0},
      {six_resets, Error::NoReader, code::kResetCard, 6, 5},
      {std::vector<StatusCode>(6, code::kSharingViolation), Error::NoReader,
       code::kSharingViolation, 6, 5},
      // Six transient failures in the T=0 or T=1 round too.
      {cat_codes({code::kProtoMismatch}, six_resets), Error::NoReader, code::kResetCard, 7, 5},
      {{code::kUnknownReader}, Error::NoReader, code::kUnknownReader, 1, 0},
      {{code::kNoService}, Error::NoReader, code::kNoService, 1, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fake->fail(Op::Connect, c.failures);
    auto t = PcscTransport::open(rig.env, bytes("Lector A"));
    // The last queued code is the one reported, so it identifies the row. This needs every row to
    // have at least one failure.
    SCOPED_TRACE(::testing::Message() << std::hex << c.failures.back());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ConnectFailure{c.error, c.code}));
    auto calls = rig.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& s) { return s.starts_with("connect("); }),
              c.connects);
    EXPECT_EQ(static_cast<int>(rig.pauses->size()), c.pauses);
    // The context was established before the connect failed, so it still has to be released.
    EXPECT_EQ(calls.back(), "release");
  }
}

TEST(PcscTransportOpen, AWorkerThatCannotStartDropsTheHandle) {
  Rig rig;
  *rig.refuse_threads = true;
  // The card is already connected when the worker is started, so this failure has a handle to
  // clean up.
  auto t = PcscTransport::open(rig.env, bytes("Lector A"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoReader, std::nullopt}));
  // Without a worker there is no orderly shutdown with begin and end(reset). Dropping the handle
  // itself disconnects, and uses reset so that the card is not left as it was.
  EXPECT_EQ(rig.calls(), cat(kOpened, {"disconnect(reset)", "release"}));
}

// ---- the worker ----------------------------------------------------------------------------

TEST(PcscWorker, IdleRequests) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  const auto base = rig.fake->count();

  // The reply ends in 61 10, which announces 16 more bytes. The worker returns it as it is and
  // does not fetch them; that is left to the caller.
  rig.fake->respond({Bytes{0x01, 0x02, 0x61, 0x10}});
  EXPECT_EQ(t.call({Request::Transmit{{0x00, 0xB0, 0x00, 0x00, 0x10}}}),
            Reply(Bytes{0x01, 0x02, 0x61, 0x10}));
  rig.fake->fail(Op::Transmit, {code::kResetCard});
  EXPECT_EQ(t.call({Request::Transmit{{0x00, 0xB0}}}), Reply(std::unexpected(code::kResetCard)));
  // A reset while idle is wrapped in a transaction of its own, as the three last calls of the log
  // show. Success without data is an empty byte string.
  EXPECT_EQ(t.call({Request::Reset{}}), Reply(Bytes{}));
  EXPECT_EQ(t.call({Request::End{}}), Reply(Bytes{}));  // nothing to end: no PC/SC call
  EXPECT_EQ(rig.fake->calls_since(base),
            (Calls{"transmit(T0: 00 B0 00 00 10)", "transmit(T0: 00 B0)", "begin",
                   "reconnect(shared, T0, reset)", "end(leave)"}));
}

TEST(PcscWorker, IdleResetFailures) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  auto base = rig.fake->count();
  // When the begin fails there is no transaction, so the worker must neither reconnect nor send an
  // end.
  rig.fake->fail(Op::Begin, {code::kSharingViolation});
  EXPECT_EQ(t.call({Request::Reset{}}), Reply(std::unexpected(code::kSharingViolation)));
  EXPECT_EQ(rig.fake->calls_since(base), Calls{"begin"});

  base = rig.fake->count();
  rig.fake->fail(Op::Reconnect, {code::kRemovedCard});
  EXPECT_EQ(t.call({Request::Reset{}}), Reply(std::unexpected(code::kRemovedCard)));
  // The transaction begun for the reset is still ended.
  EXPECT_EQ(rig.fake->calls_since(base),
            (Calls{"begin", "reconnect(shared, T0, reset)", "end(leave)"}));
}

// If a failed begin changed the state, the next reset would skip its own begin and run with no
// transaction around it. The reset is used here as a probe, since its calls differ between the two
// states.
TEST(PcscWorker, BeginMovesToTheTransactionStateOnlyOnSuccess) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  auto base = rig.fake->count();
  rig.fake->fail(Op::Begin, {code::kRemovedCard});
  EXPECT_EQ(t.call({Request::Begin{}}), Reply(std::unexpected(code::kRemovedCard)));
  EXPECT_EQ(t.call({Request::Reset{}}), Reply(Bytes{}));  // still idle: its own begin and end
  EXPECT_EQ(rig.fake->calls_since(base),
            (Calls{"begin", "begin", "reconnect(shared, T0, reset)", "end(leave)"}));

  base = rig.fake->count();
  EXPECT_EQ(t.call({Request::Begin{}}), Reply(Bytes{}));
  EXPECT_EQ(t.call({Request::Reset{}}), Reply(Bytes{}));
  // No end(leave) follows the reconnect: a reset must not close a transaction that the caller
  // opened.
  EXPECT_EQ(rig.fake->calls_since(base), (Calls{"begin", "reconnect(shared, T0, reset)"}));
}

TEST(PcscWorker, InTransactionRequests) {
  Rig rig;
  {
    PcscTransport t = open_ok(rig);
    ASSERT_EQ(t.call({Request::Begin{}}), Reply(Bytes{}));
    // Counted after the begin, so the log below holds only what the worker did inside the
    // transaction and at its end.
    const auto base = rig.fake->count();
    EXPECT_EQ(t.call({Request::Transmit{{0x00, 0x20, 0x00, 0x00}}}), Reply(Bytes{0x90, 0x00}));
    EXPECT_EQ(t.call({Request::Begin{}}), Reply(Bytes{}));  // already in: no call
    // A failed reconnect must not move the worker back to idle. The second reset shows this, as it
    // logs a reconnect with no begin before it.
    rig.fake->fail(Op::Reconnect, {code::kUnresponsiveCard});
    EXPECT_EQ(t.call({Request::Reset{}}), Reply(std::unexpected(code::kUnresponsiveCard)));
    EXPECT_EQ(t.call({Request::Reset{}}), Reply(Bytes{}));  // still in the transaction
    EXPECT_EQ(t.call({Request::End{}}), Reply(Bytes{}));
    EXPECT_EQ(t.call({Request::End{}}), Reply(Bytes{}));  // idle now: no call
    EXPECT_EQ(rig.fake->calls_since(base),
              (Calls{"transmit(T0: 00 20 00 00)", "reconnect(shared, T0, reset)",
                     "reconnect(shared, T0, reset)", "end(leave)"}));
  }
  EXPECT_EQ(rig.calls().back(), "release");
}

TEST(PcscWorker, AFailedEndIsEndedOnceMoreAndLeavesTheTransaction) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  ASSERT_EQ(t.call({Request::Begin{}}), Reply(Bytes{}));
  const auto base = rig.fake->count();
  // Only the first end fails. The worker repeats it and the repeat succeeds, yet the caller still
  // gets the first error.
  rig.fake->fail(Op::End, {code::kInvalidHandle});
  EXPECT_EQ(t.call({Request::End{}}), Reply(std::unexpected(code::kInvalidHandle)));
  // The begin reaching the card proves that the state is idle: inside a transaction it would be
  // answered without a call.
  EXPECT_EQ(t.call({Request::Begin{}}), Reply(Bytes{}));  // idle: a new begin
  EXPECT_EQ(rig.fake->calls_since(base), (Calls{"end(leave)", "end(leave)", "begin"}));
}

TEST(PcscWorker, ReceiveBufferIsTheExtendedSizeAndZeroFilledAtStart) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  ASSERT_TRUE(t.transmit(Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}));
  // The fake notes the buffer offered at each transmit, so a single transmit gives one entry in
  // both lists.
  EXPECT_EQ(rig.fake->buffer_sizes(), std::vector<std::size_t>{65548});
  EXPECT_EQ(rig.fake->buffer_zeroed(), std::vector<bool>{true});
}

// Worker shutdown when the transport is dropped, for each state and failure.
TEST(PcscWorker, ShutdownTable) {
  // The failures are used up during the shutdown, one call each, and expected holds only the calls
  // made from the drop onwards.
  struct Case {
    const char* what;
    bool in_transaction;
    std::vector<std::pair<Op, StatusCode>> failures;
    Calls expected;
  };
  // A failed end(reset) is followed by end(leave) in both states; the idle row then disconnects
  // with reset, the in-transaction row with leave. A failed disconnect is tried once more with
  // reset. Whatever fails, the context is released last.
  const Case cases[] = {
      {"idle", false, {}, kIdleShutdown},
      {"idle, begin fails", false, {{Op::Begin, code::kRemovedCard}},
       {"begin", "disconnect(leave)", "release"}},
      {"idle, reset end fails", false, {{Op::End, code::kResetCard}},
       {"begin", "end(reset)", "end(leave)", "disconnect(reset)", "release"}},
      {"idle, disconnect fails", false, {{Op::Disconnect, code::kInvalidHandle}},
       {"begin", "end(reset)", "disconnect(leave)", "disconnect(reset)", "release"}},
      {"idle, begin and disconnect fail", false,
       {{Op::Begin, code::kRemovedCard}, {Op::Disconnect, code::kRemovedCard}},
       {"begin", "disconnect(leave)", "disconnect(reset)", "release"}},
      {"in transaction", true, {}, kTransactionShutdown},
      {"in transaction, reset end fails", true, {{Op::End, code::kRemovedCard}},
       {"end(reset)", "end(leave)", "disconnect(leave)", "release"}},
      {"in transaction, disconnect fails", true, {{Op::Disconnect, code::kRemovedCard}},
       {"end(reset)", "disconnect(leave)", "disconnect(reset)", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    std::size_t base = 0;
    {
      PcscTransport t = open_ok(rig);
      if (c.in_transaction) { ASSERT_TRUE(t.begin_transaction()); }
      // Queued after the opening and the optional begin, so that a Begin or End failure hits the
      // shutdown and not the preparation.
      for (auto [op, code] : c.failures) rig.fake->fail(op, {code});
      base = rig.fake->count();
    }
    EXPECT_EQ(rig.fake->calls_since(base), c.expected);
  }
}

TEST(PcscWorker, ACallAfterTheWorkerEndedIsAnInvalidHandle) {
  Rig rig;
  {
    PcscTransport t = open_ok(rig);
    // The exception is thrown on the worker's thread, inside the request. It must end the request
    // loop without skipping the shutdown, and the caller waiting for a reply must be woken rather
    // than left blocked.
    rig.fake->throw_on_transmit();
    // The worker fails while serving this request: the reply channel closes.
    EXPECT_EQ(t.call({Request::Transmit{{0x00, 0xB0}}}),
              Reply(std::unexpected(code::kInvalidHandle)));
    // And now the request channel is closed too.
    EXPECT_EQ(t.call({Request::Begin{}}), Reply(std::unexpected(code::kInvalidHandle)));
    // call() gives the raw status, while the public methods translate it: the invalid handle of a
    // dead worker becomes ChannelLost.
    auto r = t.transmit(Bytes{0x00, 0xB0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::ChannelLost);
    EXPECT_EQ(t.begin_transaction(), std::unexpected(Error::ChannelLost));
  }
  // The worker still shut the card down; the drop waited for it.
  EXPECT_EQ(rig.fake->calls_since(2), kIdleShutdown);
}

TEST(PcscWorker, AMovedFromTransportHasNoSender) {
  Rig rig;
  PcscTransport a = open_ok(rig);
  // The worker and its request channel go to b. The old object must answer with an error instead
  // of using a channel it no longer has.
  PcscTransport b = std::move(a);
  EXPECT_EQ(a.call({Request::Reset{}}), Reply(std::unexpected(code::kInvalidHandle)));  // NOLINT
  EXPECT_EQ(b.call({Request::Reset{}}), Reply(Bytes{}));
}

// ---- transactions and resets ---------------------------------------------------------------

TEST(PcscTransport, TransactionTable) {
  struct Case {
    StatusCode code;
    Error error;
  };
  // Once connected, codes are mapped differently from the connection table: a reset card is
  // NoReader while connecting but ChannelLost here, and an unresponsive one UnsupportedCard there
  // but ChannelLost here. The last row stands for codes with no entry of their own, which also
  // become ChannelLost.
  const Case cases[] = {
      {code::kUnknownReader, Error::NoReader},     {code::kReaderUnavailable, Error::NoReader},
      {code::kNoService, Error::NoReader},         {code::kServiceStopped, Error::NoReader},
      {code::kNoSmartcard, Error::NoCard},         {code::kRemovedCard, Error::NoCard},
      {code::kResetCard, Error::ChannelLost},      {code::kSharingViolation, Error::ChannelLost},
      {code::kInvalidHandle, Error::ChannelLost},  {code::kUnresponsiveCard, Error::ChannelLost},
      {0x80100001, Error::ChannelLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    // Checks the mapping alone first, then through a transmit and a begin, which must both use it.
    EXPECT_EQ(transaction_error(c.code), c.error);
    Rig rig;
    PcscTransport t = open_ok(rig);
    rig.fake->fail(Op::Transmit, {c.code});
    EXPECT_EQ(t.transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}), std::unexpected(c.error));
    rig.fake->fail(Op::Begin, {c.code});
    EXPECT_EQ(t.begin_transaction(), std::unexpected(c.error));
    // A refused begin must leave the flag down, or the next begin_transaction would be skipped and
    // its APDUs would run unprotected.
    EXPECT_FALSE(t.in_transaction());
  }
}

TEST(PcscTransport, BeginAndEndFollowTheGuard) {
  Rig rig;
  PcscTransport t = open_ok(rig);
  const auto base = rig.fake->count();
  t.end_transaction();  // not in one: nothing sent
  ASSERT_TRUE(t.begin_transaction());
  EXPECT_TRUE(t.in_transaction());
  ASSERT_TRUE(t.begin_transaction());  // guarded: no second Begin
  // The worker retries a failed end, so this one end_transaction produces both end(leave) entries
  // in the log.
  rig.fake->fail(Op::End, {code::kRemovedCard});
  t.end_transaction();  // its failure is ignored
  EXPECT_FALSE(t.in_transaction());
  EXPECT_EQ(rig.fake->calls_since(base), (Calls{"begin", "end(leave)", "end(leave)"}));
}

TEST(PcscTransport, ResetWithRetries) {
  struct Case {
    // Codes for successive reconnects; after the last one the reconnect succeeds. An empty result
    // means that the reset is expected to work in the end.
    std::vector<StatusCode> failures;
    std::optional<ConnectFailure> result;
    int resets;
  };
  auto six = [](StatusCode c) { return std::vector<StatusCode>(6, c); };
  // The limit is six attempts: five unpowered failures still succeed on the sixth, while six are
  // final. Unlike a connect, a reset that reports an unsupported card does not try other protocols
  // and stops after one attempt.
  const Case cases[] = {
      {{}, std::nullopt, 1},
      {{code::kResetCard, code::kSharingViolation}, std::nullopt, 3},
      {{code::kUnpoweredCard, code::kUnpoweredCard, code::kUnpoweredCard, code::kUnpoweredCard,
        code::kUnpoweredCard},
       std::nullopt, 6},
      // Reset table.
      {{code::kNoSmartcard}, ConnectFailure{Error::NoCard, code::kNoSmartcard}, 1},
      {{code::kRemovedCard}, ConnectFailure{Error::NoCard, code::kRemovedCard}, 1},
      {{code::kUnsupportedCard}, ConnectFailure{Error::UnsupportedCard, code::kUnsupportedCard}, 1},
      {six(code::kUnresponsiveCard),
       ConnectFailure{Error::UnsupportedCard, code::kUnresponsiveCard}, 6},
      {six(code::kUnpoweredCard), ConnectFailure{Error::UnsupportedCard, code::kUnpoweredCard}, 6},
      {six(code::kResetCard), ConnectFailure{Error::NoReader, code::kResetCard}, 6},
      {six(code::kSharingViolation), ConnectFailure{Error::NoReader, code::kSharingViolation}, 6},
      {{code::kUnknownReader}, ConnectFailure{Error::NoReader, code::kUnknownReader}, 1},
      {{code::kInvalidHandle}, ConnectFailure{Error::NoReader, code::kInvalidHandle}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures.size() << " failures");
    Rig rig;
    PcscTransport t = open_ok(rig);
    ASSERT_TRUE(t.begin_transaction());  // so each Reset is one reconnect
    // Queued once the transaction is open, so each code matches exactly one attempt of
    // reset_with_retries.
    rig.fake->fail(Op::Reconnect, c.failures);
    auto r = t.reset_with_retries();
    if (c.result) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.result);
    } else {
      EXPECT_TRUE(r);
    }
    auto calls = rig.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reconnect(shared, T0, reset)"), c.resets);
    // There is no pause before the first attempt or after the last: six resets mean five pauses.
    EXPECT_EQ(rig.pauses->size(), static_cast<std::size_t>(c.resets - 1));
    for (auto p : *rig.pauses) EXPECT_EQ(p, 250ms);
  }
}

TEST(PcscTransport, ConnectResetsTheCard) {
  Rig rig;
  auto t = PcscTransport::connect(rig.env, bytes("Lector A"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->in_transaction());
  // connect is an opening followed by a reset from idle, so the reset's own transaction is closed
  // again and the card is handed over outside any.
  EXPECT_EQ(rig.calls(), cat(kOpened, {"begin", "reconnect(shared, T0, reset)", "end(leave)"}));
}

TEST(PcscTransport, ConnectWhoseResetFailsDropsTheTransport) {
  Rig rig;
  // A missing card is not retried, so one code is enough to make the connect fail.
  rig.fake->fail(Op::Reconnect, {code::kNoSmartcard});
  auto t = PcscTransport::connect(rig.env, bytes("Lector A"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (ConnectFailure{Error::NoCard, code::kNoSmartcard}));
  // The shutdown tries the reset once more.
  EXPECT_EQ(rig.calls(), cat(cat(kOpened, {"begin", "reconnect(shared, T0, reset)", "end(leave)"}),
                             kIdleShutdown));
}

TEST(PcscTransport, ConnectInTransactionResetsInsideTheTransaction) {
  Rig rig;
  {
    auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->in_transaction());
    // The begin comes before the reset and no end follows, so no other program can reach the card
    // between the reset and the first APDU.
    EXPECT_EQ(rig.calls(), cat(kOpened, {"begin", "reconnect(shared, T0, reset)"}));
  }
  // Skips four entries: establish, connect, begin and reconnect.
  EXPECT_EQ(rig.fake->calls_since(4), kTransactionShutdown);
}

TEST(PcscTransport, ConnectInTransactionFailures) {
  {
    Rig rig;
    rig.fake->fail(Op::Begin, {code::kRemovedCard});
    auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ConnectFailure{Error::NoCard, code::kRemovedCard}));
    // Dropped while idle; the shutdown's own begin succeeds here.
    EXPECT_EQ(rig.calls(), cat(cat(kOpened, {"begin"}), kIdleShutdown));
  }
  {
    Rig rig;
    // A failed begin goes through the transaction mapping, so a reset card gives ChannelLost and
    // not the NoReader of a failed reset. The status code is kept either way.
    rig.fake->fail(Op::Begin, {code::kResetCard});
    auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ConnectFailure{Error::ChannelLost, code::kResetCard}));
  }
  {
    Rig rig;
    // The transaction is already open when the reset fails, so the drop ends it directly, with no
    // begin of its own.
    rig.fake->fail(Op::Reconnect, {code::kUnsupportedCard});
    auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ConnectFailure{Error::UnsupportedCard, code::kUnsupportedCard}));
    EXPECT_EQ(rig.calls(), cat(cat(kOpened, {"begin", "reconnect(shared, T0, reset)"}),
                               kTransactionShutdown));
  }
  {
    Rig rig;
    // A failed connect is passed on unchanged, before any transaction is tried.
    rig.fake->fail(Op::Connect, {code::kNoSmartcard});
    auto t = PcscTransport::connect_in_transaction(rig.env, bytes("Lector A"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ConnectFailure{Error::NoCard, code::kNoSmartcard}));
  }
}

TEST(PcscTransport, ConnectFailureDebugText) {
  // The code is printed in hexadecimal with capital letters, and an absent code as the word none.
  EXPECT_EQ(debug_text(ConnectFailure{Error::NoCard, code::kNoSmartcard}),
            "ConnectFailure { error: NoCard, code: 0x8010000C }");
  EXPECT_EQ(debug_text(ConnectFailure{Error::NoReader, std::nullopt}),
            "ConnectFailure { error: NoReader, code: none }");
}

// ---- the observing wrapper -----------------------------------------------------------------

class Scripted final : public transport::CardTransport {
 public:
  // Holds one reply for each transmit. A test must queue at least as many as it sends, since
  // front() on an empty deque is undefined.
  std::deque<Result<Bytes>> replies;
  std::vector<Bytes> sent;
  Result<Bytes> transmit(ByteView c) override {
    // Copies the command, because the view does not own the bytes and may outlive them.
    sent.emplace_back(c.begin(), c.end());
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
};

TEST(Watched, RaisesTheFlagOnExternalAuthenticateOnly) {
  struct Case {
    Bytes command;
    bool raises;
  };
  // The second byte must be 82 and the class byte 00 or 0C, the latter being the secure messaging
  // form. Two bytes are enough to decide, so {00, 82} raises the flag, while {82} alone has no
  // instruction byte and the classes 80 and 10 do not count.
  const Case cases[] = {
      {{0x00, 0x82, 0x00, 0x00, 0x08}, true}, {{0x0C, 0x82, 0x00, 0x00}, true},
      {{0x00, 0x82}, true},                   {{0x80, 0x82, 0x00, 0x00}, false},
      {{0x0C, 0x88, 0x00, 0x00}, false},      {{0x82}, false},
      {{}, false},                            {{0x10, 0x82, 0x00, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.command));
    Scripted inner;
    inner.replies = {Bytes{0x90, 0x00}};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Watched<Scripted> w(std::move(inner), std::make_shared<Locked<Exchange>>(), flag);
    (void)w.transmit(c.command);
    EXPECT_EQ(flag->load(), c.raises);
    // Watching must not alter the command: even the empty one reaches the inner transport as
    // given.
    EXPECT_EQ(w.inner().sent, std::vector<Bytes>{c.command});
  }
}

TEST(Watched, RecordsTheLastStatusWordAndPassesResultsThrough) {
  Scripted inner;
  inner.replies = {Bytes{0x01, 0x02, 0x69, 0x88}, Bytes{0x90}, Bytes{0x63, 0xC2},
                   std::unexpected(Error::NoCard), Bytes{0x6A, 0x82}};
  // Shared with the wrapper, so the test can read the state after the wrapper has taken its own
  // copy of the pointer.
  auto exchange = std::make_shared<Locked<Exchange>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Watched<Scripted> w(std::move(inner), exchange, flag);
  auto last = [&] { return exchange->with([](Exchange& e) { return e.last_sw; }); };
  using SW = std::array<std::uint8_t, 2>;

  EXPECT_EQ(w.transmit(Bytes{0x00, 0x82, 0x00, 0x00}), (Bytes{0x01, 0x02, 0x69, 0x88}));
  // The status word is the last two bytes of the reply: 01 02 69 88 gives 69 88.
  EXPECT_EQ(last(), (SW{0x69, 0x88}));
  EXPECT_EQ(w.transmit(Bytes{0x00, 0xB0}), Bytes{0x90});
  EXPECT_EQ(last(), std::nullopt);  // too short to carry a status word
  EXPECT_EQ(w.transmit(Bytes{0x00, 0x20}), (Bytes{0x63, 0xC2}));
  EXPECT_EQ(last(), (SW{0x63, 0xC2}));
  EXPECT_EQ(w.transmit(Bytes{0x00, 0x20}), std::unexpected(Error::NoCard));
  // An exchange without an answer clears the 63 C2 left by the previous one, so a reader cannot
  // mistake an old status word for the result of the failed command.
  EXPECT_EQ(last(), std::nullopt);
  EXPECT_EQ(w.transmit(Bytes{0x00, 0x84}), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(last(), (SW{0x6A, 0x82}));
  EXPECT_TRUE(flag->load());  // raised by the first command, never lowered by the wrapper
}

TEST(Watched, RecordsAnsweredExchangesWhileARecordingIsSet) {
  Scripted inner;
  // Four replies for four transmits. The 61 04 is consumed while recording is off, so only the
  // first and the last exchange are kept.
  inner.replies = {Bytes{0x6F, 0x00, 0x90, 0x00}, std::unexpected(Error::NoCard),
                   Bytes{0x61, 0x04}, Bytes{0x90, 0x00}};
  auto recording = std::make_shared<trace::Recording>();
  Watched<Scripted> w(std::move(inner), std::make_shared<Locked<Exchange>>(),
                      std::make_shared<std::atomic<bool>>(false), recording);
  const Bytes select{0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x15};
  (void)w.transmit(select);
  (void)w.transmit(Bytes{0x00, 0xA4, 0x04, 0x00});  // failed: left out
  // A null recording only stops the recording; commands are still forwarded and answered.
  w.record_into(nullptr);
  (void)w.transmit(select);  // not recording
  // Setting the same recording again adds to it, so the earlier exchange is still there when it is
  // taken.
  w.record_into(recording);
  (void)w.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, 0x04});

  auto taken = recording->take("select");
  // The streamed error() is evaluated only if the assertion fails, which matters because it may
  // not be called on a result that holds a value.
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->exchanges,
            (std::vector<trace::Exchange>{{select, {0x6F, 0x00, 0x90, 0x00}},
                                          {{0x00, 0xC0, 0x00, 0x00, 0x04}, {0x90, 0x00}}}));
}

TEST(Watched, WrapsAPcscTransport) {
  Rig rig;
  auto exchange = std::make_shared<Locked<Exchange>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Watched<PcscTransport> w(open_ok(rig), exchange, flag);
  // The begin sent next exchanges no APDU, so this reply is still waiting for the transmit after
  // it.
  rig.fake->respond({Bytes{0x69, 0x82}});
  ASSERT_TRUE(w.inner().begin_transaction());
  EXPECT_EQ(w.transmit(Bytes{0x0C, 0x82, 0x00, 0x00}), (Bytes{0x69, 0x82}));
  // The flag is up although the card answered 69 82: it tells that the command was sent, not that
  // it was accepted.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(exchange->with([](Exchange& e) { return e.last_sw; }),
            (std::array<std::uint8_t, 2>{0x69, 0x82}));
  EXPECT_TRUE(w.inner().in_transaction());
}

}  // namespace
