#pragma once
// A PIN a back end keeps after verify_pin_and_remember, valid for one owner
// for less than 300 whole seconds.

#include <chrono>
#include <cstdint>
#include <functional>

#include "dnie_core/types.hpp"

namespace dnie_core::remembered_pin {

using Instant = std::chrono::steady_clock::time_point;
// Monotonic clock; injectable so that tests control the age of a PIN.
using MonotonicClock = std::function<Instant()>;
MonotonicClock steady_clock();

inline constexpr std::int64_t kLifetimeSeconds = 300;

struct RememberedPin {
  types::Pin pin;
  Instant verified_at;
  std::uint64_t owner = 0;

  bool usable(std::uint64_t who, Instant now) const noexcept;
  bool expired(Instant now) const noexcept;
};

}  // namespace dnie_core::remembered_pin
