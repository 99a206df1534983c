/*
 * Turns a PIN status into text, "Verified" or, with 2 attempts left, "Remaining(2)", for strings
 * and streams.
 */
#include "dnie_core/pin.hpp"

#include <ostream>

namespace dnie_core::pin {

std::string debug_text(const PinStatus& s) {
  if (s.kind == PinStatus::Kind::Verified) return "Verified";
  return "Remaining(" + std::to_string(s.remaining) + ")";
}
std::ostream& operator<<(std::ostream& os, const PinStatus& s) { return os << debug_text(s); }

}  // namespace dnie_core::pin
