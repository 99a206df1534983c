#pragma once
// What the engine takes from the signer's certificate.

#include <optional>
#include <string>

#include "pades/types.hpp"

namespace pades::cert {

struct CertificateFields {
  std::optional<std::string> common_name;
  ByteView issuer;  // whole encoding of the issuer Name, from the certificate bytes
  ByteView serial;  // whole encoding of the serialNumber INTEGER, from the certificate bytes
};

// The subject's common name, as UTF-8, from the content octets of a Name.
// The last CN wins; a malformed Name or an undecodable last CN gives none.
std::optional<std::string> common_name(ByteView name_content);

}  // namespace pades::cert
