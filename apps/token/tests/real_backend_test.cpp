// The same card layer over the real libdnie_ffi.a and its mock card, so that both sides of
// the C interface agree with what the fake-interface tests assume.
#include <gtest/gtest.h>

#include "dnie_backend.hpp"
#include "token_model.hpp"

namespace tarnveil_token {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The mock card accepts the first PIN. The second has the same length, eight digits, so it passes
// the length check and costs an attempt.
const Bytes kPin{'4', '0', '9', '6', '1', '3', '5', '7'};
const Bytes kWrong{'1', '1', '1', '1', '1', '1', '1', '1'};

// Opening is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
// Each call opens a mock with its own state, so attempts spent on one do not show on another.
std::shared_ptr<DnieBackend> mock(const std::optional<std::string>& scenario) {
  auto backend = DnieBackend::openMock(scenario);
  EXPECT_TRUE(backend.has_value()) << scenario.value_or("(none)");
  return backend ? *backend : nullptr;
}

// A DER DigestInfo for SHA-256 over a fixed hash.
Bytes digest_info() {
  Bytes out{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
            0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 19 prefix bytes and 32 hash bytes make 51. The filler 0x42 has to match the bare hash used in
  // the signing tests, or the two routes would not give the same signature.
  out.resize(out.size() + 32, 0x42);
  return out;
}

// Byte i is seed ^ i ^ d[i % d.size()], so the input repeats over the 256 bytes. With seed 0x51
// and the 51-byte DigestInfo, byte 0 is 0x51 ^ 0 ^ 0x30 = 0x61, and byte 51 wraps round to d[0]:
// 0x51 ^ 0x33 ^ 0x30 = 0x52. The seed differs by key, 0x51 for signing and 0xA1 for
// authentication, so a signature by the wrong key fails the comparison. The input must not be
// empty, since its size is the divisor.
Bytes mock_signature(std::uint8_t seed, const Bytes& d) {
  Bytes out(256);
  for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<std::uint8_t>(seed ^ i ^ d[i % d.size()]);
  return out;
}

TEST(RealBackend, StatusOfScenarios) {
  const std::pair<std::optional<std::string>, CardState> rows[] = {
      {std::nullopt, {CardState::ready{4, "Tarnveil Mock Reader"}}},
      {"ready", {CardState::ready{4, "Tarnveil Mock Reader"}}},
      {"v3", {CardState::ready{3, "Tarnveil Mock Reader"}}},
      {"no-card", {CardState::noCard{}}},
      {"no-reader", {CardState::noReader{}}},
      {"unsupported", {CardState::unsupportedCard{}}},
  };
  for (const auto& [scenario, state] : rows) {
    auto backend = mock(scenario);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->status().value(), state) << scenario.value_or("(none)");
  }
  // Scenario names match exactly, so "Ready" is refused though "ready" opens. The byte 0xff is not
  // valid UTF-8 and must come back as an ordinary error too.
  for (const char* bad : {"bogus", "", "Ready", "\xff"}) {
    auto backend = DnieBackend::openMock(std::string(bad));
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error(), (DnieError{11, std::nullopt}));
  }
}

TEST(RealBackend, CertificatesAndContents) {
  auto backend = mock(std::nullopt);
  auto list = TokenContents::certificates(*backend);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, DnieKey::authentication);
  EXPECT_EQ(list[0].der.size(), 838u);
  EXPECT_EQ(list[1].der.size(), 830u);
  ASSERT_NE(list[0].certificate, nullptr);
  // The default mock reports version 4 and this one 3, so the identifier must not vary with the
  // version.
  EXPECT_EQ(TokenObjects::instanceID(list), TokenObjects::instanceID(TokenContents::certificates(*mock("v3"))))
      << "the same card gives the same identifier";
  // The list hides the card's error and comes back empty, while a direct certificate read reports
  // it.
  EXPECT_TRUE(TokenContents::certificates(*mock("no-card")).empty());
  EXPECT_EQ(mock("no-reader")->certificateDER(DnieKey::signing).error(), (DnieError{1, std::nullopt}));
}

