#pragma once
// A throw-away PKI for the virtual card, made with OpenSSL at test time: a root, an issuing
// CA, and the holder's authentication (digitalSignature) and signing (nonRepudiation)
// certificates with fresh RSA-2048 keys, written as the card directory the virtual card
// loads (see tools/virtual-card/src/user_profile.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace virtual_card {

struct PkiOptions {
  std::string pin = "VIRTUAL-PIN-42";
  unsigned tries = 3;
  bool compress_auth = false;
  bool compress_sign = true;
  bool list_ca = true;  // the issuing CA's certificate in the card's directory too
};

struct HolderPki {
  std::string dir;  // the card directory
  std::string pin;
  std::vector<std::uint8_t> root_certificate;
  std::vector<std::uint8_t> ca_certificate;
  std::vector<std::uint8_t> auth_certificate;
  std::vector<std::uint8_t> sign_certificate;
};

// Writes the card directory into `dir` (created when missing).
std::expected<HolderPki, std::string> make_holder_pki(const std::string& dir,
                                                  const PkiOptions& options = {});

// Checks with OpenSSL that `signature` is a PKCS#1 v1.5 signature of `digest_info` by the
// key of `certificate` (DER).
std::expected<bool, std::string> openssl_verify(const std::vector<std::uint8_t>& certificate,
                                                const std::vector<std::uint8_t>& digest_info,
                                                const std::vector<std::uint8_t>& signature);

}  // namespace virtual_card
