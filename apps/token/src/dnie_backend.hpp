#pragma once
// One card-library handle, shared by a token and its sessions; each operation is one C call
// turned into a typed result or a DnieError. The last owner's release closes the handle.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnie.h"
#include "dnie_error.hpp"
#include "token_model.hpp"

namespace tarnveil_token {

class DnieBackend {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static std::expected<std::shared_ptr<DnieBackend>, DnieError> openPCSC();
  static std::expected<std::shared_ptr<DnieBackend>, DnieError> openMock(const std::optional<std::string>& scenario);

  std::expected<CardState, DnieError> status() const;
  std::expected<Bytes, DnieError> certificateDER(DnieKey key) const;
  std::expected<std::uint8_t, DnieError> pinAttempts() const;
  // The PIN's UTF-8 bytes; this call's copy of them is zeroed on every path.
  std::expected<void, DnieError> verifyPIN(std::span<const std::uint8_t> pin) const;
  std::expected<void, DnieError> verifyPIN(std::span<const std::uint8_t> pin, std::uint64_t rememberFor) const;
  std::expected<Bytes, DnieError> sign(DnieKey key, std::span<const std::uint8_t> digestInfo) const;
  std::expected<Bytes, DnieError> signHash(DnieKey key, DnieDigest digest, std::span<const std::uint8_t> hash) const;
  std::expected<Bytes, DnieError> signRemembered(std::span<const std::uint8_t> digestInfo, std::uint64_t owner) const;
  std::expected<Bytes, DnieError> signHashRemembered(DnieDigest digest, std::span<const std::uint8_t> hash,
                                                     std::uint64_t owner) const;
  void forgetPIN(std::uint64_t owner) const;

  DnieHandle* handle() const { return handle_; }

  // Tests only: sees the private PIN copy right before its memory is released.
  using PinReleaseObserver = std::function<void(std::span<const std::uint8_t>)>;
  static void setPinReleaseObserverForTesting(PinReleaseObserver observer);

 private:
  explicit DnieBackend(DnieHandle* handle) : handle_(handle) {}
  static std::expected<std::shared_ptr<DnieBackend>, DnieError> adopt(DnieResultCode code, DnieHandle* handle);
  std::expected<void, DnieError> verify(std::span<const std::uint8_t> pin, std::optional<std::uint64_t> owner) const;

  DnieHandle* const handle_;
};

}  // namespace tarnveil_token
