/*
 * Simulates a DNIe in memory, so that callers can run without a reader. The calls that need a card
 * look at state_ first, then the signing and PIN calls look at the attempts left. A correct PIN
 * sets verified_, which pays for one signature and is then cleared. A PIN can also be remembered
 * for an owner, which lets sign_with_remembered_pin() verify again by itself, for the
 * authentication key only.
 */
#include "dnie_core/mock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "mock_certificates.hpp"

namespace dnie_core::mock {

using remembered_pin::RememberedPin;
using types::KeyKind;

namespace {

constexpr std::string_view kDefaultPin = "40961357";
// The counter goes back to this value after a correct PIN.
constexpr std::uint8_t kMaxAttempts = 3;

// Validity reported by certificate(); the DER always states 2025 to 2100.
constexpr std::int64_t kNotBefore = 1735689600;         // 2025-01-01T00:00:00Z
constexpr std::int64_t kNotAfter = 4102444800;          // 2100-01-01T00:00:00Z
constexpr std::int64_t kExpiredNotBefore = 1672531200;  // 2023-01-01T00:00:00Z
constexpr std::int64_t kExpiredNotAfter = 1704067200;   // 2024-01-01T00:00:00Z

constexpr const char* kIssuer = "CN=AC DNIE 004, OU=DNIE, O=DIRECCION GENERAL DE LA POLICIA, C=ES";

// Gives nothing when a supported card is present. Callers run it before they look at the PIN
// state, so a missing card is reported even if the PIN is blocked as well.
std::optional<Error> state_error(const MockState& s) {
  switch (s.kind) {
    case MockState::Kind::Dnie: return std::nullopt;
    case MockState::Kind::NoReader: return Error::NoReader;
    case MockState::Kind::NoCard: return Error::NoCard;
    case MockState::Kind::UnsupportedCard: return Error::UnsupportedCard;
  }
  return Error::UnsupportedCard;
}

std::string subject(const char* label) {
  return std::string("CN=MOCK DNIE (") + label + "), SERIALNUMBER=IDCES-00000000T, C=ES";
}

}  // namespace

std::string debug_text(const MockState& s) {
  switch (s.kind) {
    case MockState::Kind::Dnie: return "Dnie(" + card::debug_text(s.version) + ")";
    case MockState::Kind::NoReader: return "NoReader";
    case MockState::Kind::NoCard: return "NoCard";
    case MockState::Kind::UnsupportedCard: return "UnsupportedCard";
  }
  return {};
}
std::ostream& operator<<(std::ostream& os, const MockState& s) { return os << debug_text(s); }

Bytes mock_signature(KeyKind kind, const types::DigestInfo& digest_info) {
  const Bytes& d = digest_info.der;
  if (d.empty()) {
    // DigestInfo's factories never produce this; only a hand-built value can.
    std::fputs("mock_signature: empty DigestInfo\n", stderr);
    // Going on would compute i % 0 below, which is undefined.
    std::abort();
  }
  const std::uint8_t seed = kind == KeyKind::Signing ? 0x51 : 0xA1;
  Bytes out(256);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The input repeats over the output and the index is mixed in. With the signing seed and a
    // DigestInfo starting 30 31, byte 0 is 0x51 ^ 0 ^ 0x30 = 0x61 and byte 1 is 0x51 ^ 1 ^ 0x31 =
    // 0x61; the authentication seed makes byte 0 0x91.
    out[i] = static_cast<std::uint8_t>(seed ^ i ^ d[i % d.size()]);
  }
  return out;
}

// ---- construction

MockCard::MockCard()
    : pin_(kDefaultPin.begin(), kDefaultPin.end()), clock_(remembered_pin::steady_clock()) {}

MockCard MockCard::create() { return MockCard(); }

