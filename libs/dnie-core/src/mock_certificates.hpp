#pragma once
// The mock card's built-in certificates; the bytes live in the generated
// mock_certificates.cpp (tools/mock-certs). The sizes here make the compiler
// reject a generated file of any other length.

#include <cstdint>

namespace dnie_core::mock::detail {

extern const std::uint8_t kAuthenticationCertificateDer[838];
extern const std::uint8_t kSigningCertificateDer[830];

}  // namespace dnie_core::mock::detail
