#pragma once
// The CMS structures of a PAdES signature: the signed attributes and the
// ContentInfo with a detached SignedData (one signer, SHA-256, RSA PKCS#1 v1.5).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "pades/cert.hpp"
#include "pades/types.hpp"

namespace pades::cms {

// Attribute ::= SEQUENCE { type, SET { value } }; value is a complete encoding.
Bytes attribute(std::span<const std::uint64_t> type, ByteView value);
Bytes attribute(std::initializer_list<std::uint64_t> type, ByteView value);

// AlgorithmIdentifier of id-sha256, parameters absent.
Bytes sha256_algorithm();

// DER SET (0x31) of contentType, messageDigest and signingCertificateV2; these
// are the bytes whose SHA-256 the signer signs. digest is the 32-byte document digest.
Bytes signed_attributes(ByteView digest, ByteView certificate, const cert::CertificateFields& fields);

// ContentInfo holding the SignedData. attributes are the bytes returned by
// signed_attributes; token, when given, is a complete time-stamp token ContentInfo.
Bytes signed_data(ByteView attributes, ByteView signature, ByteView certificate,
                  std::span<const Bytes> chain, const cert::CertificateFields& fields,
                  std::optional<ByteView> token);

}  // namespace pades::cms
