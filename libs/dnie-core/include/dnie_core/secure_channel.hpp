#pragma once
// Card file access used while a secure channel is being set up and over it: status-word
// checks and the SELECT + READ BINARY loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::secure_channel {

using FileId = std::array<std::uint8_t, 2>;

// The data of a reply ending in 90 00; `error` for any other status word, ChannelLost for a
// reply shorter than a status word.
Result<Bytes> expect_ok(ByteView reply, Error error);

// Sends `command` (following 61xx with GET RESPONSE) and requires 90 00; any other status
// word is ChannelLost.
Result<void> send_ok(transport::CardTransport& transport, ByteView command);

// SELECTs `file` (FCI wanted) and reads it with READ BINARY, at most `max_le` bytes per
// command and at most `cap` bytes in all. The result may be shorter than the FCI size when
// the card reports the end of the file early. `max_le` must not be 0.
Result<Bytes> read_file(transport::CardTransport& transport, FileId file, std::uint8_t max_le,
                        std::optional<std::size_t> cap);

// The file size from the 85 element of an FCI (6F template): 1 to 8192, else none.
std::optional<std::size_t> file_size(ByteView fci) noexcept;

}  // namespace dnie_core::secure_channel
