#pragma once
// The fewest card commands of the card library's operations on the virtual DNIe, from the
// sizes of what they read: for bench/card_exchanges.cpp and bench/keychain_sign.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "file_system.hpp"
#include "user_profile.hpp"
#include "virtual_card/full_dnie.hpp"

namespace card_minimum {

inline std::size_t chunks(std::size_t size, std::size_t per) { return (size + per - 1) / per; }

struct Minimum {
  std::size_t authentication = 0;  // one device authentication, opening or switch
  std::size_t certificate = 0;     // one certificate discovery (the PKCS#15 reading)
};

inline std::expected<Minimum, std::string> minimum(const virtual_card::FullDnie& dnie) {
  Minimum m;
  // GET CHIP INFO, SELECT MF, two component certificates (SELECT + READ BINARY of 255 bytes),
  // four commands to load the terminal, MSE SET AT, INTERNAL AUTHENTICATE, GET CHALLENGE,
  // EXTERNAL AUTHENTICATE.
  m.authentication = 2 + 1 + chunks(dnie.device.ca_component_certificate.size(), 255) + 1 +
                     chunks(dnie.device.icc_component_certificate.size(), 255) + 4 + 4;
  auto profile = virtual_card::UserProfile::load(dnie.holder.dir);
  if (!profile) return std::unexpected(profile.error());
  virtual_card::FileSystem files;
  profile->install(files);
  namespace fid = virtual_card::fid;
  for (std::uint16_t f : {fid::kOdf, fid::kCdf}) {
    if (!files.size(f)) return std::unexpected("no file " + std::to_string(f));
  }
  // ODF and CDF: SELECT the application, SELECT the file, READ BINARY of 223 bytes. Each
  // certificate file: SELECT MF, SELECT the file, READ BINARY.
  m.certificate = 2 + chunks(*files.size(fid::kOdf), 223) + 2 + chunks(*files.size(fid::kCdf), 223);
  for (std::uint16_t f : {fid::kAuthCertificate, fid::kSignCertificate, fid::kCaCertificate}) {
    if (auto size = files.size(f)) m.certificate += 2 + chunks(*size, 223);
  }
  return m;
}

// One signature with its PIN: the two commands of the VERIFY on the PIN channel (opened
// first unless it is open), the switch to the user channel, MSE SET and PSO.
inline std::size_t verify_then_sign(const Minimum& m, bool pin_channel_open) {
  return (pin_channel_open ? 0 : m.authentication) + 2 + m.authentication + 2;
}

}  // namespace card_minimum
