#pragma once
// Byte strings and their hexadecimal text form, as scripts and the control channel write them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virtual_card {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Hex digits in pairs; spaces and colons between bytes are ignored. Nothing on odd
// digit counts or other characters.
std::optional<Bytes> parse_hex(std::string_view text);
// Upper-case pairs separated by single spaces.
std::string to_hex(ByteView bytes);

}  // namespace virtual_card
