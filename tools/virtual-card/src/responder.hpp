#pragma once
// What answers the card's APDUs. The scripted responder is one; a full card
// simulation plugs in the same way.

#include <string>

#include "bytes.hpp"

namespace virtual_card {

enum class PowerEvent { PowerOn, Reset, PowerOff };

class Responder {
 public:
  virtual ~Responder() = default;
  // The response APDU (data, then SW1 SW2) to one command APDU.
  virtual Bytes respond(ByteView command) = 0;
  // The reader powered, reset or unpowered the card: volatile card state ends here.
  virtual void on_power_event(PowerEvent) {}
  // One line for tests about the simulation's state; empty when it has none to tell.
  virtual std::string status() const { return {}; }
};

}  // namespace virtual_card
