/*
 * Builds the DER of a CMS signature from the inside out, each helper returning a finished element
 * that the next one wraps. signed_attributes comes first; its bytes are signed outside this code,
 * and the same bytes then go into signed_data with the signature. Both calls need the same
 * certificate and fields, because the attributes carry the certificate's hash, issuer and serial,
 * and signed_data writes issuer and serial again as the signer identifier.
 */
#include "pades/cms.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "pades/sha256.hpp"
#include "pades/der.hpp"

namespace pades::cms {

namespace {

constexpr std::array<std::uint64_t, 7> kIdData{1, 2, 840, 113549, 1, 7, 1};
constexpr std::array<std::uint64_t, 7> kIdSignedData{1, 2, 840, 113549, 1, 7, 2};
constexpr std::array<std::uint64_t, 7> kContentType{1, 2, 840, 113549, 1, 9, 3};
constexpr std::array<std::uint64_t, 7> kMessageDigest{1, 2, 840, 113549, 1, 9, 4};
constexpr std::array<std::uint64_t, 9> kSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};
constexpr std::array<std::uint64_t, 9> kTimeStampToken{1, 2, 840, 113549, 1, 9, 16, 2, 14};
constexpr std::array<std::uint64_t, 9> kSha256{2, 16, 840, 1, 101, 3, 4, 2, 1};
constexpr std::array<std::uint64_t, 7> kSha256WithRsa{1, 2, 840, 113549, 1, 1, 11};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext1 = 0xA1;
constexpr std::uint8_t kContext4 = 0xA4;

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parts may be temporaries: they live until the full expression ends, and concat has copied them
// by then. An empty part adds no bytes, which is how signed_data leaves out optional fields.
Bytes sequence(std::initializer_list<ByteView> parts) { return der::tlv(kSequence, concat(parts)); }

// Turns a SET encoding into its [n] IMPLICIT form: only the identifier changes.
Bytes retag(Bytes encoding, std::uint8_t tag) {
  // Needs a non-empty encoding; der::set_of gives at least a tag and a length octet.
  encoding[0] = tag;
  return encoding;
}

Bytes signing_certificate_v2(ByteView certificate, const cert::CertificateFields& fields) {
  const auto hash = sha256(certificate);
  // A Name is a CHOICE, so the [4] tag wraps the complete issuer encoding instead of replacing its
  // tag.
  const Bytes general_names = sequence({der::tlv(kContext4, fields.issuer)});
  const Bytes issuer_serial = sequence({general_names, fields.serial});
  // hashAlgorithm is left out: SHA-256 is its default.
  const Bytes cert_id = sequence({der::tlv(kOctetString, hash), issuer_serial});
  return sequence({sequence({cert_id})});
}

}  // namespace

Bytes attribute(std::span<const std::uint64_t> type, ByteView value) {
  return sequence({der::oid(type), der::set_of({value})});
}

Bytes attribute(std::initializer_list<std::uint64_t> type, ByteView value) {
  return attribute(std::span<const std::uint64_t>(type.begin(), type.size()), value);
}

Bytes sha256_algorithm() { return sequence({der::oid(kSha256)}); }

Bytes signed_attributes(ByteView digest, ByteView certificate,
                        const cert::CertificateFields& fields) {
  const Bytes content_type = attribute(kContentType, der::oid(kIdData));
  const Bytes message_digest = attribute(kMessageDigest, der::tlv(kOctetString, digest));
  const Bytes signing_cert =
      attribute(kSigningCertificateV2, signing_certificate_v2(certificate, fields));
  return der::set_of({content_type, message_digest, signing_cert});
}

Bytes signed_data(ByteView attributes, ByteView signature, ByteView certificate,
                  std::span<const Bytes> chain, const cert::CertificateFields& fields,
                  std::optional<ByteView> token) {
  const Bytes version = der::unsigned_integer(std::array<std::uint8_t, 1>{0x01});

  std::vector<ByteView> certs{certificate};
  for (const auto& c : chain) {
    // The signer's certificate is already in the list, so a chain that also contains it does not
    // add a second copy.
    if (!std::ranges::equal(c, certificate)) certs.emplace_back(c);
  }
  const Bytes certificates = retag(der::set_of(certs), kContext0);

  const Bytes sid = sequence({fields.issuer, fields.serial});
  const std::array<std::uint8_t, 2> null{0x05, 0x00};
  const Bytes signature_algorithm = sequence({der::oid(kSha256WithRsa), null});
  const Bytes digest_algorithm = sha256_algorithm();

  Bytes signed_attrs(attributes.begin(), attributes.end());
  // The signature covers the 0x31 SET form, but SignerInfo stores the attributes as [0] IMPLICIT.
  // Just the first octet differs, so a verifier puts 0x31 back before hashing. Empty attributes
  // stay empty and the field is left out.
  if (!signed_attrs.empty()) signed_attrs[0] = kContext0;

  const Bytes signature_value = der::tlv(kOctetString, signature);
  Bytes unsigned_attrs;
  // The token sits outside the signed attributes, so adding it does not change what the signature
  // covers.
  if (token) unsigned_attrs = retag(der::set_of({attribute(kTimeStampToken, *token)}), kContext1);

  const Bytes signer_info = sequence({version, sid, digest_algorithm, signed_attrs,
                                      signature_algorithm, signature_value, unsigned_attrs});

  // The inner content info holds its type and no content, which is what makes the signature
  // detached.
  const Bytes signed_data_body = sequence({version, der::set_of({digest_algorithm}),
                                 sequence({der::oid(kIdData)}), certificates,
                                 der::set_of({signer_info})});
  return sequence({der::oid(kIdSignedData), der::tlv(kContext0, signed_data_body)});
}

}  // namespace pades::cms
