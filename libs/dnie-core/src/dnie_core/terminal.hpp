#pragma once
// Terminal key sets: the credentials the library shows the card during device
// authentication, and the random source that authentication draws from.
//
// The key sets are configuration, never source: the card library's settings file
// ($OVEK_CARD_SETTINGS, else the path fixed at build time) holds them under "terminals",
// each text in hexadecimal (either case), two records per table:
//
//   {"terminals": {
//      "user": [RECORD, RECORD],
//      "pin":  [RECORD, RECORD]}}
//   RECORD = {"root_modulus": 128 bytes, "ca_certificate": 210 bytes, "ca_chr": 8 bytes,
//             "ifd_certificate": 209 bytes, "ifd_chr": 12 bytes, "ifd_modulus": 128 bytes,
//             "ifd_private_exponent": 128 bytes}
//
// Record i of both tables names the same component root and terminal CA. A C++ caller may
// install tables in code instead (set_tables); after that the file is not read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dnie_core/crypto.hpp"
#include "dnie_core/secret.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::terminal {

// Text whose storage is wiped on release (the private exponent).
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// One terminal key set, as hexadecimal texts.
struct Terminal {
  std::string root_modulus;     // component-root RSA-1024 modulus (exponent 65537)
  std::string ca_certificate;   // card-verifiable certificate of the terminal CA (7F 21)
  std::string ca_chr;           // holder reference of the terminal CA key
  std::string ifd_certificate;  // the terminal's card-verifiable certificate (7F 21)
  std::string ifd_chr;          // the terminal's holder reference; last 8 bytes are SN.IFD
  std::string ifd_modulus;      // the terminal's RSA-1024 modulus (exponent 65537)
  SecretText ifd_private_exponent;

  // The terminal key. Malformed hex stops the program: check records first (check_record).
  static crypto::RsaPrivateKey rsa_key(const Terminal& record);
};

using TerminalTable = std::vector<Terminal>;

struct TerminalTables {
  TerminalTable user;
  TerminalTable pin;
};

// Every field is hex of its length above; an English reason otherwise.
std::expected<void, std::string> check_record(const Terminal& record);
// Two checked records per table, record i sharing root, CA certificate and CA holder.
std::expected<void, std::string> check_tables(const TerminalTables& tables);

// The "terminals" member of a settings file, checked. Secret texts are wiped on the way.
std::expected<TerminalTables, std::string> load_tables(const std::filesystem::path& file);

// Replaces the process tables (checked first; nothing changes on an error).
std::expected<void, std::string> set_tables(TerminalTables tables);

// The process tables: those of set_tables, else the settings file read on first use.
// A missing or faulty file gives empty tables, with which no card authenticates.
std::shared_ptr<const TerminalTable> USER_TERMINALS();
std::shared_ptr<const TerminalTable> PIN_TERMINALS();
// Channel kind 0 is USER_TERMINALS, any other PIN_TERMINALS.
std::shared_ptr<const TerminalTable> table_for_kind(std::uint8_t kind);

// Random bytes for device authentication. Injected in tests, so that the same card
// answers and the same bytes give the same commands.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer or fails with ChannelLost.
  virtual Result<void> fill(std::span<std::uint8_t> buffer) = 0;
};

// getentropy, at most 256 bytes per call.
class OsRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> buffer) override;
};

// The process's OsRandom.
RandomSource& os_random();

}  // namespace dnie_core::terminal
