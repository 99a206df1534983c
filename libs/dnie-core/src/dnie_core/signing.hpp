#pragma once
// The card's signature commands (MSE SET for the signature template, then PSO COMPUTE
// DIGITAL SIGNATURE over a DigestInfo) and an RSA PKCS#1 v1.5 check of a signature
// against a certificate.

#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::signing {

// Transmits; ChannelLost for a reply shorter than a status word, the data for 90 00,
// PinNotVerified for 69 82, UnsupportedCard for any other status word.
Result<Bytes> send(transport::CardTransport& channel, ByteView command);

// 00 2A 9E 9A Lc DigestInfo (no Le).
Bytes pso_compute_signature(const types::DigestInfo& digest);

// MSE SET selecting the key of `kind`, then PSO COMPUTE DIGITAL SIGNATURE; the 256-byte
// RSA-2048 signature.
Result<Bytes> compute(transport::CardTransport& channel, types::KeyKind kind,
                      const types::DigestInfo& digest);

// True when `signature` is an RSA PKCS#1 v1.5 signature of `digest` by the certificate's key.
// An unreadable public key is that error.
Result<bool> verify_signature(ByteView certificate_der, const types::DigestInfo& digest,
                              ByteView signature);

}  // namespace dnie_core::signing
