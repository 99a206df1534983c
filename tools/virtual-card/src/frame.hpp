#pragma once
// The vpcd wire format: each message is a 2-byte big-endian length, then that many
// bytes. A 1-byte message from the reader is a control; anything else is an APDU.

#include <cstdint>
#include <optional>

#include "bytes.hpp"

namespace virtual_card {

enum class Control : std::uint8_t { PowerOff = 0, PowerOn = 1, Reset = 2, Atr = 4 };

inline constexpr std::size_t kMaxFrame = 0xFFFF;

// Nothing for a payload longer than kMaxFrame.
std::optional<Bytes> encode_frame(ByteView payload);

// Splits a byte stream into frames, however the stream was cut into reads.
class FrameDecoder {
 public:
  void feed(ByteView data);
  std::optional<Bytes> next();

 private:
  Bytes pending_;
};

}  // namespace virtual_card
