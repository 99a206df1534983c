/*
 * Lets a remembered PIN be used only by its owner and for less than kLifetimeSeconds. Fractions
 * are cut, so 1.9 s counts as 1; usable and expired switch at the same second.
 */
#include "dnie_core/remembered_pin.hpp"

namespace dnie_core::remembered_pin {

namespace {
std::int64_t whole_seconds(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}
}  // namespace

MonotonicClock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

bool RememberedPin::usable(std::uint64_t who, Instant now) const noexcept {
  return who == owner && whole_seconds(verified_at, now) < kLifetimeSeconds;
}

bool RememberedPin::expired(Instant now) const noexcept {
  return whole_seconds(verified_at, now) >= kLifetimeSeconds;
}

}  // namespace dnie_core::remembered_pin
