#pragma once
// What a virtual DNIe is made of: its chip serial, its component key, the terminal root it
// trusts, and its files. Written by the test PKI at test time; read by `--dnie <file>`.
//
// Text, one item per line, values in hex; '#' starts a comment:
//
//   chip_info 52 45 46 43 41 52 44      GET CHIP INFO data (7 bytes)
//   chip_modulus <hex>                  the card's component key (RSA)
//   chip_public_exponent 01 00 01
//   chip_private_exponent <hex>
//   root_chr <hex>                      holder name of the terminal root (CAR of CA certificates)
//   root_modulus <hex>                  the terminal root key, reference 02 0F
//   root_exponent 01 00 01
//   file 6020 <hex>                     an EF under the MF; "file 5015/4404 <hex>" makes the DF too
//   internal_auth_trailer BC            test fault: last byte of the INTERNAL AUTHENTICATE block

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "dnie_crypto.hpp"

namespace virtual_card::dnie {

struct ConfigFile {
  std::vector<std::uint16_t> path;  // file identifiers below the MF, the EF last
  Bytes content;
};

struct DnieConfig {
  Bytes chip_info{0x52, 0x45, 0x46, 0x43, 0x41, 0x52, 0x44};
  RsaKey chip_key;
  Bytes root_chr;
  RsaKey terminal_root;
  std::vector<ConfigFile> files;
  std::uint8_t internal_auth_trailer = 0xBC;
};

// A message naming the line on failure.
std::expected<DnieConfig, std::string> parse_config(std::string_view text);
std::string format_config(const DnieConfig& config);
// parse_config of a file's text.
std::expected<DnieConfig, std::string> load_dnie_config(const std::string& path);

}  // namespace virtual_card::dnie
