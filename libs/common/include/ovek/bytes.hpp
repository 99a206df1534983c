#pragma once
// The byte string and byte view that every library passes around.

#include <cstdint>
#include <span>
#include <vector>

namespace ovek {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace ovek
