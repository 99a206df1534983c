#pragma once
// RFC 3161 time stamps over a signature value: the TimeStampReq we send and
// the checks on the authority's TimeStampResp. The transport is the caller's
// (TimestampClient); everything here is pure.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pades/der.hpp"
#include "pades/error.hpp"
#include "pades/timestamp_client.hpp"
#include "pades/types.hpp"

namespace pades::tsa {

// SHA-256 of the signature value.
using Imprint = std::span<const std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 8>;

// Fed into the nonce digest ahead of the signature; fixed, not secret.
inline constexpr std::string_view nonce_label = "pades-tsa-nonce-label-v1";
static_assert(nonce_label.size() == 24);

// First 8 bytes of SHA-256(label || signature || time as 64-bit big-endian
// two's complement). The same inputs always give the same nonce.
Nonce nonce(ByteView signature, std::int64_t signing_time);

// DER TimeStampReq: version 1, SHA-256 imprint (NULL parameters), the nonce
// as a non-negative INTEGER, certReq TRUE; no policy, no extensions.
Bytes request(Imprint imprint, std::span<const std::uint8_t, 8> nonce);

// Checks a TimeStampResp against the request that was sent and returns a copy
// of its TimeStampToken (the whole ContentInfo). Neither the time, the policy
// nor the token's signature is examined.
Result<Bytes> token_from_response(ByteView response, Imprint imprint,
                                  std::span<const std::uint8_t, 8> nonce);

// The elements of the TSTInfo inside a token ContentInfo, in order (views into
// the token's bytes).
Result<std::vector<der::Tlv>> tst_info_fields(const der::Tlv& token);

// element when present with that tag, else TsaResponse with text.
Result<der::Tlv> expect(const std::optional<der::Tlv>& element, std::uint8_t tag,
                        std::string_view text);

// TsaResponse carrying a copy of text.
Error malformed(std::string_view text);

}  // namespace pades::tsa
