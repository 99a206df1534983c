#pragma once
// What makes the virtual card a particular DNIe holder: the user certificates with their
// RSA keys, the PIN and its counter, read from a directory that the tests' PKI writes:
//
//   auth.der auth.pem     authentication certificate (DER) and its private key (PEM)
//   sign.der sign.pem     signing certificate and key
//   ca.der                optional: the issuing CA's certificate, listed in the CDF too
//   pin                   the PIN, as text (trailing newline ignored)
//   options               optional lines: "compressed auth", "compressed sign",
//                         "compressed ca", "tries N", "pin_terminal <hex>" naming the
//                         holder reference of each terminal whose channel takes the PIN, and
//                         "plain files": the PKCS#15 and certificate files readable outside
//                         a secure channel too (a test card whose reading can be recorded;
//                         a real DNIe serves them under secure messaging only), and
//                         "unreadable auth": neither the CDF nor the file system holds the
//                         authentication certificate (a card whose certificate cannot be read)
//
// and the PKCS#15 structure built from them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "file_system.hpp"
#include "rsa_key.hpp"

namespace virtual_card {

// Identifiers of the files the profile adds.
namespace fid {
inline constexpr std::uint16_t kPkcs15 = 0x5015;
inline constexpr std::uint16_t kOdf = 0x5031;
inline constexpr std::uint16_t kCdf = 0x6004;
inline constexpr std::uint16_t kPrkdf = 0x6001;
inline constexpr std::uint16_t kCaCertificate = 0x6080;
inline constexpr std::uint16_t kAuthCertificate = 0x6081;
inline constexpr std::uint16_t kSignCertificate = 0x6082;
}  // namespace fid

// A0 00 00 00 63 "PKCS-15"
Bytes pkcs15_aid();

// The 8-byte little-endian length header (uncompressed, compressed) and the zlib stream.
Bytes compress_certificate(ByteView der);

struct UserProfile {
  Bytes auth_certificate;
  Bytes sign_certificate;
  Bytes ca_certificate;  // may be empty
  RsaKey auth_key;
  RsaKey sign_key;
  std::string pin;
  unsigned tries = 3;
  bool compress_auth = false;
  bool compress_sign = false;
  bool compress_ca = false;
  std::vector<Bytes> pin_terminals;  // holder references of the PIN terminals
  bool plain_files = false;           // files readable without secure messaging
  bool unreadable_auth = false;       // no authentication certificate to be found

  static std::expected<UserProfile, std::string> load(const std::string& dir);

  // Adds the PKCS#15 application (ODF, PrKDF, CDF) and the certificate files.
  void install(FileSystem& files) const;
};

}  // namespace virtual_card
