/*
 * Reads a card file by selecting it, taking its size from the returned FCI and fetching the
 * content piece by piece with READ BINARY. It ends at the wanted size or as soon as the card
 * signals or implies the end of the file. Errors discard what was read so far. The small reply
 * helpers are also used for commands where only success matters.
 */
#include <algorithm>

#include "dnie_core/apdu.hpp"
#include "dnie_core/secure_channel.hpp"
#include "fatal.hpp"

namespace dnie_core::secure_channel {

namespace {

constexpr std::size_t kMaxFileSize = 8192;

bool ends_with(ByteView reply, std::uint8_t sw1, std::uint8_t sw2) noexcept {
  return reply.size() >= 2 && reply[reply.size() - 2] == sw1 && reply.back() == sw2;
}

// Needs a reply of at least two bytes, or the subtraction wraps; callers check this first.
ByteView data_of(ByteView reply) noexcept { return reply.first(reply.size() - 2); }

}  // namespace

// A reply too short for a status word is ChannelLost; the caller's error is used only for a status
// other than 90 00.
Result<Bytes> expect_ok(ByteView reply, Error error) {
  if (reply.size() < 2) return std::unexpected(Error::ChannelLost);
  if (!ends_with(reply, 0x90, 0x00)) return std::unexpected(error);
  const ByteView data = data_of(reply);
  return Bytes(data.begin(), data.end());
}

// For commands whose answer data does not matter; it is dropped.
Result<void> send_ok(transport::CardTransport& transport, ByteView command) {
  auto reply = apdu::transmit_with_get_response(transport, command);
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = expect_ok(*reply, Error::ChannelLost); !ok) return std::unexpected(ok.error());
  return {};
}

// Wants tag 6F whose first inner element is tag 85 with at least five bytes, and reads bytes 3 and
// 4 as a big-endian size. For example, 04 B0 gives 4 x 256 + 176 = 1200. Zero and sizes above 8192
// count as no size.
std::optional<std::size_t> file_size(ByteView fci) noexcept {
  const auto fcp = apdu::split_tlv(fci);
  if (!fcp || fcp->tag != 0x6F || fcp->value.size() < 2) return std::nullopt;
  const auto size_element = apdu::split_tlv(fcp->value);
  if (!size_element || size_element->tag != 0x85 || size_element->value.size() < 5) {
    return std::nullopt;
  }
  const std::size_t size =
      static_cast<std::size_t>(size_element->value[3]) << 8 | size_element->value[4];
  if (size == 0 || size > kMaxFileSize) return std::nullopt;
  return size;
}

Result<Bytes> read_file(transport::CardTransport& transport, FileId file, std::uint8_t max_le,
                        std::optional<std::size_t> cap) {
  // Le zero in a short command asks for 256 bytes, not none.
  if (max_le == 0) detail::fatal("READ BINARY needs a non-zero Le");

  const std::array<std::uint8_t, 7> select{0x00, 0xA4, 0x00, 0x00, 0x02, file[0], file[1]};
  auto selected = apdu::transmit_with_get_response(transport, select);
  if (!selected) return std::unexpected(selected.error());
  auto fci = expect_ok(*selected, Error::UnsupportedCard);
  if (!fci) return std::unexpected(fci.error());
  const auto fci_size = file_size(*fci);
  if (!fci_size) return std::unexpected(Error::UnsupportedCard);
  // The cap can only shorten the read; a cap of 0 selects the file and returns empty content.
  const std::size_t size = cap ? std::min(*fci_size, *cap) : *fci_size;

  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t offset = out.size();
    const std::size_t remaining = size - offset;
    // With size 600 and max_le 255 the requests are 255, 255 and 90 bytes, at offsets 0, 255 and
    // 510; the last has P1 01 and P2 FE.
    const auto le = static_cast<std::uint8_t>(std::min<std::size_t>(remaining, max_le));
    // Files are at most 8192 bytes, so the offset always fits P1 P2 with bit 8 of P1 clear.
    std::array<std::uint8_t, 5> read_binary{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                            static_cast<std::uint8_t>(offset & 0xFF), le};
    auto reply = apdu::transmit_with_get_response(transport, read_binary);
    if (!reply) return std::unexpected(reply.error());
    if (reply->size() < 2) return std::unexpected(Error::ChannelLost);

    bool last = false;
    const std::uint8_t sw1 = (*reply)[reply->size() - 2];
    const std::uint8_t sw2 = reply->back();
    // Only a bare status is taken this way. A count of zero, or above what is still wanted, falls
    // through to UnsupportedCard. The repeated read is the last one, even when it ends in 90 00.
    if (reply->size() == 2 && sw1 == 0x6C && sw2 != 0 && sw2 <= remaining) {
      // Wrong length: the card tells how many bytes it has left; ask once more for exactly that.
      read_binary[4] = sw2;
      reply = apdu::transmit_with_get_response(transport, read_binary);
      if (!reply) return std::unexpected(reply.error());
      if (reply->size() < 2) return std::unexpected(Error::ChannelLost);
      if (!ends_with(*reply, 0x90, 0x00) && !ends_with(*reply, 0x62, 0x82)) {
        return std::unexpected(Error::UnsupportedCard);
      }
      last = true;
    } else if (ends_with(*reply, 0x62, 0x82)) {
      last = true;  // end of file reached before the FCI size
    } else if (!ends_with(*reply, 0x90, 0x00)) {
      return std::unexpected(Error::UnsupportedCard);
    }

    const ByteView data = data_of(*reply);
    // An empty answer would make no progress, and refusing more than le keeps the result from
    // growing past size.
    if (data.empty() || data.size() > le) return std::unexpected(Error::UnsupportedCard);
    out.insert(out.end(), data.begin(), data.end());
    // Fewer bytes than asked for also means end of file, so a successful result can be shorter
    // than the FCI size.
    if (last || data.size() < le) break;
  }
  return out;
}

}  // namespace dnie_core::secure_channel