std::optional<MockCard> MockCard::from_scenario(std::string_view name) {
  MockCard card;
  // The card as constructed is already the ready one, so this branch stays empty; without it the
  // name would fall through to the unknown ones.
  if (name == "ready") {
  } else if (name == "v3") {
    card.state_ = MockState::dnie(card::DnieVersion::V3);
  } else if (name == "pin-2") {
    card.remaining_ = 2;
  } else if (name == "pin-1") {
    card.remaining_ = 1;
  } else if (name == "blocked") {
    // With no attempts left even the correct PIN gives PinBlocked, because verify_pin() checks the
    // counter before it compares.
    card.remaining_ = 0;
  } else if (name == "expired") {
    card.expired_ = true;
  } else if (name == "no-card") {
    card.state_ = MockState::no_card();
  } else if (name == "no-reader") {
    card.state_ = MockState::no_reader();
  } else if (name == "unsupported") {
    card.state_ = MockState::unsupported_card();
  } else {
    return std::nullopt;
  }
  return card;
}

MockCard MockCard::with_pin(MockCard card, std::string_view pin) {
  card.pin_.assign(pin.begin(), pin.end());
  return card;
}

MockCard MockCard::with_clock(MockCard card, remembered_pin::MonotonicClock clock) {
  card.clock_ = std::move(clock);
  return card;
}

// Written by hand because a moved-from std::optional still holds a value. The exchange empties the
// source, so the remembered PIN belongs to one card at a time.
MockCard::MockCard(MockCard&& other) noexcept
    : state_(other.state_),
      pin_(std::move(other.pin_)),
      remaining_(other.remaining_),
      verified_(other.verified_),
      expired_(other.expired_),
      remembered_(std::exchange(other.remembered_, std::nullopt)),
      clock_(std::move(other.clock_)) {}

