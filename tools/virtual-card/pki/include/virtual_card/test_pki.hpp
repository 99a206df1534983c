#pragma once
// A throw-away DNIe PKI made at test time with OpenSSL, never stored: the card's component
// root, component CA and chip certificates with the chip key, and the terminal side (root,
// CA, USER and PIN terminals with card-verifiable certificates). It configures both the
// virtual card and the library under test.
//
// Record 0 of each terminal table belongs to the card's PKI. Record 1 belongs to another
// one (its own component root and terminal root), so the card refuses its certificates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnie_config.hpp"

namespace virtual_card::pki {

// One terminal key set in the library's form (all fields as bytes).
struct TerminalRecord {
  Bytes root_modulus;
  Bytes ca_certificate;
  Bytes ca_chr;
  Bytes ifd_certificate;
  Bytes ifd_chr;
  Bytes ifd_modulus;
  Bytes ifd_private_exponent;
};

struct Options {
  int chip_bits = 1024;
  bool chip_certificate_sha1 = false;  // the chip's certificate signed with SHA-1, else SHA-256
  Bytes chip_info{0x52, 0x45, 0x46, 0x43, 0x41, 0x52, 0x44};
};

struct TestPki {
  dnie::DnieConfig card;  // what the virtual card is made of
  std::vector<TerminalRecord> user;
  std::vector<TerminalRecord> pin;
  Bytes ca_component_certificate;   // file 60 20
  Bytes icc_component_certificate;  // file 60 1F

  // {"terminals": {"user": [...], "pin": [...]}} in hex, the library's settings format.
  std::string settings_json() const;
};

TestPki generate(const Options& options = {});

// A card-verifiable certificate as the virtual card reads it (dnie_card.hpp), signed by
// `signer`, whose message M is padded to `message_size` bytes.
Bytes card_verifiable_certificate(const dnie::RsaKey& signer, ByteView car, ByteView chr,
                                  const dnie::RsaKey& subject, std::size_t message_size);

}  // namespace virtual_card::pki
