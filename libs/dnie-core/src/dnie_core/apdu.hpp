#pragma once
// APDU helpers used by every protocol step, over any transport (plain or secure channel).

#include <cstdint>
#include <optional>

#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::apdu {

// One TLV element with a one-byte tag. Every view refers to the input.
struct Tlv {
  std::uint8_t tag = 0;
  ByteView value;    // content bytes
  ByteView element;  // header and content
  ByteView rest;     // the bytes after the element
};

// Sends `command` and follows 61xx answers with GET RESPONSE (at most 16 of them).
// The result is the data of every 61xx answer followed by the last answer whole,
// status word included.
Result<Bytes> transmit_with_get_response(transport::CardTransport& transport, ByteView command);

// SELECT of the master file 3F00.
Result<void> select_master_file(transport::CardTransport& transport);

// The first element of `bytes`: length forms 0..7F, 81 xx and 82 xx xx only; none when
// the header or the content does not fit.
std::optional<Tlv> split_tlv(ByteView bytes) noexcept;

}  // namespace dnie_core::apdu