MockCard& MockCard::operator=(MockCard&& other) noexcept {
  // Moving a member onto itself need not keep its value, so self-assignment does nothing.
  if (this != &other) {
    state_ = other.state_;
    pin_ = std::move(other.pin_);
    remaining_ = other.remaining_;
    verified_ = other.verified_;
    expired_ = other.expired_;
    remembered_ = std::exchange(other.remembered_, std::nullopt);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

// ---- the card interface

Result<std::vector<types::ReaderInfo>> MockCard::readers() {
  switch (state_.kind) {
    // Having no reader is a successful empty list here, not Error::NoReader.
    case MockState::Kind::NoReader: return std::vector<types::ReaderInfo>{};
    case MockState::Kind::NoCard:
      return std::vector<types::ReaderInfo>{{std::string(kReaderName), false}};
    case MockState::Kind::UnsupportedCard:
    case MockState::Kind::Dnie:
      // The flag says that a card is present, whether or not it is supported.
      return std::vector<types::ReaderInfo>{{std::string(kReaderName), true}};
  }
  return std::vector<types::ReaderInfo>{};
}

Result<types::CardStatus> MockCard::status() {
  switch (state_.kind) {
    case MockState::Kind::NoReader: return types::CardStatus::no_reader();
    case MockState::Kind::NoCard: return types::CardStatus::no_card();
    case MockState::Kind::UnsupportedCard: return types::CardStatus::unsupported();
    case MockState::Kind::Dnie:
      return types::CardStatus::dnie(std::string(kReaderName), state_.version);
  }
  return types::CardStatus::no_reader();
}

Result<types::Certificate> MockCard::certificate(KeyKind kind) {
  // Only the card state matters: certificates can be read without a PIN and also while the PIN is
  // blocked.
  if (auto e = state_error(state_)) return std::unexpected(*e);
  types::Certificate c;
  const bool auth = kind == KeyKind::Authentication;
  if (auth) {
    const auto& der = detail::kAuthenticationCertificateDer;
    c.der.assign(std::begin(der), std::end(der));
  } else {
    const auto& der = detail::kSigningCertificateDer;
    c.der.assign(std::begin(der), std::end(der));
  }
  c.subject = subject(auth ? "AUTENTICACION" : "FIRMA");
  c.issuer = kIssuer;
  c.serial = auth ? "0A01" : "0A02";
  // Expiry shows in these two fields alone; c.der is the same in every scenario.
  c.not_before = expired_ ? kExpiredNotBefore : kNotBefore;
  c.not_after = expired_ ? kExpiredNotAfter : kNotAfter;
  c.kind = kind;
  c.digital_signature = auth;
  c.non_repudiation = !auth;
  return c;
}

Result<std::uint8_t> MockCard::pin_attempts() {
  if (auto e = state_error(state_)) return std::unexpected(*e);
  // Asking costs no attempt, and a blocked PIN is reported as the value 0 rather than as an error.
  return remaining_;
}

// Every failing path drops the remembered PIN, so a PIN kept from earlier does not outlive a
// failed verification or a vanished card.
Result<void> MockCard::verify_pin(const types::Pin& pin) {
  if (auto e = state_error(state_)) {
    remembered_.reset();
    return std::unexpected(*e);
  }
  if (remaining_ == 0) {
    remembered_.reset();
    return std::unexpected(Error::PinBlocked);
  }
  if (std::ranges::equal(pin.bytes(), pin_)) {
    remaining_ = kMaxAttempts;
    verified_ = true;
    return {};
  }
  // Cannot wrap, since 0 was refused above. Starting from 3, wrong PINs give WrongPin(2),
  // WrongPin(1) and then PinBlocked.
  --remaining_;
  verified_ = false;
  remembered_.reset();
  if (remaining_ == 0) return std::unexpected(Error::PinBlocked);
  return std::unexpected(Error::WrongPin(remaining_));
}

Result<Bytes> MockCard::sign(KeyKind kind, const types::DigestInfo& digest_info) {
  if (auto e = state_error(state_)) return std::unexpected(*e);
  if (remaining_ == 0) return std::unexpected(Error::PinBlocked);
  if (!verified_) return std::unexpected(Error::PinNotVerified);
  // One verification allows one signature; a second sign() without a new PIN gives PinNotVerified.
  verified_ = false;
  return mock_signature(kind, digest_info);
}

Result<void> MockCard::verify_pin_and_remember(types::Pin pin, std::uint64_t owner) {
  // Reading the clock first makes the remembered time count from before the check, so a slow
  // verification cannot lengthen it.
  const remembered_pin::Instant at = clock_();  // taken before the verification
  if (auto r = verify_pin(pin); !r) return r;  // `pin` wipes itself on return
  remembered_.reset();
  remembered_.emplace(RememberedPin{std::move(pin), at, owner});
  return {};
}

// Signs with the authentication key, using a pending verification if there is one and otherwise
// the remembered PIN. The PIN is taken out of the card at the start, so each path that should keep
// it has to put it back.
Result<Bytes> MockCard::sign_with_remembered_pin(const types::DigestInfo& digest_info,
                                                 std::uint64_t owner) {
  const remembered_pin::Instant now = clock_();
  // Held outside the card for the call; whatever is not put back is wiped on return.
  std::optional<RememberedPin> taken = std::exchange(remembered_, std::nullopt);

  // A pending verification is spent first. The remembered PIN then returns with its old
  // verified_at, since it was not used.
  if (verified_) {
    if (auto e = state_error(state_)) return std::unexpected(*e);
    if (remaining_ == 0) return std::unexpected(Error::PinBlocked);
    verified_ = false;
    remembered_ = std::move(taken);
    return mock_signature(KeyKind::Authentication, digest_info);
  }

  if (taken && taken->usable(owner, now)) {
    // The remembered PIN goes through the normal check, so a wrong one costs an attempt. On
    // failure it is not put back.
    if (auto r = verify_pin(taken->pin); !r) return std::unexpected(r.error());
    verified_ = false;
    // Each successful use restarts the time from which expiry is counted.
    taken->verified_at = now;
    remembered_ = std::move(taken);
    return mock_signature(KeyKind::Authentication, digest_info);
  }

  // A PIN that was not usable but has not expired is kept, so a refused call does not lose it for
  // its owner.
  if (taken && !taken->expired(now)) remembered_ = std::move(taken);
  return std::unexpected(Error::PinNotVerified);
}

void MockCard::forget_pin(std::uint64_t owner) noexcept {
  // A request from another owner leaves the remembered PIN in place.
  if (remembered_ && remembered_->owner == owner) remembered_.reset();
}

// ---- debug text

std::string debug_text(const MockCard& card) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "MockCard { state: " + debug_text(card.state()) + ", pin: \"<redacted>\", remaining: " +
         std::to_string(card.remaining()) + ", verified: " + flag(card.verified()) +
         ", expired: " + flag(card.expired()) +
         ", remembered: " + flag(card.remembered().has_value()) + " }";
}
std::ostream& operator<<(std::ostream& os, const MockCard& card) { return os << debug_text(card); }

}  // namespace dnie_core::mock
