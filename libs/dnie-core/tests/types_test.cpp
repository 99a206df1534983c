/*
 * Checks the library's small value types at their edges: PIN text and its wiping, DigestInfo
 * parsing, error messages, card recognition, reader snapshots and the lifetime of a remembered
 * PIN. Where there are many inputs, a local table of cases is walked in a loop, and the case name
 * is often printed on failure. Factories such as Pin::create and DigestInfo::from_der return
 * either a value or an Error, so a test looks at which one it got before going further. The tests
 * share no mutable state and can run in any order; they have in common only a byte-filling helper
 * and one constant ATR.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <type_traits>

#include "dnie_core/card.hpp"
#include "dnie_core/pin.hpp"
#include "dnie_core/remembered_pin.hpp"
#include "dnie_core/types.hpp"

using namespace dnie_core;
using namespace dnie_core::types;
using dnie_core::card::DnieVersion;
using dnie_core::card::ReaderSnapshot;

namespace {

// The parentheses matter: Bytes{n, b} would be read as a list of two bytes, not as n copies of b.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

TEST(Pin, Bounds) {
  // The accepted characters run from 0x21 to 0x7E, so a space (0x20) and 0x7F fail even where the
  // length fits. Lengths 8 and 16 pass, 7 and 17 fail. The text is a std::string with an explicit
  // length of 9 in the last row, so the embedded NUL reaches the check; the literal is split there
  // because "\05678" would be read as an octal escape.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(8, '\x21'), true},   {std::string(16, '\x7E'), true},
      {"12345678", true},               {std::string(7, 'a'), false},
      {std::string(17, 'a'), false},    {"1234 5678", false},
      {"1234567\x7F", false},           {"1234567\x80", false},
      {"12345678\xC3\xA9", false},      {"", false},
      {std::string("1234\0" "5678", 9), false},
  };
  for (const auto& c : cases) {
    auto pin = Pin::create(c.text);
    EXPECT_EQ(pin.has_value(), c.ok) << "'" << c.text << "'";
    if (!pin) {
      EXPECT_EQ(pin.error(), Error::InvalidPinFormat);
      EXPECT_EQ(pin.error().message(), "the PIN must be 8 to 16 printable ASCII characters");
    }
  }
}

TEST(Pin, DebugTextIsRedacted) {
  auto pin = Pin::create("40961357");
  ASSERT_TRUE(pin);
  std::ostringstream os;
  os << *pin;
  EXPECT_EQ(os.str(), "Pin(<redacted>)");
  EXPECT_EQ(debug_text(*pin), "Pin(<redacted>)");
}

TEST(Pin, StorageReadsZeroAfterDestruction) {
  // Placement new into a local buffer keeps the bytes readable after the destructor has run.
  alignas(Pin) unsigned char storage[sizeof(Pin)];
  Pin* pin = new (storage) Pin(*Pin::create("ZZZZZZZZZZZZZZZZ"));
  // Shows that the characters lie inside the object itself; if they were kept elsewhere, the zero
  // check below would prove nothing about them.
  ASSERT_NE(std::memchr(storage, 'Z', sizeof storage), nullptr);
  pin->~Pin();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(Pin, MovedFromIsWiped) {
  alignas(Pin) unsigned char storage[sizeof(Pin)];
  Pin* source = new (storage) Pin(*Pin::create("QQQQQQQQ"));
  Pin target = std::move(*source);
  // The source has not been destroyed yet, so these zeros can only come from the move. The whole
  // object is compared, not just the characters.
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
  EXPECT_EQ(target, *Pin::create("QQQQQQQQ"));
  // An object made by placement new is not destroyed at scope end, so the test must do it.
  source->~Pin();
}

TEST(DigestInfo, Errors) {
  Bytes sha256_prefix(digest_info_prefix(HashAlgorithm::Sha256).begin(),
                      digest_info_prefix(HashAlgorithm::Sha256).end());
  // Keeps the 19 prefix bytes and appends n hash bytes of 0xAB; with_hash(32) gives 51 bytes.
  auto with_hash = [&](std::size_t n) {
    Bytes b = sha256_prefix;
    b.resize(19 + n, 0xAB);
    return b;
  };
  // A SHA-1 DigestInfo of 35 bytes: 15 of header, then a 20-byte hash of zeros. It is longer than
  // the 19-byte prefix, so it is refused for its content and not for being short.
  const Bytes sha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A,
                      0x05, 0x00, 0x04, 0x14, 0,    0,    0,    0,    0,    0,    0,
                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
  // The reasons fix the order of the checks: empty input first, then the prefix, then the hash
  // length. A full prefix with no hash is therefore a length error, while 18 bytes of it count as
  // an unknown algorithm.
  struct Case {
    const char* name;
    Bytes input;
    const char* reason;
  } cases[] = {
      {"empty", {}, "empty"},
      {"18 bytes", Bytes(sha256_prefix.begin(), sha256_prefix.end() - 1),
       "not a SHA-256, SHA-384 or SHA-512 DigestInfo"},
      {"sha1", sha1, "not a SHA-256, SHA-384 or SHA-512 DigestInfo"},
      {"prefix only", sha256_prefix, "hash length does not match the algorithm"},
      {"31 byte hash", with_hash(31), "hash length does not match the algorithm"},
      {"33 byte hash", with_hash(33), "hash length does not match the algorithm"},
  };
  for (auto& c : cases) {
    auto di = DigestInfo::from_der(c.input);
    ASSERT_FALSE(di) << c.name;
    EXPECT_EQ(di.error(), Error::InvalidDigestInfo(c.reason)) << c.name;
    EXPECT_EQ(di.error().message(), std::string("invalid DigestInfo: ") + c.reason) << c.name;
  }
  auto ok = DigestInfo::from_der(with_hash(32));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(ok->der, with_hash(32));
}

TEST(DigestInfo, FromHashRoundTripsThroughFromDer) {
  struct Case {
    HashAlgorithm alg;
    std::size_t len;
  } cases[] = {{HashAlgorithm::Sha256, 32}, {HashAlgorithm::Sha384, 48}, {HashAlgorithm::Sha512, 64}};
  for (auto c : cases) {
    auto di = DigestInfo::from_hash(c.alg, repeat(0x5A, c.len));
    ASSERT_TRUE(di);
    // All three prefixes are 19 bytes long, so the encodings take 51, 67 and 83 bytes.
    EXPECT_EQ(di->der.size(), 19 + c.len);
    auto back = DigestInfo::from_der(di->der);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *di);
    EXPECT_FALSE(DigestInfo::from_hash(c.alg, repeat(0x5A, c.len + 1)));
    EXPECT_FALSE(DigestInfo::from_hash(c.alg, repeat(0x5A, c.len - 1)));
  }
}

TEST(DigestInfo, AlgorithmOutsideTheEnumerationIsRefused) {
  // A value cast from the C interface's `alg` without a range check.
  const auto bogus = static_cast<HashAlgorithm>(3);
  EXPECT_TRUE(digest_info_prefix(bogus).empty());
  // Length 0 is the subtle case: with an empty prefix and no expected length, an empty hash could
  // seem to match. The algorithm must be refused before lengths are compared.
  for (std::size_t len : {0u, 32u}) {
    auto di = DigestInfo::from_hash(bogus, repeat(0x11, len));
    ASSERT_FALSE(di);
    EXPECT_EQ(di.error(),
              Error::InvalidDigestInfo("not a SHA-256, SHA-384 or SHA-512 DigestInfo"));
  }
}

// Errors are small values that own no memory.
static_assert(std::is_trivially_copyable_v<Error>);
static_assert(std::is_trivially_destructible_v<Error>);

TEST(Error, Messages) {
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {Error::NoReader, "no smart card reader found"},
      {Error::NoCard, "no card in the reader"},
      {Error::UnsupportedCard, "the inserted card is not a supported DNIe"},
      {Error::ChannelLost, "the secure channel with the card was lost"},
      {Error::InvalidPinFormat, "the PIN must be 8 to 16 printable ASCII characters"},
      {Error::WrongPin(2), "wrong PIN; 2 attempts left"},
      {Error::PinBlocked, "the PIN is blocked; it must be unblocked at an update point (PAD)"},
      {Error::PinNotVerified, "the PIN must be verified before signing"},
      {Error::InvalidDigestInfo("empty"), "invalid DigestInfo: empty"},
      {Error::NotImplemented("APDU form not supported under secure messaging"),
       "not implemented yet: APDU form not supported under secure messaging"},
  };
  // Tags count up from 0 in the order of the rows, so a new error needs its row at the same
  // position as its tag.
  int tag = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(static_cast<int>(c.e.tag()), tag++);
  }
  // The attempt count takes part in equality, not just the tag.
  EXPECT_NE(Error::WrongPin(1), Error::WrongPin(2));
}

const Bytes kDnieAtr = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x6A, 0x44, 0x4E, 0x49,
                        0x65, 0x10, 0x01, 0x01, 0x55, 0x04, 0x21, 0x03, 0x90, 0x00};

TEST(Card, Identify) {
  // Recognition needs all 20 bytes and nothing more: one byte added, removed or changed at the end
  // is enough for refusal.
  Bytes longer = kDnieAtr;
  longer.push_back(0x00);
  Bytes changed = kDnieAtr;
  changed.back() = 0x01;
  EXPECT_EQ(card::identify(kDnieAtr), DnieVersion::V4);
  EXPECT_EQ(card::identify(longer).error(), Error::UnsupportedCard);
  EXPECT_EQ(card::identify(changed).error(), Error::UnsupportedCard);
  EXPECT_EQ(card::identify(Bytes(kDnieAtr.begin(), kDnieAtr.end() - 1)).error(),
            Error::UnsupportedCard);
  EXPECT_EQ(card::identify({}).error(), Error::UnsupportedCard);
}

TEST(Card, StatusAndReadersFromSnapshots) {
  const Bytes other = {0x3B, 0x8F, 0x80, 0x01};
  // In a snapshot, nullopt means an empty reader, while an empty ATR still means a card is
  // present. A DNIe wins over an unsupported card in an earlier reader, and the first of two is
  // reported. The reader list keeps the input order and flags any card, supported or not.
  struct Case {
    const char* name;
    std::vector<ReaderSnapshot> snaps;
    CardStatus status;
    std::vector<ReaderInfo> readers;
  } cases[] = {
      {"none", {}, CardStatus::no_reader(), {}},
      {"two empty readers",
       {{"A", std::nullopt}, {"B", std::nullopt}},
       CardStatus::no_card(),
       {{"A", false}, {"B", false}}},
      {"other then dnie",
       {{"A", other}, {"B", kDnieAtr}},
       CardStatus::dnie("B", DnieVersion::V4),
       {{"A", true}, {"B", true}}},
      {"two dnie, first wins",
       {{"A", std::nullopt}, {"B", kDnieAtr}, {"C", kDnieAtr}},
       CardStatus::dnie("B", DnieVersion::V4),
       {{"A", false}, {"B", true}, {"C", true}}},
      {"other alone", {{"A", other}}, CardStatus::unsupported(), {{"A", true}}},
      {"empty atr counts as a card", {{"A", Bytes{}}}, CardStatus::unsupported(), {{"A", true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card::status_from_snapshots(c.snaps), c.status) << c.name;
    EXPECT_EQ(card::readers_from_snapshots(c.snaps), c.readers) << c.name;
  }
}

TEST(RememberedPin, LifetimeBoundary) {
  using namespace std::chrono;
  using remembered_pin::Instant;
  const Instant t0{seconds(1000)};
  remembered_pin::RememberedPin r{*Pin::create("12345678"), t0, 7};
  // The lifetime is 300 seconds with the end excluded: at 299.999 s the PIN is still usable, at
  // exactly 300 s it has expired. Expiry ignores the owner, whereas use needs both a live PIN and
  // the owner it was stored with, so owner 9 gets neither flag before the limit.
  struct Case {
    Instant now;
    std::uint64_t owner;
    bool usable;
    bool expired;
  } cases[] = {
      {t0, 7, true, false},
      {t0 + microseconds(299'999'000), 7, true, false},
      {t0 + microseconds(299'999'000), 9, false, false},
      {t0 + seconds(300), 7, false, true},
      {t0 + seconds(300), 9, false, true},
      {t0 + seconds(10000), 7, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.usable(c.owner, c.now), c.usable);
    EXPECT_EQ(r.expired(c.now), c.expired);
  }
}

TEST(DebugText, Variants) {
  EXPECT_EQ(debug_text(KeyKind::Authentication), "Authentication");
  EXPECT_EQ(debug_text(KeyKind::Signing), "Signing");
  EXPECT_EQ(card::debug_text(DnieVersion::V3), "V3");
  EXPECT_EQ(card::debug_text(DnieVersion::V4), "V4");
  EXPECT_EQ(pin::debug_text(pin::PinStatus::remaining_attempts(2)), "Remaining(2)");
}

}  // namespace
