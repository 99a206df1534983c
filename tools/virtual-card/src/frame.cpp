/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into them,
 * holding bytes in pending_ until a frame is complete.
 */
#include "frame.hpp"

namespace virtual_card {

std::optional<Bytes> encode_frame(ByteView payload) {
  if (payload.size() > kMaxFrame) return std::nullopt;
  Bytes out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void FrameDecoder::feed(ByteView data) { pending_.insert(pending_.end(), data.begin(), data.end()); }

// Call it until it gives nothing, since one read may bring several frames. A zero length gives an
// empty frame, which differs from nullopt.
std::optional<Bytes> FrameDecoder::next() {
  if (pending_.size() < 2) return std::nullopt;
  std::size_t length = (std::size_t{pending_[0]} << 8) | pending_[1];
  if (pending_.size() < 2 + length) return std::nullopt;
  Bytes frame(pending_.begin() + 2, pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  return frame;
}

}  // namespace virtual_card
