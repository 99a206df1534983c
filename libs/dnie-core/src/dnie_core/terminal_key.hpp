#pragma once
// The terminal's private key as device authentication uses it.

#include <optional>

#include "dnie_core/types.hpp"

namespace dnie_core::crypto {
class BigUint;  // complete in dnie_core/crypto.hpp
}

namespace dnie_core::terminal {

class TerminalKey {
 public:
  virtual ~TerminalKey() = default;

  // The private operation on `input`, checked with the public half of the same key
  // before it is handed out: none when the input is out of range or when the
  // stored private exponent does not belong to the stored public key.
  virtual std::optional<crypto::BigUint> sign_checked(ByteView input) const = 0;

  // input^d mod n; none when the input, read as an integer, is not below n.
  virtual std::optional<crypto::BigUint> decrypt(ByteView input) const = 0;
};

}  // namespace dnie_core::terminal
