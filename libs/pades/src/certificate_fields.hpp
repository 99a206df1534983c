#pragma once
// The few parts of the signer's certificate that the signature refers to.

#include <optional>

#include "pades/cert.hpp"
#include "pades/types.hpp"

namespace pades::internal {

// Serial, issuer and subject common name, found by position in the TBSCertificate; views into
// `certificate`. Nothing else is read or checked (no validity, key usage or signature).
std::optional<cert::CertificateFields> certificate_fields(ByteView certificate);

}  // namespace pades::internal
