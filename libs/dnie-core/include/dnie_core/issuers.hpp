#pragma once
// The issuing-CA certificate of a card certificate, matched by key identifier against the
// configured CA certificates.

#include <optional>
#include <span>
#include <vector>

#include "dnie_core/types.hpp"

namespace dnie_core::issuers {

// The issuing-CA certificates of the card library's settings file (member
// "issuer_certificates": base64 DER, in the order they are tried), read once per process.
const std::vector<Bytes>& configured_certificates();

// The first of `cas` whose subject key identifier equals the leaf's authority key identifier,
// unchanged; none when the leaf has no identifier, nothing matches, or anything fails to parse.
std::optional<Bytes> issuer_certificate(ByteView leaf, std::span<const Bytes> cas);
// The same over configured_certificates().
std::optional<Bytes> issuer_certificate(ByteView leaf);

}  // namespace dnie_core::issuers
