#pragma once
// What the rest of the system asks about a certificate of the card: which key it belongs
// to and a short display summary.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "dnie_core/types.hpp"

namespace dnie_core::certificates {

struct CertificateSummary {
  std::string name;    // holder's display name
  std::string issuer;  // issuer's display name
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  types::KeyKind kind = types::KeyKind::Authentication;
  friend bool operator==(const CertificateSummary&, const CertificateSummary&) = default;
};
// "CertificateSummary { kind: Signing, not_before: 1, not_after: 2, .. }": the holder's and the
// issuer's names are personal data and stay out of logs.
std::string debug_text(const CertificateSummary& s);
std::ostream& operator<<(std::ostream& os, const CertificateSummary& s);

// Signing for nonRepudiation, Authentication for digitalSignature alone; none for CA
// certificates and anything that does not parse.
std::optional<types::KeyKind> certificate_kind(ByteView der);
std::optional<CertificateSummary> certificate_summary(ByteView der);

}  // namespace dnie_core::certificates
