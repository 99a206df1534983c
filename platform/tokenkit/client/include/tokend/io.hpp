#pragma once
// Frame reading and writing on a stream socket, with time limits, for the host and its
// clients.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tokend/wire.hpp"

namespace tokend::io {

enum class ReadError {
  Closed,     // the peer closed before a frame began
  Timeout,    // nothing came in time, or a frame did not complete in time
  BadLength,  // a length of 0 or above wire::kMaxBody
  Truncated,  // the peer closed inside a frame
  Failed,     // the socket failed
};
std::string_view describe(ReadError e);

// One frame's body. Waits up to `idle` for its first byte (none: for ever), then up to
// `frame` for the rest of it.
std::expected<wire::Bytes, ReadError> read_frame(int fd, std::optional<std::chrono::milliseconds> idle,
                                                 std::chrono::milliseconds frame);

// Writes everything (no SIGPIPE on a closed peer); false when the socket failed.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tokend::io
