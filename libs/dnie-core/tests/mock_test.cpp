/*
 * Exercises a simulated identity card whose state is a PIN counter, a pending verification and at
 * most one remembered PIN with its owner and time. A right PIN creates the pending verification
 * and the next signature uses it up; sign_with_remembered_pin takes a pending verification first
 * and otherwise relies on the remembered PIN. Because calls change the card, the order of steps
 * inside a test matters, and the scenario table builds a new card for each block. The tests about
 * age replace the clock with one moved by hand, so the 300 second limit is checked without
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>

#include "dnie_core/mock.hpp"

using namespace dnie_core;
using namespace dnie_core::types;
using dnie_core::card::DnieVersion;
using dnie_core::mock::MockCard;
using dnie_core::mock::MockState;
using dnie_core::mock::mock_signature;
using dnie_core::remembered_pin::Instant;

namespace {

// Accepted by the default card and by the named scenarios; after with_pin it counts as a wrong PIN
// like any other.
const char* const kMockPin = "40961357";
// Well formed, so Pin::create takes it and the refusal comes from the card, at the cost of one
// attempt.
const char* const kWrongPin = "11111111";

// Dereferences the result unchecked, so the text must be one that Pin::create accepts.
Pin pin(const char* text) { return *Pin::create(text); }

// 32 bytes is the length of a SHA-256 hash; a different fill gives a different digest.
DigestInfo digest(std::uint8_t fill = 0x42) {
  return *DigestInfo::from_hash(HashAlgorithm::Sha256, Bytes(32, fill));
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Shared rather than held by value: the function given to the card copies the pointer, so a
  // later advance is seen by a card that already has its clock.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::seconds(5000));
  remembered_pin::MonotonicClock fn() const {
    // The captured copy also keeps the instant alive if the card outlives this object.
    return [now = now] { return *now; };
  }
  // Taking nanoseconds lets callers pass seconds or microseconds, which convert without loss.
  void advance(std::chrono::nanoseconds d) { *now += d; }
};

// An unknown name is recorded as a failure and replaced by a default card, so the test runs on;
// ASSERT cannot be used here because the function returns a value.
MockCard scenario(const char* name) {
  auto card = MockCard::from_scenario(name);
  if (!card) ADD_FAILURE() << "no scenario " << name;
  return card ? std::move(*card) : MockCard();
}

// The ASSERT leaves only this helper, not the calling test; it is needed because error() may be
// read only when there is no value.
template <class T>
void expect_error(const Result<T>& r, const Error& e, const std::string& where) {
  ASSERT_FALSE(r.has_value()) << where << ": expected " << e;
  EXPECT_EQ(r.error(), e) << where;
}

// An empty optional means that success is expected, which lets one table column describe both
// outcomes.
template <class T>
void expect(const Result<T>& r, const std::optional<Error>& e, const std::string& where) {
  if (e) {
    expect_error(r, *e, where);
  } else {
    EXPECT_TRUE(r.has_value()) << where << ": " << r.error();
  }
}

// ---- construction and debug text

TEST(MockCard, CreateAndDefaultAreTheReadyV4Card) {
  MockCard a = MockCard::create();
  MockCard b;
  const std::string fresh =
      "MockCard { state: Dnie(V4), pin: \"<redacted>\", remaining: 3, verified: false, "
      "expired: false, remembered: false }";
  EXPECT_EQ(debug_text(a), fresh);
  EXPECT_EQ(debug_text(b), fresh);
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), fresh);
  // The debug text hides the PIN, so using it is the way to show that create() accepts the default
  // one.
  EXPECT_TRUE(a.verify_pin(pin(kMockPin)));
}

TEST(MockCard, DebugTextShowsFlagsButNeverThePin) {
  MockCard card = MockCard::with_pin(scenario("expired"), "S3cretPin!");
  // Fills both places that hold the PIN, the accepted one and the remembered one, before the text
  // is made.
  ASSERT_TRUE(card.verify_pin_and_remember(pin("S3cretPin!"), 7));
  const std::string text = debug_text(card);
  EXPECT_EQ(text,
            "MockCard { state: Dnie(V4), pin: \"<redacted>\", remaining: 3, verified: true, "
            "expired: true, remembered: true }");
  // Follows from the equality above, but keeps its meaning if the expected text is ever edited.
  EXPECT_EQ(text.find("S3cretPin!"), std::string::npos);
}

TEST(MockState, DebugText) {
  EXPECT_EQ(debug_text(MockState::no_reader()), "NoReader");
  EXPECT_EQ(debug_text(MockState::no_card()), "NoCard");
  EXPECT_EQ(debug_text(MockState::unsupported_card()), "UnsupportedCard");
  EXPECT_EQ(debug_text(MockState::dnie(DnieVersion::V3)), "Dnie(V3)");
  EXPECT_EQ(debug_text(MockState::dnie(DnieVersion::V4)), "Dnie(V4)");
}

TEST(MockCard, Scenarios) {
  struct Case {
    const char* name;
    MockState state;
    // The raw counter, which stays at 3 without a card or reader, where pin_attempts reports an
    // error instead.
    std::uint8_t remaining;
    bool expired;
  } cases[] = {
      {"ready", MockState::dnie(DnieVersion::V4), 3, false},
      {"v3", MockState::dnie(DnieVersion::V3), 3, false},
      {"pin-2", MockState::dnie(DnieVersion::V4), 2, false},
      {"pin-1", MockState::dnie(DnieVersion::V4), 1, false},
      {"blocked", MockState::dnie(DnieVersion::V4), 0, false},
      {"expired", MockState::dnie(DnieVersion::V4), 3, true},
      {"no-card", MockState::no_card(), 3, false},
      {"no-reader", MockState::no_reader(), 3, false},
      {"unsupported", MockState::unsupported_card(), 3, false},
  };
  for (const auto& c : cases) {
    auto card = MockCard::from_scenario(c.name);
    ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(card->state(), c.state) << c.name;
    EXPECT_EQ(card->remaining(), c.remaining) << c.name;
    EXPECT_EQ(card->expired(), c.expired) << c.name;
    EXPECT_FALSE(card->verified()) << c.name;
    EXPECT_FALSE(card->remembered()) << c.name;
  }
  // Names must match exactly, including case, spaces and hyphen, and a full or empty counter has
  // no pin-3 or pin-0 alias.
  for (const char* name : {"Ready", " ready", "ready ", "", "READY", "pin-3", "pin-0", "v4",
                           "no_card", "ready\n"}) {
    EXPECT_FALSE(MockCard::from_scenario(name)) << "'" << name << "'";
  }
  // The explicit length of 6 keeps the zero byte in the view; a comparison that stopped at the
  // terminator would take it for "ready".
  EXPECT_FALSE(MockCard::from_scenario(std::string_view("ready\0", 6)));
}

TEST(MockCard, WithPinReplacesOnlyTheAcceptedPin) {
  MockCard card = MockCard::with_pin(scenario("pin-2"), "ABCDEFGH12");
  EXPECT_EQ(card.remaining(), 2);
  expect_error(card.verify_pin(pin(kMockPin)), Error::WrongPin(1), "old PIN");
  EXPECT_TRUE(card.verify_pin(pin("ABCDEFGH12")));
  // The counter went from 2 to 1 with the old PIN, and the right one restores it to 3, not to the
  // 2 the scenario started with.
  EXPECT_EQ(card.remaining(), 3);

  // No format check: a text no Pin can carry is accepted, and nothing matches it.
  MockCard odd = MockCard::with_pin(MockCard(), "1234");
  expect_error(odd.verify_pin(pin("12345678")), Error::WrongPin(2), "short accepted PIN");
  expect_error(odd.verify_pin(pin(kMockPin)), Error::WrongPin(1), "default PIN");
}

// ---- every scenario against every operation, each on a fresh card

TEST(MockCard, EveryScenarioAgainstEveryOperation) {
  const std::vector<ReaderInfo> present = {{"Tarnveil Mock Reader", true}};
  // Without a card the reader is still listed, flagged false; without a reader the list is empty.
  // In both cases readers() itself succeeds.
  const std::vector<ReaderInfo> absent = {{"Tarnveil Mock Reader", false}};
  const auto dnie4 = CardStatus::dnie("Tarnveil Mock Reader", DnieVersion::V4);
  const auto dnie3 = CardStatus::dnie("Tarnveil Mock Reader", DnieVersion::V3);
  using E = std::optional<Error>;
  const E ok = std::nullopt;

  struct Case {
    const char* name;
    std::vector<ReaderInfo> readers;
    CardStatus status;
    E state_error;     // certificate and pin_attempts
    // Compared only when state_error is empty, so the 0 in the rows without a usable card is never
    // checked.
    std::uint8_t attempts;
    E verify;          // verify_pin with the right PIN
    // A blocked card answers PinBlocked here rather than PinNotVerified, even though no PIN was
    // presented.
    E sign_unverified; // sign with no verification
    E sign_verified;   // sign after that verify_pin
    E remember;        // verify_pin_and_remember with the right PIN
    // In the blocked, no-card, no-reader and unsupported rows nothing was remembered, so this call
    // answers PinNotVerified and not the error of the card state that sign gives.
    E sign_remembered; // sign_with_remembered_pin right after it
    E sign_remembered_fresh;  // sign_with_remembered_pin on a fresh card
  } cases[] = {
      {"ready", present, dnie4, ok, 3, ok, Error::PinNotVerified, ok, ok, ok,
       Error::PinNotVerified},
      {"v3", present, dnie3, ok, 3, ok, Error::PinNotVerified, ok, ok, ok, Error::PinNotVerified},
      {"pin-2", present, dnie4, ok, 2, ok, Error::PinNotVerified, ok, ok, ok,
       Error::PinNotVerified},
      {"pin-1", present, dnie4, ok, 1, ok, Error::PinNotVerified, ok, ok, ok,
       Error::PinNotVerified},
      {"blocked", present, dnie4, ok, 0, Error::PinBlocked, Error::PinBlocked, Error::PinBlocked,
       Error::PinBlocked, Error::PinNotVerified, Error::PinNotVerified},
      {"expired", present, dnie4, ok, 3, ok, Error::PinNotVerified, ok, ok, ok,
       Error::PinNotVerified},
      {"no-card", absent, CardStatus::no_card(), Error::NoCard, 0, Error::NoCard, Error::NoCard,
       Error::NoCard, Error::NoCard, Error::PinNotVerified, Error::PinNotVerified},
      {"no-reader", {}, CardStatus::no_reader(), Error::NoReader, 0, Error::NoReader,
       Error::NoReader, Error::NoReader, Error::NoReader, Error::PinNotVerified,
       Error::PinNotVerified},
      {"unsupported", present, CardStatus::unsupported(), Error::UnsupportedCard, 0,
       Error::UnsupportedCard, Error::UnsupportedCard, Error::UnsupportedCard,
       Error::UnsupportedCard, Error::PinNotVerified, Error::PinNotVerified},
  };
  const DigestInfo di = digest();
  for (const auto& c : cases) {
    const std::string n = c.name;
    {
      auto card = scenario(c.name);
      auto readers = card.readers();
      ASSERT_TRUE(readers) << n;
      EXPECT_EQ(*readers, c.readers) << n;
      EXPECT_EQ(card.status(), c.status) << n;
    }
    for (KeyKind kind : {KeyKind::Authentication, KeyKind::Signing}) {
      auto card = scenario(c.name);
      auto cert = card.certificate(kind);
      expect(cert, c.state_error, n + " certificate");
      if (cert) {
        EXPECT_EQ(cert->kind, kind) << n;
      }
    }
    {
      auto card = scenario(c.name);
      auto attempts = card.pin_attempts();
      expect(attempts, c.state_error, n + " pin_attempts");
      if (attempts) {
        EXPECT_EQ(*attempts, c.attempts) << n;
      }
    }
    {
      auto card = scenario(c.name);
      expect(card.verify_pin(pin(kMockPin)), c.verify, n + " verify_pin");
      if (!c.verify) {
        // Success refills the counter whatever it was: pin-1 also ends at 3.
        EXPECT_EQ(card.pin_attempts(), 3) << n;
      }
    }
    for (KeyKind kind : {KeyKind::Authentication, KeyKind::Signing}) {
      auto card = scenario(c.name);
      // Runs on the same card as the verified signature below, so it also shows that a refused
      // signature does not spoil a later verification.
      expect(card.sign(kind, di), c.sign_unverified, n + " sign unverified");
      (void)card.verify_pin(pin(kMockPin));
      auto sig = card.sign(kind, di);
      expect(sig, c.sign_verified, n + " sign verified");
      if (sig) {
        // The signature depends only on key and digest, so V3, V4 and expired cards give the same
        // bytes.
        EXPECT_EQ(*sig, mock_signature(kind, di)) << n;
      }
    }
    {
      auto card = scenario(c.name);
      expect(card.verify_pin_and_remember(pin(kMockPin), 7), c.remember, n + " remember");
      // c.remember holds the expected error, so its negation is true for success: a PIN is held
      // exactly when the call succeeded.
      EXPECT_EQ(card.remembered().has_value(), !c.remember) << n;
      auto sig = card.sign_with_remembered_pin(di, 7);
      expect(sig, c.sign_remembered, n + " sign_with_remembered_pin");
      if (sig) {
        // The call takes no key kind; it signs with the authentication key.
        EXPECT_EQ(*sig, mock_signature(KeyKind::Authentication, di)) << n;
      }
    }
    {
      auto card = scenario(c.name);
      expect(card.sign_with_remembered_pin(di, 7), c.sign_remembered_fresh,
             n + " sign_with_remembered_pin fresh");
      // The debug text serves as a snapshot of the state, to show that forgetting with nothing
      // held changes none of the fields it prints.
      const std::string before = debug_text(card);
      card.forget_pin(7);
      EXPECT_EQ(debug_text(card), before) << n;
    }
  }
}

// ---- PIN counter

TEST(MockCard, RightPinAfterTwoWrongOnesRestoresThreeAttempts) {
  MockCard card;
  expect_error(card.verify_pin(pin(kWrongPin)), Error::WrongPin(2), "first");
  expect_error(card.verify_pin(pin(kWrongPin)), Error::WrongPin(1), "second");
  EXPECT_EQ(card.pin_attempts(), 1);
  EXPECT_TRUE(card.verify_pin(pin(kMockPin)));
  EXPECT_EQ(card.pin_attempts(), 3);
}

TEST(MockCard, ThirdWrongPinBlocks) {
  MockCard card;
  (void)card.verify_pin(pin(kWrongPin));
  (void)card.verify_pin(pin(kWrongPin));
  // The attempt that brings the counter to 0 is reported as PinBlocked, never as WrongPin(0).
  expect_error(card.verify_pin(pin(kWrongPin)), Error::PinBlocked, "third");
  EXPECT_EQ(card.pin_attempts(), 0);
  expect_error(card.verify_pin(pin(kMockPin)), Error::PinBlocked, "right PIN when blocked");
  EXPECT_EQ(card.remaining(), 0);  // a blocked card counts no further
}

TEST(MockCard, PinOneAndAWrongPinBlocksAtOnce) {
  MockCard card = scenario("pin-1");
  expect_error(card.verify_pin(pin(kWrongPin)), Error::PinBlocked, "wrong PIN");
  expect_error(card.verify_pin(pin(kMockPin)), Error::PinBlocked, "right PIN");
  EXPECT_EQ(card.pin_attempts(), 0);
  // Certificates need no PIN, so a blocked card still hands them out.
  EXPECT_TRUE(card.certificate(KeyKind::Signing));
  expect_error(card.sign(KeyKind::Signing, digest()), Error::PinBlocked, "sign");
}

TEST(MockCard, PinTwoAndAWrongPinLeavesOne) {
  MockCard card = scenario("pin-2");
  expect_error(card.verify_pin(pin(kWrongPin)), Error::WrongPin(1), "wrong PIN");
}

TEST(MockCard, WrongPinCancelsAPendingVerification) {
  MockCard card;
  ASSERT_TRUE(card.verify_pin(pin(kMockPin)));
  (void)card.verify_pin(pin(kWrongPin));
  // One wrong PIN leaves 2 attempts, so the card is not blocked: the error shows that the earlier
  // verification is gone.
  expect_error(card.sign(KeyKind::Signing, digest()), Error::PinNotVerified, "sign");
}

TEST(MockCard, OneVerificationAllowsOneSignature) {
  MockCard card;
  ASSERT_TRUE(card.verify_pin(pin(kMockPin)));
  EXPECT_TRUE(card.sign(KeyKind::Signing, digest()));
  // The first signature used the verification up. The next check shows that it is shared by both
  // keys, not kept for each one.
  expect_error(card.sign(KeyKind::Signing, digest()), Error::PinNotVerified, "second sign");
  expect_error(card.sign(KeyKind::Authentication, digest()), Error::PinNotVerified, "other key");
}

// ---- signatures

TEST(MockSignature, Formula) {
  // SHA-512 DigestInfo: 83 bytes, so index 83 wraps to the first byte again.
  Bytes hash(64);
  // Gives the 64 different values 0xC0 to 0xFF without overflow, so a byte taken from the wrong
  // position changes the result.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xC0 + i);
  const DigestInfo di = *DigestInfo::from_hash(HashAlgorithm::Sha512, hash);
  // 19 bytes of DER prefix plus the 64 hash bytes.
  ASSERT_EQ(di.der.size(), 83u);
  const Bytes auth = mock_signature(KeyKind::Authentication, di);
  const Bytes sign = mock_signature(KeyKind::Signing, di);
  ASSERT_EQ(auth.size(), 256u);
  ASSERT_EQ(sign.size(), 256u);
  // Byte i is seed ^ i ^ der[i % 83]. Here that is 0xA1 ^ 0 ^ 0x30 = 0x91, with 0x30 being the
  // SEQUENCE tag that opens the DER.
  EXPECT_EQ(auth[0], 0xA1 ^ 0x30);                // seed ^ 0 ^ der[0]
  EXPECT_EQ(sign[0], 0x51 ^ 0x30);
  // Index 19 is the first position after the prefix: 0xA1 ^ 0x13 ^ 0xC0 = 0x72.
  EXPECT_EQ(auth[19], 0xA1 ^ 19 ^ 0xC0);          // first hash byte
  EXPECT_EQ(auth[83], 0xA1 ^ 83 ^ 0x30);          // wraps to der[0]
  // 255 % 83 is 6, so the last byte uses der[6] on the fourth pass over the digest.
  EXPECT_EQ(auth[255], 0xA1 ^ 255 ^ di.der[255 % 83]);
  for (std::size_t i = 0; i < 256; ++i) {
    // Index and digest byte cancel out, leaving the XOR of the two seeds, 0xA1 ^ 0x51 = 0xF0.
    EXPECT_EQ(auth[i] ^ sign[i], 0xF0) << i;  // differ in every byte
  }
  EXPECT_EQ(mock_signature(KeyKind::Signing, di), sign);
  EXPECT_NE(mock_signature(KeyKind::Signing, digest(0x01)), mock_signature(KeyKind::Signing, digest(0x02)));
}

TEST(MockCard, SignaturesOfBothKeysDifferAndRepeat) {
  MockCard card;
  const DigestInfo di = digest();
  // Verifies before each signature, because the previous one consumed the verification.
  auto signed_with = [&](KeyKind kind) {
    EXPECT_TRUE(card.verify_pin(pin(kMockPin)));
    return *card.sign(kind, di);
  };
  const Bytes s1 = signed_with(KeyKind::Signing);
  const Bytes a1 = signed_with(KeyKind::Authentication);
  const Bytes s2 = signed_with(KeyKind::Signing);
  EXPECT_EQ(s1, s2);
  // Stricter than comparing the vectors, which would pass with a single differing byte.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_NE(s1[i], a1[i]) << i;
}

// ---- remembered PIN

struct RememberedPinFlow : ::testing::Test {
  // Declaration order matters: members are initialised from top to bottom, so the clock must exist
  // before the card that uses it, and di before the signature computed from it. GoogleTest builds
  // a new fixture for each test.
  FakeClock clock;
  MockCard card = MockCard::with_clock(MockCard(), clock.fn());
  DigestInfo di = digest();
  Bytes auth_signature = mock_signature(KeyKind::Authentication, di);
};

TEST_F(RememberedPinFlow, PendingVerificationThenOwnersSevenAndNine) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  EXPECT_EQ(card.remembered()->owner, 7u);
  EXPECT_EQ(card.remembered()->verified_at, *clock.now);

  // The pending verification signs for any owner.
  EXPECT_EQ(card.sign_with_remembered_pin(di, 9), auth_signature);
  // The same call succeeded a line earlier thanks to the pending verification; with that spent,
  // owner 9 has no right to the PIN of owner 7.
  expect_error(card.sign_with_remembered_pin(di, 9), Error::PinNotVerified, "owner 9");
  ASSERT_TRUE(card.remembered());
  EXPECT_EQ(card.remembered()->owner, 7u);
  EXPECT_EQ(card.sign_with_remembered_pin(di, 7), auth_signature);
  EXPECT_EQ(card.sign_with_remembered_pin(di, 7), auth_signature);  // re-verified each time
  // Signing again presents the right PIN each time, so no attempts are lost, and no verification
  // is left over for a later sign.
  EXPECT_EQ(card.remaining(), 3);
  EXPECT_FALSE(card.verified());
}

TEST_F(RememberedPinFlow, SignUsesThePendingVerificationAndLeavesThePin) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  EXPECT_TRUE(card.sign(KeyKind::Signing, di));  // uses the pending verification
  // Plain sign does not fall back on the remembered PIN, although one is held.
  expect_error(card.sign(KeyKind::Signing, di), Error::PinNotVerified, "sign");
  EXPECT_TRUE(card.remembered());  // sign leaves it alone
}

TEST_F(RememberedPinFlow, AgeBoundaryAndRestartAfterEachSignature) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  // Spends the pending verification, so that the calls below depend on the age of the remembered
  // PIN.
  ASSERT_TRUE(card.sign_with_remembered_pin(di, 7));  // the pending verification
  const Instant t0 = card.remembered()->verified_at;

  // 299.999 s, one millisecond under the limit.
  clock.advance(std::chrono::microseconds(299'999'000));
  EXPECT_EQ(card.sign_with_remembered_pin(di, 7), auth_signature);
  EXPECT_EQ(card.remembered()->verified_at, t0 + std::chrono::microseconds(299'999'000));

  // 299.999 s after that signature: still usable, as the age restarted.
  clock.advance(std::chrono::microseconds(299'999'000));
  // 599.998 s have passed since the PIN was entered, which only works because the age counts from
  // the last signature.
  EXPECT_EQ(card.sign_with_remembered_pin(di, 7), auth_signature);

  // Exactly 300 s is already too old: the limit itself is excluded.
  clock.advance(std::chrono::seconds(300));
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "300 s");
  // The old PIN is removed, not just refused, so it cannot become usable again.
  EXPECT_FALSE(card.remembered());
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "gone");
}

TEST_F(RememberedPinFlow, ExpiredPinIsDiscardedWhoeverAsks) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  // Without this the pending verification would let owner 9 sign below.
  ASSERT_TRUE(card.sign(KeyKind::Authentication, di));
  clock.advance(std::chrono::seconds(299));
  expect_error(card.sign_with_remembered_pin(di, 9), Error::PinNotVerified, "young, owner 9");
  EXPECT_TRUE(card.remembered());  // another owner's young PIN stays
  clock.advance(std::chrono::seconds(1));
  // At 300 s a request from another owner is still refused, but this time it also removes the PIN,
  // so the age check does not depend on who asks.
  expect_error(card.sign_with_remembered_pin(di, 9), Error::PinNotVerified, "old, owner 9");
  EXPECT_FALSE(card.remembered());
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "owner 7");
}

TEST(MockCard, RememberReadsTheClockOnce) {
  // The clock moves on every reading; the PIN keeps the first one of the call.
  int readings = 0;
  MockCard ticking = MockCard::with_clock(MockCard(), [&] {
    ++readings;
    return Instant(std::chrono::seconds(readings * 100));
  });
  ASSERT_TRUE(ticking.verify_pin_and_remember(pin(kMockPin), 7));
  // Installing the clock takes no reading, and remembering takes one. A second reading would give
  // the verification and the stored time different instants.
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(ticking.remembered()->verified_at, Instant(std::chrono::seconds(100)));
}

TEST_F(RememberedPinFlow, WrongPinDiscardsTheRememberedOne) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  expect_error(card.verify_pin(pin(kWrongPin)), Error::WrongPin(2), "wrong PIN");
  EXPECT_FALSE(card.remembered());
  // Owner 7 is refused even though no signature was made since remembering, so the wrong PIN
  // cancelled the pending verification too.
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "owner 7");
}

TEST_F(RememberedPinFlow, WrongPinToRememberDiscardsThePreviousOne) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  // A failed call stores nothing for owner 9 and still removes what owner 7 had.
  expect_error(card.verify_pin_and_remember(pin(kWrongPin), 9), Error::WrongPin(2), "wrong");
  EXPECT_FALSE(card.remembered());
  EXPECT_FALSE(card.verified());
}

TEST_F(RememberedPinFlow, RightPinKeepsTheRememberedOne) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  ASSERT_TRUE(card.sign(KeyKind::Authentication, di));
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(card.verify_pin(pin(kMockPin)));
  ASSERT_TRUE(card.remembered());
  // The time is still that of the original call, 10 s ago: verify_pin does not renew the age,
  // unlike a signature with the remembered PIN.
  EXPECT_EQ(card.remembered()->verified_at, *clock.now - std::chrono::seconds(10));
}

TEST_F(RememberedPinFlow, NewRememberReplacesTheOwner) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 9));
  EXPECT_EQ(card.remembered()->owner, 9u);
  // Owner 1 never had a PIN remembered; this spends the pending verification so that the next two
  // calls test ownership.
  ASSERT_TRUE(card.sign_with_remembered_pin(di, 1));  // pending verification
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "owner 7");
  EXPECT_TRUE(card.sign_with_remembered_pin(di, 9));
}

TEST_F(RememberedPinFlow, ForgetPin) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  ASSERT_TRUE(card.sign(KeyKind::Authentication, di));
  // Only the owner can forget a PIN, so the request of owner 9 has no effect and owner 7 can still
  // sign.
  card.forget_pin(9);
  ASSERT_TRUE(card.remembered());
  EXPECT_TRUE(card.sign_with_remembered_pin(di, 7));
  card.forget_pin(7);
  EXPECT_FALSE(card.remembered());
  expect_error(card.sign_with_remembered_pin(di, 7), Error::PinNotVerified, "forgotten");
  card.forget_pin(7);  // nothing held: nothing happens
}

TEST_F(RememberedPinFlow, MovingACardMovesItsRememberedPin) {
  ASSERT_TRUE(card.verify_pin_and_remember(pin(kMockPin), 7));
  // The source must give up its copy, or the PIN would be held by two cards and forgetting it on
  // one would leave it on the other.
  MockCard moved = std::move(card);
  EXPECT_TRUE(moved.remembered());
  EXPECT_TRUE(moved.verified());
  EXPECT_FALSE(card.remembered());  // NOLINT(bugprone-use-after-move): checks the source is empty
}

// ---- certificates as the card reports them

TEST(MockCard, CertificateFields) {
  struct Case {
    KeyKind kind;
    std::size_t size;
    const char* subject;
    const char* serial;
  } cases[] = {
      {KeyKind::Authentication, 838,
       "CN=MOCK DNIE (AUTENTICACION), SERIALNUMBER=IDCES-00000000T, C=ES", "0A01"},
      {KeyKind::Signing, 830, "CN=MOCK DNIE (FIRMA), SERIALNUMBER=IDCES-00000000T, C=ES", "0A02"},
  };
  for (const auto& c : cases) {
    MockCard ready;
    MockCard expired = scenario("expired");
    auto live = ready.certificate(c.kind);
    auto old = expired.certificate(c.kind);
    ASSERT_TRUE(live && old);
    EXPECT_EQ(live->der.size(), c.size);
    EXPECT_EQ(live->subject, c.subject);
    EXPECT_EQ(live->issuer, "CN=AC DNIE 004, OU=DNIE, O=DIRECCION GENERAL DE LA POLICIA, C=ES");
    EXPECT_EQ(live->serial, c.serial);
    EXPECT_EQ(live->kind, c.kind);
    // 2025-01-01 to 2100-01-01 in UTC, the same dates that the DER carries.
    EXPECT_EQ(live->not_before, 1735689600);
    EXPECT_EQ(live->not_after, 4102444800);
    const bool auth = c.kind == KeyKind::Authentication;
    EXPECT_EQ(live->digital_signature, auth);
    EXPECT_EQ(live->non_repudiation, !auth);
    // Together with the two flags above this covers the nine key usage flags.
    EXPECT_FALSE(live->key_encipherment || live->data_encipherment || live->key_agreement ||
                 live->key_cert_sign || live->crl_sign || live->encipher_only ||
                 live->decipher_only);

    // "expired" changes the two times only, never the DER.
    EXPECT_EQ(old->not_before, 1672531200);
    EXPECT_EQ(old->not_after, 1704067200);
    // Puts the live times into a copy of the expired certificate and compares the whole, so a
    // difference in another compared field fails without being listed here.
    Certificate same = *old;
    same.not_before = live->not_before;
    same.not_after = live->not_after;
    EXPECT_EQ(same, *live);
  }
  MockCard card;
  EXPECT_NE(card.certificate(KeyKind::Authentication)->der,
            card.certificate(KeyKind::Signing)->der);
}

}  // namespace