TEST(RealBackend, AttemptsAndVerification) {
  const std::pair<const char*, std::uint8_t> attempts[] = {{"ready", 3}, {"pin-2", 2}, {"pin-1", 1}, {"blocked", 0}};
  for (auto [scenario, n] : attempts) EXPECT_EQ(mock(scenario)->pinAttempts().value(), n) << scenario;
  // A blocked PIN is refused before any verification. One attempt left is still enough to go on.
  EXPECT_EQ(TokenRules::ensurePINAvailable(*mock("blocked")).error(), (DnieError{7, std::uint8_t{0}}));
  EXPECT_TRUE(TokenRules::ensurePINAvailable(*mock("pin-1")).has_value());
  EXPECT_EQ(mock("no-card")->pinAttempts().error(), (DnieError{2, std::nullopt}));

  auto backend = mock(std::nullopt);
  // One backend is kept through these steps, so its count runs down from 3 to 2 to 1, whether or
  // not an owner is passed.
  EXPECT_EQ(backend->verifyPIN(kWrong).error(), (DnieError{6, std::uint8_t{2}}));
  EXPECT_EQ(backend->verifyPIN(kWrong, 3).error(), (DnieError{6, std::uint8_t{1}}));
  // A PIN of the wrong length costs no attempt. One was left before these two calls, so the right
  // PIN below would meet a blocked card if either had counted.
  EXPECT_EQ(backend->verifyPIN(Bytes(7, '1')).error(), (DnieError{5, std::nullopt}));
  EXPECT_EQ(backend->verifyPIN({}).error(), (DnieError{5, std::nullopt}));
  EXPECT_TRUE(backend->verifyPIN(kPin).has_value());
  EXPECT_EQ(mock("blocked")->verifyPIN(kPin).error(), (DnieError{7, std::uint8_t{0}}));
  // The wrong PIN that uses up the last attempt already reports 7, blocked, instead of 6 with zero
  // left.
  EXPECT_EQ(mock("pin-1")->verifyPIN(kWrong).error(), (DnieError{7, std::uint8_t{0}}));
  EXPECT_EQ(backend->verifyPIN(kPin, 0).error(), (DnieError{11, std::nullopt}));
}

TEST(RealBackend, PinCopyReadsZero) {
  std::vector<Bytes> seen;
  // The observer is set on the class, not on one backend, and holds a reference to the local
  // vector. It is therefore cleared before the first ASSERT, which could leave the test early. The
  // bytes are copied out during the call because a span owns nothing.
  DnieBackend::setPinReleaseObserverForTesting([&](std::span<const std::uint8_t> c) { seen.emplace_back(c.begin(), c.end()); });
  auto backend = mock(std::nullopt);
  (void)backend->verifyPIN(kPin);
  (void)backend->verifyPIN(kWrong, 4);
  (void)backend->verifyPIN(Bytes(7, '1'));
  DnieBackend::setPinReleaseObserverForTesting(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], Bytes(8, 0));
  EXPECT_EQ(seen[1], Bytes(8, 0));
  // The refused seven-digit PIN was copied and wiped as well, at its own length.
  EXPECT_EQ(seen[2], Bytes(7, 0));
}

TEST(RealBackend, SignaturesThroughTheSigner) {
  auto backend = mock(std::nullopt);
  const Bytes di = digest_info();
  const Bytes hash(32, 0x42);
  EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::signing, {SignRoute::digestInfo{}}, di, 0).error(),
            (DnieError{8, std::nullopt}));
  ASSERT_TRUE(backend->verifyPIN(kPin).has_value());
  EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::signing, {SignRoute::digestInfo{}}, di, 0).value(),
            mock_signature(0x51, di));
  // One signature per verification.
  EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::signing, {SignRoute::hash{DnieDigest::sha256}}, hash, 0).error(),
            (DnieError{8, std::nullopt}));
  ASSERT_TRUE(backend->verifyPIN(kPin).has_value());
  EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::signing, {SignRoute::hash{DnieDigest::sha256}}, hash, 0).value(),
            mock_signature(0x51, di)) << "the library builds the same DigestInfo from the bare hash";
  // SHA-384 needs 48 bytes and gets 32. The last verification is already spent, so error 9 instead
  // of 8 shows that the length is checked before the PIN state.
  EXPECT_EQ(backend->signHash(DnieKey::signing, DnieDigest::sha384, hash).error(), (DnieError{9, std::nullopt}));
  EXPECT_EQ(TokenErrors::code(DnieError{9, std::nullopt}), -8);
}

TEST(RealBackend, RememberedPINForOneOwner) {
  auto backend = mock(std::nullopt);
  const Bytes di = digest_info();
  ASSERT_TRUE(backend->verifyPIN(kPin, 5).has_value());
  // One verification with owner 5 serves all three signatures, unlike the signing key above, which
  // needs a new one each time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::authentication, {SignRoute::digestInfo{}}, di, 5).value(),
              mock_signature(0xA1, di));
  }
  EXPECT_EQ(backend->signRemembered(di, 6).error(), (DnieError{8, std::nullopt})) << "another owner";
  backend->forgetPIN(6);  // not the holder: nothing changes
  // Owner 5 can still sign, which proves that the call for owner 6 left the remembered PIN alone.
  EXPECT_TRUE(backend->signHashRemembered(DnieDigest::sha256, Bytes(32, 0x42), 5).has_value());
  backend->forgetPIN(5);
  EXPECT_EQ(backend->signRemembered(di, 5).error(), (DnieError{8, std::nullopt}));
  backend->forgetPIN(0);
  // Zero is no valid owner here, hence error 11 and not the 8 that an owner without a remembered
  // PIN gets.
  EXPECT_EQ(backend->signRemembered(di, 0).error(), (DnieError{11, std::nullopt}));
}

}  // namespace
}  // namespace tarnveil_token
