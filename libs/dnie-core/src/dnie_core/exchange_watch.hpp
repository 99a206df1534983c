#pragma once
// What a transport wrapper observed of the exchanges below it, shared with whoever opens a
// secure channel over it: the last status word and whether an EXTERNAL AUTHENTICATE went out.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dnie_core::transport {

// What the observing wrapper saw of the last exchange.
struct Exchange {
  // SW1 SW2 of the last successful response of two bytes or more.
  std::optional<std::array<std::uint8_t, 2>> last_sw;
};

// A value behind a mutex, shared between a transport wrapper and the card that made it.
template <class T>
class Locked {
 public:
  // Runs f on the value while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

using SharedExchange = std::shared_ptr<Locked<Exchange>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace dnie_core::transport
