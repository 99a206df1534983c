#pragma once
// The PKCS#11 objects of one token, made from the items the token host publishes: for each
// certificate item a certificate, a private key and a public key, all three sharing a CKA_ID.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tokend/client.hpp"

namespace tarnveil_pkcs11 {

using Bytes = std::vector<std::uint8_t>;

// The signature mechanisms: the token's list and every key's CKA_ALLOWED_MECHANISMS.
inline constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};

// What the module reads of an X.509 certificate (OpenSSL).
struct CertificateFacts {
  Bytes subject;     // DER Name
  Bytes issuer;      // DER Name
  Bytes serial;      // DER INTEGER
  Bytes modulus;     // big-endian, no leading zeros
  Bytes exponent;
  CK_ULONG modulus_bits = 0;
  std::string holder;  // given name and surname, or the common name without its role
};
std::optional<CertificateFacts> read_certificate(const Bytes& der);

struct Object {
  CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
  bool is_private = false;        // visible only once the user is logged in
  bool always_authenticate = false;
  tokend::ObjectId key_id;        // the host's key this object stands for
  CK_ULONG modulus_bits = 0;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

struct TokenObjects {
  std::string holder;             // the first certificate's holder
  std::vector<Object> objects;    // certificate, private key, public key per certificate
  CK_ULONG min_bits = 0, max_bits = 0;
};

// The signing key is the one whose signatures need a PIN each time: the host marks it by its
// constraint, which this module learns from the item's identifier.
TokenObjects make_objects(const std::vector<tokend::Item>& items);

// CKA_ID of a key item: its identifier's bytes.
Bytes id_bytes(const tokend::ObjectId& id);

// Attributes the module never reveals (CKR_ATTRIBUTE_SENSITIVE).
bool is_sensitive(CK_OBJECT_CLASS klass, CK_ATTRIBUTE_TYPE type);

// Blank-padded copy into a fixed PKCS#11 text field, cut at a character boundary.
void pad_text(unsigned char* field, std::size_t size, std::string_view text);

}  // namespace tarnveil_pkcs11
