#pragma once
// The card interface every front end drives.

#include <cstdint>
#include <vector>

#include "dnie_core/types.hpp"

namespace dnie_core::dnie {

// One card back end. Operations change its state, so one caller at a time:
// holders serialise calls with a mutex.
class Dnie {
 public:
  virtual ~Dnie() = default;
  virtual Result<std::vector<types::ReaderInfo>> readers() = 0;
  virtual Result<types::CardStatus> status() = 0;
  virtual Result<types::Certificate> certificate(types::KeyKind kind) = 0;
  virtual Result<std::uint8_t> pin_attempts() = 0;
  virtual Result<void> verify_pin(const types::Pin& pin) = 0;
  virtual Result<Bytes> sign(types::KeyKind kind, const types::DigestInfo& digest_info) = 0;
  virtual Result<void> verify_pin_and_remember(types::Pin pin, std::uint64_t owner) = 0;
  virtual Result<Bytes> sign_with_remembered_pin(const types::DigestInfo& digest_info,
                                                 std::uint64_t owner) = 0;
  virtual void forget_pin(std::uint64_t owner) noexcept = 0;
};

}  // namespace dnie_core::dnie
