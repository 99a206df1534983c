#pragma once
// How the issuing-CA certificates are read from a settings document.

#include <vector>

#include <nlohmann/json.hpp>

#include "dnie_core/types.hpp"

namespace dnie_core::issuers::detail {

// The base64 DER strings of the member "issuer_certificates", decoded, in order. Entries that
// are not base64 strings are left out; a missing or non-array member gives an empty list.
std::vector<Bytes> certificates_from_settings(const nlohmann::json& settings);

}  // namespace dnie_core::issuers::detail
