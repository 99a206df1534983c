// The handle over back ends of the tests' own: what reaches the back end, the
// PIN rule, error codes, empty results, a back end that throws, and the lock.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnie.h"
#include "dnie_core/mock.hpp"
#include "dnie_core/secret.hpp"
#include "dnie_ffi_internal.hpp"

using namespace dnie_core;
using namespace dnie_core::types;
using dnie_core::card::DnieVersion;
using dnie_core::dnie::Dnie;

namespace {

const std::uint8_t kPin[] = "40961357";
// Leaves out the NUL that the literal adds to the array.
constexpr std::size_t kPinLen = 8;

// The result is dereferenced unchecked because 32 bytes is the right length for SHA-256. The DER
// is 51 bytes long, a length that the tests below cut to 50 to spoil it.
Bytes sha256_digest_info(std::uint8_t fill) {
  return DigestInfo::from_hash(HashAlgorithm::Sha256, Bytes(32, fill))->der;
}

// What a scripted back end answers, and what reached it.
struct Script {
  // Operation names in order of arrival. A name is added before the answer is given, so an
  // operation that throws is listed too.
  std::vector<std::string> calls;
  std::string throw_on;  // name of the operation that throws, if any
  Result<std::vector<ReaderInfo>> readers = std::vector<ReaderInfo>{};
  // The defaults describe a working card, so a test sets only the answers it is about.
  Result<CardStatus> status = CardStatus::dnie("Reader 0", DnieVersion::V4);
  Result<Certificate> certificate = Certificate{};
  Result<std::uint8_t> attempts = std::uint8_t{3};
  Result<void> verify{};
  Result<Bytes> signature = Bytes(256, 0x5A);
  SecretBytes pin_seen;
  // Owner 0 is refused or dropped before the back end, so any other value here came through a
  // call.
  std::uint64_t owner_seen = 0;
  // Empty until an operation that takes a key kind arrives.
  std::optional<KeyKind> kind_seen;
  Bytes digest_seen;
};

// Answers from a Script that the test holds as well. Changes to the script after wrapping take
// effect on the next call, and what arrived can be read without access to the card inside the
// handle.
class ScriptedCard final : public Dnie {
 public:
  explicit ScriptedCard(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  Result<std::vector<ReaderInfo>> readers() override {
    enter("readers");
    return s_->readers;
  }
  Result<CardStatus> status() override {
    enter("status");
    return s_->status;
  }
  Result<Certificate> certificate(KeyKind kind) override {
    enter("certificate");
    s_->kind_seen = kind;
    return s_->certificate;
  }
  Result<std::uint8_t> pin_attempts() override {
    enter("pin_attempts");
    return s_->attempts;
  }
  Result<void> verify_pin(const Pin& pin) override {
    enter("verify_pin");
    // Copies the bytes, since the reference to the PIN is good only for the duration of the call.
    s_->pin_seen.assign(pin.bytes().begin(), pin.bytes().end());
    return s_->verify;
  }
  Result<Bytes> sign(KeyKind kind, const DigestInfo& d) override {
    enter("sign");
    s_->kind_seen = kind;
    s_->digest_seen = d.der;
    return s_->signature;
  }
  Result<void> verify_pin_and_remember(Pin pin, std::uint64_t owner) override {
    enter("verify_pin_and_remember");
    s_->pin_seen.assign(pin.bytes().begin(), pin.bytes().end());
    s_->owner_seen = owner;
    return s_->verify;
  }
  Result<Bytes> sign_with_remembered_pin(const DigestInfo& d, std::uint64_t owner) override {
    enter("sign_with_remembered_pin");
    s_->digest_seen = d.der;
    s_->owner_seen = owner;
    return s_->signature;
  }
  void forget_pin(std::uint64_t owner) noexcept override {
    // Does not go through enter: this method is noexcept, and a throw from it would end the
    // process.
    s_->calls.emplace_back("forget_pin");
    s_->owner_seen = owner;
  }

 private:
  void enter(const char* op) {
    s_->calls.emplace_back(op);
    // Thrown after the name is logged and before an answer is read, so a throwing operation leaves
    // kind_seen, pin_seen and the other records as they were.
    if (s_->throw_on == op) throw std::runtime_error(std::string("scripted failure in ") + op);
  }
  std::shared_ptr<Script> s_;
};

// Ties a handle to its script for one test. The destructor closes the handle even when a failed
// ASSERT leaves the test early.
struct Scripted {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Must stay below script: members are initialised in declaration order, and this initialiser
  // uses script.
  DnieHandle* handle = dnie_ffi::wrap(std::make_unique<ScriptedCard>(script));
  Scripted() = default;
  // Two copies would both close the same handle.
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;
  ~Scripted() { dnie_close(handle); }
  std::vector<std::string>& calls() { return script->calls; }
};

using Calls = std::vector<std::string>;

// ---- the PIN rule

struct PinRuleCase {
  const char* name;
  Result<std::uint8_t> attempts;
  // What the back end answers once the PIN is sent; it plays no part when verify_reached is false.
  Result<void> verify;
  DnieResultCode code;
  int attempts_out;  // -1: left unwritten
  bool verify_reached;
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const PinRuleCase& c, std::ostream* os) { *os << c.name; }

class PinRule : public ::testing::TestWithParam<PinRuleCase> {};

// Both functions read the counter first and send the PIN only if it is above 0. Case "blocked"
// reads 0, returns the blocked code, writes 0 and stops there. Case "wrong" reads 3, sends the
// PIN, gets WrongPin(2) and writes 2.
TEST_P(PinRule, BothVerifyFunctions) {
  const PinRuleCase& c = GetParam();
  for (bool remember : {false, true}) {
    for (bool with_out : {true, false}) {
      SCOPED_TRACE(std::string(remember ? "remember" : "verify") + (with_out ? "" : ", NULL out"));
      Scripted s;
      s.script->attempts = c.attempts;
      s.script->verify = c.verify;
      std::uint8_t out = 0xEE;
      std::uint8_t* out_ptr = with_out ? &out : nullptr;
      const DnieResultCode got =
          remember ? dnie_verify_pin_remember(s.handle, kPin, kPinLen, 42, out_ptr)
                   : dnie_verify_pin(s.handle, kPin, kPinLen, out_ptr);
      EXPECT_EQ(got, c.code);
      // With a NULL out pointer the local byte is not passed at all and keeps 0xEE. In case
      // "success" the counter reads 1 but 3 is expected, so the value written is the one after
      // verification and not the one read before.
      EXPECT_EQ(out, c.attempts_out < 0 ? 0xEE : (with_out ? c.attempts_out : 0xEE));
      Calls expected{"pin_attempts"};
      if (c.verify_reached)
        expected.emplace_back(remember ? "verify_pin_and_remember" : "verify_pin");
      // The whole list is compared, so a second counter read after the verification would fail
      // here too.
      EXPECT_EQ(s.calls(), expected);
      if (c.verify_reached) {
        // Exactly the eight digits must arrive, without the terminator.
        EXPECT_EQ(SecretBytes(kPin, kPin + kPinLen), s.script->pin_seen);
        if (remember) {
          EXPECT_EQ(s.script->owner_seen, 42u);
        }
      }
    }
  }
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, and they must be unique. In "last_attempt" the counter still reads 1, so the PIN is
// sent and the card itself answers that it is blocked.
INSTANTIATE_TEST_SUITE_P(
    Handle, PinRule,
    ::testing::Values(
        PinRuleCase{"blocked", std::uint8_t{0}, {}, DNIE_ERR_PIN_BLOCKED, 0, false},
        PinRuleCase{
            "attempts_fail", std::unexpected(Error::NoCard), {}, DNIE_ERR_NO_CARD, -1, false},
        PinRuleCase{"channel_lost_first",
                    std::unexpected(Error::ChannelLost),
                    {},
                    DNIE_ERR_CHANNEL_LOST,
                    -1,
                    false},
        PinRuleCase{"success", std::uint8_t{1}, {}, DNIE_OK, 3, true},
        PinRuleCase{"wrong", std::uint8_t{3}, std::unexpected(Error::WrongPin(2)),
                    DNIE_ERR_WRONG_PIN, 2, true},
        PinRuleCase{"last_attempt", std::uint8_t{1}, std::unexpected(Error::PinBlocked),
                    DNIE_ERR_PIN_BLOCKED, 0, true},
        PinRuleCase{"channel_lost", std::uint8_t{3}, std::unexpected(Error::ChannelLost),
                    DNIE_ERR_CHANNEL_LOST, -1, true},
        PinRuleCase{"not_implemented", std::uint8_t{2}, std::unexpected(Error::NotImplemented("x")),
                    DNIE_ERR_NOT_IMPLEMENTED, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The mock card, watched: once blocked, no PIN reaches it.
class Recording final : public Dnie {
 public:
  // The log is shared with the test, because the handle takes ownership of this object and the
  // test can no longer reach into it.
  Recording(mock::MockCard card, std::shared_ptr<Calls> log)
      : card_(std::move(card)), log_(std::move(log)) {}
  // The comma operator finishes the logging before the card is called, and the card's answer is
  // what gets returned. The other operations follow the same pattern.
  Result<std::vector<ReaderInfo>> readers() override { return log("readers"), card_.readers(); }
  Result<CardStatus> status() override { return log("status"), card_.status(); }
  Result<Certificate> certificate(KeyKind k) override {
    return log("certificate"), card_.certificate(k);
  }
  Result<std::uint8_t> pin_attempts() override { return log("pin_attempts"), card_.pin_attempts(); }
  Result<void> verify_pin(const Pin& pin) override {
    return log("verify_pin"), card_.verify_pin(pin);
  }
  Result<Bytes> sign(KeyKind k, const DigestInfo& d) override {
    return log("sign"), card_.sign(k, d);
  }
  Result<void> verify_pin_and_remember(Pin pin, std::uint64_t owner) override {
    return log("verify_pin_and_remember"), card_.verify_pin_and_remember(std::move(pin), owner);
  }
  Result<Bytes> sign_with_remembered_pin(const DigestInfo& d, std::uint64_t owner) override {
    return log("sign_with_remembered_pin"), card_.sign_with_remembered_pin(d, owner);
  }
  void forget_pin(std::uint64_t owner) noexcept override {
    log("forget_pin");
    card_.forget_pin(owner);
  }

 private:
  void log(const char* op) { log_->emplace_back(op); }
  mock::MockCard card_;
  std::shared_ptr<Calls> log_;
};

// A mock card is used here because the block must come from its own counter. Scenario "pin-1" has
// one attempt left: the wrong PIN takes it to 0, and later calls read 0 and stop.
TEST(Handle, NoPinReachesABlockedMockCard) {
  const std::uint8_t wrong[] = "11111111";
  auto log = std::make_shared<Calls>();
  DnieHandle* h =
      dnie_ffi::wrap(std::make_unique<Recording>(*mock::MockCard::from_scenario("pin-1"), log));

  // The last attempt is spent on the card itself...
  std::uint8_t left = 0xEE;
  EXPECT_EQ(dnie_verify_pin(h, wrong, kPinLen, &left), DNIE_ERR_PIN_BLOCKED);
  EXPECT_EQ(left, 0);
  // The counter read 1, so one PIN was let through.
  EXPECT_EQ(*log, (Calls{"pin_attempts", "verify_pin"}));

  // ...after which neither verify function sends a PIN, right or wrong.
  log->clear();
  EXPECT_EQ(dnie_verify_pin(h, kPin, kPinLen, &left), DNIE_ERR_PIN_BLOCKED);
  EXPECT_EQ(dnie_verify_pin_remember(h, kPin, kPinLen, 7, &left), DNIE_ERR_PIN_BLOCKED);
  EXPECT_EQ(dnie_verify_pin(h, wrong, kPinLen, nullptr), DNIE_ERR_PIN_BLOCKED);
  // Three calls leave three counter reads and no verification, so the handle asks the card anew
  // each time.
  EXPECT_EQ(*log, (Calls{"pin_attempts", "pin_attempts", "pin_attempts"}));
  dnie_close(h);
}

// ---- what reaches the back end

TEST(Handle, RefusedArgumentsNeverReachTheBackEnd) {
  // Each refused call has one thing wrong with it, and a live back end stands behind the handle,
  // so any call that slipped through would appear in the log.
  Scripted s;
  const Bytes di = sha256_digest_info(1);
  const Bytes hash(32, 1);
  DnieBuffer b{};
  DnieCertificate c{};
  std::uint8_t a = 0;
  EXPECT_EQ(dnie_status(s.handle, nullptr), DNIE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dnie_certificate(s.handle, 5, &c), DNIE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dnie_pin_attempts(s.handle, nullptr), DNIE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dnie_verify_pin(s.handle, kPin, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  EXPECT_EQ(dnie_verify_pin_remember(s.handle, kPin, kPinLen, 0, &a), DNIE_ERR_INVALID_ARGUMENT);
  // The DigestInfo is 51 bytes long; claiming 50 cuts off its last byte.
  EXPECT_EQ(dnie_sign(s.handle, 0, di.data(), 50, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  EXPECT_EQ(dnie_sign_hash(s.handle, 0, 3, hash.data(), 32, &b), DNIE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dnie_sign_remembered(s.handle, di.data(), di.size(), 0, &b), DNIE_ERR_INVALID_ARGUMENT);
  // Algorithm 2 does not go with a 32-byte hash.
  EXPECT_EQ(dnie_sign_hash_remembered(s.handle, 2, hash.data(), 32, 7, &b),
            DNIE_ERR_INVALID_DIGEST_INFO);
  // Owner 0 is not an error, but the request ends in the handle and is not passed on.
  EXPECT_EQ(dnie_forget_pin(s.handle, 0), DNIE_OK);
  // The streamed text is evaluated only if the assertion fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(s.calls().empty()) << s.calls().front();
}

TEST(Handle, ArgumentsReachTheBackEndAsGiven) {
  Scripted s;
  DnieBuffer b{};
  const Bytes di = sha256_digest_info(9);
  // ASSERT, because the buffer is read below and holds nothing if the call failed.
  ASSERT_EQ(dnie_sign(s.handle, DNIE_KEY_SIGNING, di.data(), di.size(), &b), DNIE_OK);
  EXPECT_EQ(s.script->kind_seen, KeyKind::Signing);
  EXPECT_EQ(s.script->digest_seen, di);
  EXPECT_EQ(Bytes(b.ptr, b.ptr + b.len), Bytes(256, 0x5A));
  dnie_buffer_free(&b);

  const Bytes hash(48, 3);
  ASSERT_EQ(dnie_sign_hash_remembered(s.handle, DNIE_HASH_SHA384, hash.data(), hash.size(), 77, &b),
            DNIE_OK);
  // The back end receives a DigestInfo and never the bare hash, so the expected bytes are built
  // from the hash in the same way.
  EXPECT_EQ(s.script->digest_seen, DigestInfo::from_hash(HashAlgorithm::Sha384, hash)->der);
  EXPECT_EQ(s.script->owner_seen, 77u);
  dnie_buffer_free(&b);

  EXPECT_EQ(dnie_forget_pin(s.handle, 5), DNIE_OK);
  EXPECT_EQ(s.script->owner_seen, 5u);
  // No counter read comes before the signatures: the check for a blocked PIN belongs to the verify
  // functions alone.
  EXPECT_EQ(s.calls(), (Calls{"sign", "sign_with_remembered_pin", "forget_pin"}));
}

// ---- errors and results

TEST(Handle, BackEndErrorsAreTagPlusOneAndWriteNothing) {
  // The order matters, because the expected code is the position in this list plus one: NoReader
  // gives 1, WrongPin gives 6 and NotImplemented gives 10.
  const Error errors[] = {Error::NoReader,
                          Error::NoCard,
                          Error::UnsupportedCard,
                          Error::ChannelLost,
                          Error::InvalidPinFormat,
                          Error::WrongPin(1),
                          Error::PinBlocked,
                          Error::PinNotVerified,
                          Error::InvalidDigestInfo("empty"),
                          Error::NotImplemented("APDU form not supported under secure messaging")};
  // Starts at 1 because 0 is DNIE_OK, and rises by one per error.
  DnieResultCode want = 1;
  for (const Error& e : errors) {
    SCOPED_TRACE(debug_text(e));
    Scripted s;
    s.script->status = std::unexpected(e);
    s.script->certificate = std::unexpected(e);
    s.script->attempts = std::unexpected(e);
    s.script->signature = std::unexpected(e);
    DnieCardStatus st;
    DnieCertificate c;
    DnieBuffer b;
    std::uint8_t a = 0xEE;
    // A pattern that no success would produce, so a partial write before the error is found by the
    // comparisons below.
    std::memset(&st, 0xAB, sizeof st);
    std::memset(&c, 0xAB, sizeof c);
    std::memset(&b, 0xAB, sizeof b);
    const DnieCardStatus st0 = st;
    const DnieCertificate c0 = c;
    const DnieBuffer b0 = b;
    const Bytes di = sha256_digest_info(1);
    EXPECT_EQ(dnie_status(s.handle, &st), want);
    EXPECT_EQ(dnie_certificate(s.handle, 0, &c), want);
    EXPECT_EQ(dnie_pin_attempts(s.handle, &a), want);
    EXPECT_EQ(dnie_sign(s.handle, 1, di.data(), di.size(), &b), want);
    EXPECT_EQ(dnie_sign_remembered(s.handle, di.data(), di.size(), 3, &b), want);
    EXPECT_EQ(std::memcmp(&st, &st0, sizeof st), 0);
    EXPECT_EQ(std::memcmp(&c, &c0, sizeof c), 0);
    EXPECT_EQ(std::memcmp(&b, &b0, sizeof b), 0);
    // Holds for WrongPin(1) too: the count inside that error is written by the verify functions
    // and not by dnie_pin_attempts.
    EXPECT_EQ(a, 0xEE);
    ++want;
  }
}

TEST(Handle, EmptyResultsAreNullWithLengthZero) {
  Scripted s;
  s.script->status = CardStatus::dnie("", DnieVersion::V3);
  // A successful signature of no bytes, to see that an empty result is not turned into an error.
  s.script->signature = Bytes{};
  Certificate cert;
  // A negative value must come through with its sign, which an unsigned conversion on the way
  // would lose.
  cert.not_before = -5;
  cert.not_after = 7;
  s.script->certificate = cert;

  DnieCardStatus st{};
  ASSERT_EQ(dnie_status(s.handle, &st), DNIE_OK);
  EXPECT_EQ(st.state, 3u);
  EXPECT_EQ(st.version, 3u);
  EXPECT_EQ(st.reader, nullptr);
  EXPECT_EQ(st.reader_len, 0u);

  DnieCertificate c;
  // Filled beforehand so that the nulls and zeros below must have been written by the call.
  std::memset(&c, 0xAB, sizeof c);
  ASSERT_EQ(dnie_certificate(s.handle, 1, &c), DNIE_OK);
  EXPECT_EQ(c.der, nullptr);
  EXPECT_EQ(c.der_len, 0u);
  EXPECT_EQ(c.subject, nullptr);
  EXPECT_EQ(c.issuer_len, 0u);
  EXPECT_EQ(c.serial, nullptr);
  EXPECT_EQ(c.not_before, -5);
  EXPECT_EQ(c.not_after, 7);
  // A result without buffers may still be handed to the free function.
  dnie_certificate_free(&c);

  DnieBuffer b;
  std::memset(&b, 0xAB, sizeof b);
  const Bytes di = sha256_digest_info(1);
  ASSERT_EQ(dnie_sign(s.handle, 0, di.data(), di.size(), &b), DNIE_OK);
  EXPECT_EQ(b.ptr, nullptr);
  EXPECT_EQ(b.len, 0u);
}

TEST(Handle, StatusOfEveryState) {
  // Pairs a core status with the plain numbers a C caller sees. They are written out so that
  // renumbering the constants would fail here.
  struct Case {
    CardStatus status;
    std::uint32_t state, version;
  };
  const Case cases[] = {{CardStatus::no_reader(), 0, 0},
                        {CardStatus::no_card(), 1, 0},
                        {CardStatus::unsupported(), 2, 0},
                        {CardStatus::dnie("ACS ACR39U 00 00", DnieVersion::V4), 3, 4}};
  for (const Case& c : cases) {
    Scripted s;
    s.script->status = c.status;
    DnieCardStatus st{};
    ASSERT_EQ(dnie_status(s.handle, &st), DNIE_OK);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.version, c.version);
    // A null reader stands for an empty name; the branch keeps std::string from being built from a
    // null pointer.
    EXPECT_EQ(st.reader == nullptr
                  ? std::string()
                  : std::string(reinterpret_cast<const char*>(st.reader), st.reader_len),
              c.status.reader);
    dnie_card_status_free(&st);
  }
}

// ---- a back end that throws

TEST(Handle, AThrowingBackEndBreaksTheLockForGood) {
  // The back-end operations that a handle function can reach and that may throw. forget_pin is
  // left out because it is noexcept.
  const char* throwing_ops[] = {"status",
                                "certificate",
                                "pin_attempts",
                                "verify_pin",
                                "sign",
                                "verify_pin_and_remember",
                                "sign_with_remembered_pin"};
  const Bytes di = sha256_digest_info(2);
  const Bytes hash(32, 2);
  for (const char* op : throwing_ops) {
    SCOPED_TRACE(op);
    Scripted s;
    s.script->throw_on = op;
    DnieCardStatus st{};
    DnieCertificate c{};
    DnieBuffer b{};
    std::uint8_t a = 0xEE;

    // Every function, in turn; the one that reaches the throwing operation
    // gives 12 and so does each after it.
    const auto all_calls = [&] {
      // A braced list is evaluated from left to right, so the calls run in the order written,
      // which a plain argument list would not promise. dnie_forget_pin comes last and cannot
      // throw, so at least one call always follows the one that breaks the lock.
      return std::vector<DnieResultCode>{
          dnie_status(s.handle, &st),
          dnie_certificate(s.handle, 0, &c),
          dnie_pin_attempts(s.handle, &a),
          dnie_verify_pin(s.handle, kPin, kPinLen, &a),
          dnie_sign(s.handle, 0, di.data(), di.size(), &b),
          dnie_verify_pin_remember(s.handle, kPin, kPinLen, 7, &a),
          dnie_sign_hash_remembered(s.handle, 0, hash.data(), hash.size(), 7, &b),
          dnie_forget_pin(s.handle, 7),
      };
    };
    const std::vector<DnieResultCode> first = all_calls();
    auto broke = std::find(first.begin(), first.end(), DNIE_ERR_LOCK_BROKEN);
    ASSERT_NE(broke, first.end());
    EXPECT_TRUE(std::all_of(broke, first.end(), [](DnieResultCode r) { return r == 12; }));
    // With "sign" as the throwing operation the first four calls give 0, and the fifth and those
    // after it give 12.
    EXPECT_TRUE(std::all_of(first.begin(), broke, [](DnieResultCode r) { return r == 0; }));
    // The throwing operation is the last one logged, so the calls after it were stopped in the
    // handle.
    EXPECT_EQ(s.calls().back(), op);

    // Nothing reaches the back end any more, and nothing is written.
    const std::size_t reached = s.calls().size();
    // From here on the back end would answer normally, so the 12s that follow can only come from
    // the handle's own record of the failure.
    s.script->throw_on.clear();
    // Calls before the break may have filled these results. Freeing them releases the memory and
    // sets the pointers to null, which lets the checks below show that nothing new was written.
    dnie_card_status_free(&st);
    dnie_certificate_free(&c);
    dnie_buffer_free(&b);
    a = 0xEE;
    const std::vector<DnieResultCode> again = all_calls();
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](DnieResultCode r) { return r == 12; }));
    EXPECT_EQ(s.calls().size(), reached);
    EXPECT_EQ(st.reader, nullptr);
    EXPECT_EQ(c.der, nullptr);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(a, 0xEE);

    // Argument checks still come first.
    EXPECT_EQ(dnie_verify_pin(s.handle, kPin, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
    // An empty DigestInfo keeps its own code, so the broken lock is looked at only after the
    // arguments.
    EXPECT_EQ(dnie_sign(s.handle, 0, nullptr, 0, &b), DNIE_ERR_INVALID_DIGEST_INFO);
    EXPECT_EQ(dnie_status(s.handle, nullptr), DNIE_ERR_INVALID_ARGUMENT);
  }
}

TEST(Handle, AnyThrownValueBreaksTheLock) {
  // Not only std::exception: whatever is thrown stays on this side.
  struct ThrowsInt final : public Dnie {
    Result<std::vector<ReaderInfo>> readers() override { throw 42; }
    Result<CardStatus> status() override { throw 42; }
    Result<Certificate> certificate(KeyKind) override { throw 42; }
    // dnie_verify_pin reads the counter first, so this text is what gets thrown in the test, and
    // not the int in verify_pin.
    Result<std::uint8_t> pin_attempts() override { throw "text"; }
    Result<void> verify_pin(const Pin&) override { throw 42; }
    Result<Bytes> sign(KeyKind, const DigestInfo&) override { throw 42; }
    Result<void> verify_pin_and_remember(Pin, std::uint64_t) override { throw 42; }
    Result<Bytes> sign_with_remembered_pin(const DigestInfo&, std::uint64_t) override { throw 42; }
    void forget_pin(std::uint64_t) noexcept override {}
  };
  DnieHandle* h = dnie_ffi::wrap(std::make_unique<ThrowsInt>());
  DnieHandle* other = dnie_ffi::wrap(std::make_unique<mock::MockCard>());
  std::uint8_t a = 0;
  EXPECT_EQ(dnie_verify_pin(h, kPin, kPinLen, &a), DNIE_ERR_LOCK_BROKEN);
  // This back end's forget_pin does nothing and cannot throw, so the code comes from the lock
  // broken by the call before.
  EXPECT_EQ(dnie_forget_pin(h, 1), DNIE_ERR_LOCK_BROKEN);
  // Another handle is not affected.
  EXPECT_EQ(dnie_pin_attempts(other, &a), DNIE_OK);
  EXPECT_EQ(a, 3);
  dnie_close(h);
  dnie_close(other);
}

// ---- the lock

// Counts how many calls are inside the back end at once.
class Overlap final : public Dnie {
 public:
  // Keeps references only, so both counters must outlive the handle that owns this object.
  Overlap(std::atomic<int>& inside, std::atomic<int>& most) : inside_(inside), most_(most) {}
  Result<std::vector<ReaderInfo>> readers() override { return std::vector<ReaderInfo>{}; }
  // hold() runs to its end before the answer is made, so the whole stay inside the back end is
  // counted.
  Result<CardStatus> status() override { return hold(), CardStatus::no_card(); }
  Result<Certificate> certificate(KeyKind) override { return hold(), Certificate{}; }
  Result<std::uint8_t> pin_attempts() override { return hold(), std::uint8_t{3}; }
  Result<void> verify_pin(const Pin&) override { return hold(), Result<void>{}; }
  Result<Bytes> sign(KeyKind, const DigestInfo&) override { return hold(), Bytes(1, 1); }
  Result<void> verify_pin_and_remember(Pin, std::uint64_t) override {
    return hold(), Result<void>{};
  }
  Result<Bytes> sign_with_remembered_pin(const DigestInfo&, std::uint64_t) override {
    return hold(), Bytes(1, 1);
  }
  void forget_pin(std::uint64_t) noexcept override { hold(); }

 private:
  // Counts the caller in, raises most_ if this is a new maximum, waits and counts the caller out.
  // If two calls overlap, the second sees now == 2 and leaves 2 in most_ for good. It is noexcept
  // because forget_pin calls it.
  void hold() noexcept {
    const int now = ++inside_;
    int seen = most_.load();
    // A failed exchange loads the current value into seen, so the loop ends as soon as another
    // thread has stored a maximum at least as high.
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    // Stretches the stay so that calls from different threads would very likely meet if the lock
    // did not keep them apart.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside_;
  }
  std::atomic<int>& inside_;
  std::atomic<int>& most_;
};

TEST(Handle, CallsOnOneHandleAreSerialised) {
  std::atomic<int> inside{0}, most{0};
  DnieHandle* h = dnie_ffi::wrap(std::make_unique<Overlap>(inside, most));
  const Bytes di = sha256_digest_info(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        DnieBuffer b{};
        DnieCardStatus st{};
        std::uint8_t a = 0;
        DnieResultCode r = DNIE_OK;
        // The offset by t makes the threads call different functions at the same time, so the lock
        // is tested across functions. In all there are 6 * 40 = 240 calls.
        switch ((t + i) % 4) {
          case 0: r = dnie_status(h, &st); break;
          case 1: r = dnie_verify_pin(h, kPin, kPinLen, &a); break;
          case 2: r = dnie_sign(h, 0, di.data(), di.size(), &b); break;
          default: r = dnie_forget_pin(h, 3); break;
        }
        if (r != DNIE_OK) ++failures;
        dnie_buffer_free(&b);
        dnie_card_status_free(&st);
      }
    });
  }
  // All threads must be done before the counters are judged and the handle is closed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1: a 0 would mean that no call had reached the back end.
  EXPECT_EQ(most.load(), 1);
  dnie_close(h);
}

// Blocks inside status() until released, or gives up after ten seconds.
class Gate final : public Dnie {
 public:
  Gate(std::promise<void>& entered, std::shared_future<void> release)
      : entered_(entered), release_(std::move(release)) {}
  Result<std::vector<ReaderInfo>> readers() override { return std::vector<ReaderInfo>{}; }
  Result<CardStatus> status() override {
    // A promise can be set only once, so status() may be called only once per Gate; a second call
    // would throw.
    entered_.set_value();
    // The time limit turns a deadlock into a failed test. If both handles shared a lock, the call
    // on the other one would wait until this gives up, and the error returned here would then show
    // in busy_result.
    if (release_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(Error::ChannelLost);
    }
    return CardStatus::no_card();
  }
  Result<Certificate> certificate(KeyKind) override { return Certificate{}; }
  Result<std::uint8_t> pin_attempts() override { return std::uint8_t{3}; }
  Result<void> verify_pin(const Pin&) override { return {}; }
  Result<Bytes> sign(KeyKind, const DigestInfo&) override { return Bytes{}; }
  Result<void> verify_pin_and_remember(Pin, std::uint64_t) override { return {}; }
  Result<Bytes> sign_with_remembered_pin(const DigestInfo&, std::uint64_t) override {
    return Bytes{};
  }
  void forget_pin(std::uint64_t) noexcept override {}

 private:
  // A reference, so the promise in the test must outlive the handle.
  std::promise<void>& entered_;
  std::shared_future<void> release_;
};

TEST(Handle, HandlesDoNotWaitForEachOther) {
  std::promise<void> entered, release;
  DnieHandle* busy = dnie_ffi::wrap(std::make_unique<Gate>(entered, release.get_future().share()));
  DnieHandle* idle = dnie_ffi::wrap(std::make_unique<mock::MockCard>());

  // Not a code the library is expected to return, so a thread that never stored its result is
  // noticed.
  DnieResultCode busy_result = -1;
  std::thread t([&] {
    DnieCardStatus st{};
    busy_result = dnie_status(busy, &st);
  });
  // Waits until the other thread is inside the back end; without this the idle handle might answer
  // before the busy one holds its lock.
  entered.get_future().wait();
  // While `busy` is held inside its back end, `idle` answers at once.
  std::uint8_t a = 0;
  EXPECT_EQ(dnie_pin_attempts(idle, &a), DNIE_OK);
  release.set_value();
  // Joining makes the write to busy_result visible here and ensures that no call is still using
  // the handle when it is closed.
  t.join();
  EXPECT_EQ(busy_result, DNIE_OK);
  dnie_close(busy);
  dnie_close(idle);
}

// ---- boundary helpers

}  // namespace

namespace {

// Caller bytes that end where readable memory ends: a PROT_NONE page follows them, so a read
// past the bytes the library needs stops the test.
class GuardedBytes {
 public:
  // The content must fit in one page, since it is placed so that its last byte is the last byte of
  // the first page. With 4096-byte pages and 20 bytes, data_ is base_ + 4076 and reading byte 20
  // touches the guard.
  explicit GuardedBytes(const Bytes& content) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Two pages are mapped together so that the guard is certain to lie directly after the data.
    base_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) std::abort();
    ::mprotect(base_ + page_, page_, PROT_NONE);
    data_ = base_ + page_ - content.size();
    std::memcpy(data_, content.data(), content.size());
  }
  // Releases the data page and the guard page, which were mapped as one block.
  ~GuardedBytes() { ::munmap(base_, 2 * page_); }
  const std::uint8_t* data() const { return data_; }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// Lengths beyond what a PIN, hash or DigestInfo can be are refused from the length alone:
// nothing is copied or scanned first, and no length ends the process.
TEST(Handle, LengthsAreCheckedBeforeTheBytesAreRead) {
  DnieHandle* handle = nullptr;
  ASSERT_EQ(dnie_open_mock(nullptr, &handle), DNIE_OK);
  const GuardedBytes pin(Bytes(20, 'A'));                   // printable, valid UTF-8 to the end
  const GuardedBytes digest(sha256_digest_info(0x11));      // a real DigestInfo, then the guard
  const GuardedBytes hash(Bytes(64, 0x22));
  // Every claimed length is larger than the bytes behind it, so reading as far as claimed would
  // run into the guard page. A copy sized by either of the last two could not even be allocated.
  for (std::size_t claimed : {std::size_t{4096}, std::size_t{64} << 20, SIZE_MAX / 2, SIZE_MAX}) {
    std::uint8_t attempts = 0xEE;
    EXPECT_EQ(dnie_verify_pin(handle, pin.data(), claimed, &attempts), DNIE_ERR_INVALID_PIN_FORMAT)
        << claimed;
    EXPECT_EQ(dnie_verify_pin_remember(handle, pin.data(), claimed, 7, &attempts),
              DNIE_ERR_INVALID_PIN_FORMAT) << claimed;
    // The card was not asked, so no count is written.
    EXPECT_EQ(attempts, 0xEE);
    for (std::int32_t kind : {0, 1}) {
      DnieBuffer out{};
      EXPECT_EQ(dnie_sign(handle, kind, digest.data(), claimed, &out), DNIE_ERR_INVALID_DIGEST_INFO)
          << claimed;
      EXPECT_EQ(dnie_sign_hash(handle, kind, DNIE_HASH_SHA512, hash.data(), claimed, &out),
                DNIE_ERR_INVALID_DIGEST_INFO) << claimed;
      // One check covers both signing calls, as out is passed to each and neither may fill it.
      EXPECT_EQ(out.ptr, nullptr);
    }
    DnieBuffer out{};
    EXPECT_EQ(dnie_sign_remembered(handle, digest.data(), claimed, 7, &out),
              DNIE_ERR_INVALID_DIGEST_INFO) << claimed;
    EXPECT_EQ(dnie_sign_hash_remembered(handle, DNIE_HASH_SHA256, hash.data(), claimed, 7, &out),
              DNIE_ERR_INVALID_DIGEST_INFO) << claimed;
  }
  // The same buffers at their true lengths still work, read up to the guard.
  std::uint8_t attempts = 0;
  // Sixteen letters are a well-formed PIN, so this time the answer comes from the card.
  EXPECT_EQ(dnie_verify_pin(handle, pin.data(), 16, &attempts), DNIE_ERR_WRONG_PIN);
  DnieBuffer out{};
  // The hash passes the argument checks, which read it up to the last byte before the guard; the
  // call is refused only because the PIN above was wrong.
  EXPECT_EQ(dnie_sign_hash(handle, 0, DNIE_HASH_SHA512, hash.data(), 64, &out),
            DNIE_ERR_PIN_NOT_VERIFIED);
  dnie_close(handle);
}

}  // namespace
