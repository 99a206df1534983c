#pragma once
// The card's answer to a VERIFY without data.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace dnie_core::pin {

struct PinStatus {
  enum class Kind : std::uint8_t { Verified, Remaining };
  Kind kind = Kind::Remaining;
  std::uint8_t remaining = 0;  // only for Remaining, 0..3

  static constexpr PinStatus verified() noexcept { return {Kind::Verified, 0}; }
  static constexpr PinStatus remaining_attempts(std::uint8_t n) noexcept {
    return {Kind::Remaining, n};
  }
  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};
std::string debug_text(const PinStatus& s);
std::ostream& operator<<(std::ostream& os, const PinStatus& s);

}  // namespace dnie_core::pin
