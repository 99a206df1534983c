#pragma once
// A small, strict reader of the DER X.509 certificates the card library meets. The
// bytes come from the card: every malformed or unsupported input is refused with
// Error::UnsupportedCard, and no input can make it read outside what it was given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dnie_core/crypto.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::x509 {

// (type name, value text), e.g. ("CN", "MOCK DNIE (FIRMA)").
using Attribute = std::pair<std::string, std::string>;
using Rdn = std::vector<Attribute>;
using RdnList = std::vector<Rdn>;

struct CertificateDetails : types::KeyUsage {
  Bytes der;  // the certificate element only
  std::string subject;
  std::string issuer;
  std::vector<Attribute> subject_attributes;  // encoded order
  std::vector<Attribute> issuer_attributes;
  std::string serial;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  friend bool operator==(const CertificateDetails&, const CertificateDetails&) = default;
};

struct ComponentCertificate {
  Bytes tbs;        // the whole TBSCertificate element, as signed
  Bytes signature;  // signatureValue without its unused-bits byte
  crypto::RsaPublicKey public_key;
  bool uses_sha256 = false;  // sha256WithRSAEncryption; else sha1WithRSAEncryption
};

Result<CertificateDetails> parse_details(ByteView der);
Result<ComponentCertificate> parse(ByteView der);
Result<crypto::RsaPublicKey> public_key(ByteView der);
// `tbs` is the content of the TBSCertificate SEQUENCE.
Result<crypto::RsaPublicKey> tbs_public_key(ByteView tbs);

// (notBefore, notAfter) in Unix seconds from the content of a Validity SEQUENCE.
Result<std::pair<std::int64_t, std::int64_t>> validity_times(ByteView validity);
// UTCTime (0x17) YYMMDDHHMMSSZ or GeneralizedTime (0x18) YYYYMMDDHHMMSSZ.
Result<std::int64_t> parse_time(std::uint8_t tag, ByteView content);
// Days since 1970-01-01 in the proleptic Gregorian calendar; impossible dates count on
// (31 February is 3 March). Years are those of certificates, far from any overflow.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The extnValue content of the first extension with this id-ce OID (e.g. 55 1D 0E).
Result<std::optional<Bytes>> extension_value(ByteView der, std::span<const std::uint8_t, 3> oid);
Result<std::optional<Bytes>> subject_key_identifier(ByteView der);
Result<std::optional<Bytes>> authority_key_identifier(ByteView der);

// Upper-case hex of an INTEGER's content without its leading zero bytes ("00" for 0).
Result<std::string> serial_hex(ByteView content);
std::string hex_upper(ByteView bytes);

// The RDNs of a Name (its SEQUENCE content), in encoded order.
Result<RdnList> name_rdns(ByteView name);
// TYPE=value pairs joined with "+", RDNs in reverse order joined with ", "; no escaping.
std::string rfc4514(const RdnList& rdns);
// Text of an attribute value: `content` of the element `element` with tag `tag`.
Result<std::string> decode_string(std::uint8_t tag, ByteView content, ByteView element);

// One element of the walk; all views point into the input.
struct Taken {
  ByteView content;
  ByteView element;
  ByteView rest;
};
// The first element, which must parse and carry `tag`.
Result<Taken> take(ByteView bytes, std::uint8_t tag);
// The bytes after the first element, which must parse (any tag).
Result<ByteView> skip(ByteView bytes);

}  // namespace dnie_core::x509
