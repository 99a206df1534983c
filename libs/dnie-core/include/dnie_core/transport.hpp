#pragma once
// The byte-level transport the protocol layers stack on.

#include "dnie_core/types.hpp"

namespace dnie_core::transport {

class CardTransport {
 public:
  virtual ~CardTransport() = default;
  // Sends one command APDU; the response ends with SW1 SW2.
  virtual Result<Bytes> transmit(ByteView command) = 0;
};

}  // namespace dnie_core::transport
