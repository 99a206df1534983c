/*
 * Holds the APDU helpers under the file and certificate code: collecting a reply that the card
 * hands out in pieces, selecting the master file, and cutting one TLV element off a buffer.
 * Transport errors pass through unchanged, whereas a reply too short for a status word in
 * select_master_file counts as a lost channel.
 */
#include "dnie_core/apdu.hpp"

#include <array>

namespace dnie_core::apdu {

namespace {
constexpr std::uint8_t kMoreData = 0x61;
constexpr int kMaxGetResponses = 16;
}  // namespace

// Joins the data of the chained replies and keeps only the last status word, which the caller must
// still check. For example, 61 10 leads to 00 C0 00 00 10, asking for the 16 bytes announced.
Result<Bytes> transmit_with_get_response(transport::CardTransport& transport, ByteView command) {
  Bytes out;
  int left = kMaxGetResponses;
  Result<Bytes> reply = transport.transmit(command);
  if (!reply) return reply;
  while (reply->size() >= 2 && (*reply)[reply->size() - 2] == kMoreData) {
    // Read before reply is overwritten by the next exchange.
    const std::uint8_t le = reply->back();
    out.insert(out.end(), reply->begin(), reply->end() - 2);
    const std::array<std::uint8_t, 5> get_response{0x00, 0xC0, 0x00, 0x00, le};
    reply = transport.transmit(get_response);
    if (!reply) return reply;
    // The answer to the last allowed GET RESPONSE is not looked at: a card that is
    // still chaining by then is not talking sense.
    if (--left == 0) return std::unexpected(Error::ChannelLost);
  }
  out.insert(out.end(), reply->begin(), reply->end());
  return out;
}

Result<void> select_master_file(transport::CardTransport& transport) {
  // P2 = 0C asks for no FCI, so a bare 90 00 is the expected answer and 61xx is not followed.
  static constexpr std::array<std::uint8_t, 7> kSelectMf{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  const Result<Bytes> reply = transport.transmit(kSelectMf);
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() < 2) return std::unexpected(Error::ChannelLost);
  if ((*reply)[reply->size() - 2] != 0x90 || reply->back() != 0x00) {
    return std::unexpected(Error::UnsupportedCard);
  }
  return {};
}

// Reads a one-byte tag and a length of up to two bytes; the indefinite form 80 and lengths of
// three or more bytes are refused. With 30 82 01 0A the header is 4 bytes and the content 266. The
// views in the result point into the input, which must outlive them.
std::optional<Tlv> split_tlv(ByteView bytes) noexcept {
  if (bytes.size() < 2) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = bytes[1];
  if (length == 0x81) {
    header = 3;
    if (bytes.size() < header) return std::nullopt;
    length = bytes[2];
  } else if (length == 0x82) {
    header = 4;
    if (bytes.size() < header) return std::nullopt;
    length = static_cast<std::size_t>(bytes[2]) << 8 | bytes[3];
  } else if (length >= 0x80) {
    return std::nullopt;
  }
  // The size checks above guarantee at least header bytes, so the subtraction cannot wrap.
  if (bytes.size() - header < length) return std::nullopt;
  return Tlv{bytes[0], bytes.subspan(header, length), bytes.first(header + length),
             bytes.subspan(header + length)};
}

}  // namespace dnie_core::apdu
