#pragma once
// A test PKI made with OpenSSL at run time: keys, X.509 v3 certificates signed by an issuer's
// key, and their DER and PEM forms. OpenSSL failing here is the set-up failing, not the code
// under test, so it ends the process with a message.

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovek/bytes.hpp"
#include "ovek/openssl.hpp"

namespace testkit::pki {

using ovek::Bytes;
using ovek::ByteView;
using ovek::openssl::Cert;
using ovek::openssl::Pkey;

// "test PKI: <what> failed", OpenSSL's error queue, abort.
[[noreturn]] void die(std::string_view what);

Pkey rsa_key(unsigned bits = 2048);  // public exponent 65537
Pkey ec_key(const char* curve = "P-256");

// One attribute of a name, ("CN", "Test Signer"). MBSTRING_UTF8 lets OpenSSL choose the string
// type (PrintableString for C and serialNumber, UTF8String for most others); a V_ASN1_* type
// stores the value as it is, in that type.
struct Attribute {
  std::string field;  // short name or dotted OID
  std::string value;
  int type = MBSTRING_UTF8;
  bool same_rdn = false;  // joins the previous attribute's RDN
};
using Name = std::vector<Attribute>;

// An extension in OpenSSL's configuration syntax, e.g. {NID_key_usage, "critical,keyCertSign"}.
struct Extension {
  int nid;
  std::string value;
};

// critical,CA:TRUE with an optional path length.
Extension ca_constraints(std::optional<int> pathlen = std::nullopt);
// critical,CA:FALSE
Extension end_entity_constraints();
// critical, then the usages: "digitalSignature", "keyCertSign,cRLSign", ...
Extension key_usage(std::string_view usages);
Extension extended_key_usage(std::string_view purposes, bool critical = true);
Extension subject_key_id();    // hash of the public key
Extension authority_key_id();  // the issuer's key identifier

// A validity bound: seconds from now, a fixed time ("250101000000Z" is a UTCTime,
// "21000101000000Z" a GeneralizedTime), or Time::at(a Unix time).
struct Time {
  long offset = 0;
  std::string fixed;
  std::optional<std::time_t> unix_time;
  Time(long seconds_from_now) : offset(seconds_from_now) {}  // NOLINT(google-explicit-constructor)
  Time(const char* text) : fixed(text) {}                     // NOLINT(google-explicit-constructor)
  static Time at(std::time_t t) {
    Time out(0L);
    out.unix_time = t;
    return out;
  }
};

struct CertSpec {
  Name subject{};
  std::optional<Name> issuer{};  // default: the issuer certificate's subject, else the subject
  long serial = 1;
  Bytes serial_magnitude{};  // when not empty, the serial: these big-endian octets
  Time not_before = -86400L;
  Time not_after = 365L * 86400;
  std::vector<Extension> extensions{};
  const EVP_MD* md = EVP_sha256();
  long version = X509_VERSION_3;
};

// A certificate for `key`, signed by `issuer_key` (by `key` itself when null: self-signed).
// `issuer`, when given, names the issuer and serves the authority key identifier.
Cert certificate(const CertSpec& spec, EVP_PKEY* key, EVP_PKEY* issuer_key = nullptr,
                 X509* issuer = nullptr);

Bytes der(const X509* cert);
Bytes public_key_der(const EVP_PKEY* key);  // SubjectPublicKeyInfo
std::string pem(const X509* cert);
std::string private_key_pem(EVP_PKEY* key);  // unencrypted PKCS#8

// The key in a PEM file only its owner may read.
void write_private_key(const std::filesystem::path& path, EVP_PKEY* key);
void write_pem(const std::filesystem::path& path, const X509* cert);

// One whole DER certificate, or null.
Cert parse(ByteView der);

// The DER DigestInfo prefix of a SHA-256 digest (RFC 8017, 9.2 note 1).
inline constexpr std::uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};

// The DigestInfo of a SHA-256 digest.
Bytes sha256_digest_info(ByteView digest);

// RSA PKCS#1 v1.5 over the DigestInfo of a SHA-256 digest, as a card signs; nothing when the
// key cannot sign so.
std::optional<Bytes> rsa_sign_sha256(EVP_PKEY* key, ByteView digest);

// A big-number parameter of a key (OSSL_PKEY_PARAM_RSA_N, ...), big-endian, no leading zeros.
Bytes bn_param(const EVP_PKEY* key, const char* name);

}  // namespace testkit::pki
