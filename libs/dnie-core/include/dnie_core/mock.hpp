#pragma once
// A simulated DNIe: every card state and the library's PIN rules, with no
// reader and no card I/O. Its signatures are a fixed byte formula, not RSA.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnie_core/dnie.hpp"
#include "dnie_core/remembered_pin.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::mock {

// What the simulated reader holds.
struct MockState {
  enum class Kind : std::uint8_t { Dnie, NoReader, NoCard, UnsupportedCard };
  Kind kind = Kind::Dnie;
  card::DnieVersion version = card::DnieVersion::V4;  // only for Dnie

  static constexpr MockState dnie(card::DnieVersion v) noexcept { return {Kind::Dnie, v}; }
  static constexpr MockState no_reader() noexcept { return {Kind::NoReader, card::DnieVersion::V4}; }
  static constexpr MockState no_card() noexcept { return {Kind::NoCard, card::DnieVersion::V4}; }
  static constexpr MockState unsupported_card() noexcept {
    return {Kind::UnsupportedCard, card::DnieVersion::V4};
  }
  friend constexpr bool operator==(const MockState& a, const MockState& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::Dnie || a.version == b.version);
  }
};
// "NoReader", "NoCard", "UnsupportedCard", "Dnie(V3)", "Dnie(V4)".
std::string debug_text(const MockState& s);
std::ostream& operator<<(std::ostream& os, const MockState& s);

inline constexpr std::string_view kReaderName = "Tarnveil Mock Reader";

// 256 bytes: byte i is seed ^ i ^ der[i mod der.size()], seed 0x51 for Signing
// and 0xA1 for Authentication.
Bytes mock_signature(types::KeyKind kind, const types::DigestInfo& digest_info);

class MockCard final : public dnie::Dnie {
 public:
  // A ready generation-4 card with three PIN attempts, accepting "40961357".
  MockCard();
  static MockCard create();
  // The card of create() changed by a named scenario ("ready", "v3", "pin-2",
  // "pin-1", "blocked", "expired", "no-card", "no-reader", "unsupported");
  // names are compared byte for byte.
  static std::optional<MockCard> from_scenario(std::string_view name);
  // Replaces the accepted PIN (no format check).
  static MockCard with_pin(MockCard card, std::string_view pin);
  // Replaces the monotonic clock that ages a remembered PIN.
  static MockCard with_clock(MockCard card, remembered_pin::MonotonicClock clock);

  MockCard(MockCard&& other) noexcept;
  MockCard& operator=(MockCard&& other) noexcept;
  MockCard(const MockCard&) = delete;
  MockCard& operator=(const MockCard&) = delete;
  ~MockCard() override = default;

  Result<std::vector<types::ReaderInfo>> readers() override;
  Result<types::CardStatus> status() override;
  Result<types::Certificate> certificate(types::KeyKind kind) override;
  Result<std::uint8_t> pin_attempts() override;
  Result<void> verify_pin(const types::Pin& pin) override;
  Result<Bytes> sign(types::KeyKind kind, const types::DigestInfo& digest_info) override;
  Result<void> verify_pin_and_remember(types::Pin pin, std::uint64_t owner) override;
  Result<Bytes> sign_with_remembered_pin(const types::DigestInfo& digest_info,
                                         std::uint64_t owner) override;
  void forget_pin(std::uint64_t owner) noexcept override;

  const MockState& state() const noexcept { return state_; }
  std::uint8_t remaining() const noexcept { return remaining_; }
  bool verified() const noexcept { return verified_; }
  bool expired() const noexcept { return expired_; }
  const std::optional<remembered_pin::RememberedPin>& remembered() const noexcept {
    return remembered_;
  }

 private:
  MockState state_ = MockState::dnie(card::DnieVersion::V4);
  Bytes pin_;  // simulation data, not a secret: released without wiping
  std::uint8_t remaining_ = 3;
  bool verified_ = false;
  bool expired_ = false;
  std::optional<remembered_pin::RememberedPin> remembered_;  // wiped when discarded
  remembered_pin::MonotonicClock clock_;
};

// "MockCard { state: Dnie(V4), pin: \"<redacted>\", remaining: 3, verified: false,
// expired: false, remembered: false }"; never shows a PIN.
std::string debug_text(const MockCard& card);
std::ostream& operator<<(std::ostream& os, const MockCard& card);

}  // namespace dnie_core::mock
