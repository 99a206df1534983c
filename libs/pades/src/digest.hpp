#pragma once
// SHA-256 for the engine's own use (certificate hash in the signed attributes).

#include <array>
#include <cstdint>

#include "pades/types.hpp"

namespace pades::internal {

std::array<std::uint8_t, 32> sha256(ByteView data);

}  // namespace pades::internal
