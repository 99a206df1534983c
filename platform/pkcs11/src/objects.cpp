/*
 * Turns the items published by the token host into PKCS#11 objects whose attributes are held as
 * ready-made byte strings. make_objects pairs a signing key item with the certificate item that
 * carries the same certificate, has read_certificate extract the RSA facts through OpenSSL, and
 * appends a certificate, a private key and a public key built from both. The small encoders at the
 * top fix the byte form of numbers, flags, text and DER. No state is kept between calls, so a
 * changed item list needs a new call.
 */
#include "objects.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "ovek/openssl.hpp"

namespace tarnveil_pkcs11 {
namespace {

// The token's PIN constraint for the key that asks at every signature.
constexpr std::string_view kSigningConstraint = "PIN.signing";

// Calls the encoder twice: with a null output it only measures, then it writes into a buffer of
// that size. The write advances the pointer it is given, hence the separate p. A failed
// measurement yields empty bytes.
template <class T, int (*I2D)(const T*, unsigned char**)>
Bytes der_of(const T* value) {
  const int n = I2D(value, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  I2D(value, &p);
  return out;
}

// Big-endian and minimal: 65537 becomes 01 00 01, and zero becomes an empty vector.
Bytes bn_bytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Takes the first entry with this NID and ignores repeats. An absent entry and one that cannot be
// converted to UTF-8 both give an empty string. The entry data still belongs to the name; only the
// converted buffer is freed here.
std::string name_entry(const X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string holder_of(const X509_NAME* subject) {
  const std::string given = name_entry(subject, NID_givenName);
  const std::string surname = name_entry(subject, NID_surname);
  if (!given.empty() && !surname.empty()) return given + " " + surname;
  // "SURNAMES, NAME (ROLE)": the role tells the two certificates apart, not the holder.
  std::string cn = name_entry(subject, NID_commonName);
  // Only a final group is cut: "A (B) (C)" becomes "A (B)", while "A (B) C" stays whole because it
  // does not end in a parenthesis.
  if (const auto open = cn.rfind(" ("); open != std::string::npos && cn.ends_with(")")) cn.resize(open);
  return cn;
}

// Copies the number in the machine's own width and byte order, the form in which PKCS#11 callers
// read a CK_ULONG attribute. This differs from the big-endian integers of id_bytes.
Bytes ulong_bytes(CK_ULONG v) {
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}
// The braces matter: they make one element holding the value, where parentheses would take the
// value as a length.
Bytes bool_bytes(bool v) { return Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)}; }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The PKCS#11 check value of a certificate: the first three bytes of the SHA-1 of its DER.
Bytes check_value(const Bytes& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  return Bytes(digest, digest + 3);
}

Bytes mechanisms_bytes() {
  Bytes out(sizeof kMechanisms);
  std::memcpy(out.data(), kMechanisms, sizeof kMechanisms);
  return out;
}

}  // namespace

std::optional<CertificateFacts> read_certificate(const Bytes& der) {
  const unsigned char* p = der.data();
  ovek::openssl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so this also rejects a certificate followed by extra
  // bytes.
  if (!cert || p != der.data() + der.size()) return std::nullopt;
  // Borrowed from cert, so it is not freed here and must not outlive it.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) return std::nullopt;
  // OpenSSL allocated n for the caller. It gets its owner before the exponent is fetched, so the
  // early return there does not leak it.
  ovek::openssl::Bn n_owner(n);
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) return std::nullopt;
  ovek::openssl::Bn e_owner(e);

  CertificateFacts facts;
  facts.subject = der_of<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get()));
  facts.issuer = der_of<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert.get()));
  facts.serial = der_of<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert.get()));
  facts.modulus = bn_bytes(n);
  facts.exponent = bn_bytes(e);
  facts.modulus_bits = static_cast<CK_ULONG>(BN_num_bits(n));
  facts.holder = holder_of(X509_get_subject_name(cert.get()));
  return facts;
}

// A text identifier is used byte for byte. An integer becomes eight big-endian bytes: 258 gives
// six zero bytes, then 01 02. The cast to unsigned keeps the shifts well defined for negative
// identifiers.
Bytes id_bytes(const tokend::ObjectId& id) {
  if (const auto* s = std::get_if<std::string>(&id)) return text_bytes(*s);
  const auto v = static_cast<std::uint64_t>(std::get<std::int64_t>(id));
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

// A key that cannot sign, has no matching certificate item or has a certificate that
// read_certificate refuses is skipped whole, so objects are added in threes or not at all.
TokenObjects make_objects(const std::vector<tokend::Item>& items) {
  TokenObjects out;
  for (const auto& key : items) {
    if (key.kind != tokend::ItemKind::Key || !(key.capabilities & tokend::wire::kCanSign)) continue;
    // The certificate item made from the same certificate.
    const tokend::Item* cert = nullptr;
    for (const auto& c : items) {
      if (c.kind == tokend::ItemKind::Certificate && c.certificate == key.certificate) {
        cert = &c;
        break;
      }
    }
    if (!cert) continue;
    const auto facts = read_certificate(cert->certificate);
    if (!facts) continue;
    // An empty holder does not settle the matter: the next usable certificate may still supply the
    // name.
    if (out.holder.empty()) out.holder = facts->holder;
    // Zero means no key seen yet. With 2048 and then 1024 bits the minimum goes 0, 2048, 1024 and
    // the maximum stays 2048.
    if (out.min_bits == 0 || facts->modulus_bits < out.min_bits) out.min_bits = facts->modulus_bits;
    out.max_bits = std::max(out.max_bits, facts->modulus_bits);

    bool always = false;
    if (auto it = key.constraints.find(tokend::kOperationSignData); it != key.constraints.end()) {
      const auto* text = std::get_if<std::string>(&it->second);
      // A missing constraint, one that is not text or a different text leaves the flag false.
      always = text && *text == kSigningConstraint;
    }
    const Bytes id = id_bytes(key.object_id);
    // Key objects prefer the key's label and the certificate its own; each falls back to the
    // other, then to empty.
    const Bytes label = text_bytes(key.label.value_or(cert->label.value_or("")));
    const Bytes cert_label = text_bytes(cert->label.value_or(key.label.value_or("")));
    const Bytes empty;

    auto common = [&](Object& o, CK_OBJECT_CLASS klass, const Bytes& object_label) {
      o.klass = klass;
      o.key_id = key.object_id;
      o.modulus_bits = facts->modulus_bits;
      o.attributes[CKA_CLASS] = ulong_bytes(klass);
      o.attributes[CKA_TOKEN] = bool_bytes(true);
      o.attributes[CKA_PRIVATE] = bool_bytes(o.is_private);
      o.attributes[CKA_MODIFIABLE] = bool_bytes(false);
      o.attributes[CKA_COPYABLE] = bool_bytes(false);
      o.attributes[CKA_DESTROYABLE] = bool_bytes(false);
      o.attributes[CKA_LABEL] = object_label;
      o.attributes[CKA_ID] = id;
    };

    Object c;
    common(c, CKO_CERTIFICATE, cert_label);
    c.attributes[CKA_CERTIFICATE_TYPE] = ulong_bytes(CKC_X_509);
    c.attributes[CKA_TRUSTED] = bool_bytes(false);
    c.attributes[CKA_CERTIFICATE_CATEGORY] = ulong_bytes(1);  // token user
    c.attributes[CKA_CHECK_VALUE] = check_value(cert->certificate);
    c.attributes[CKA_START_DATE] = empty;
    c.attributes[CKA_END_DATE] = empty;
    c.attributes[CKA_SUBJECT] = facts->subject;
    c.attributes[CKA_ISSUER] = facts->issuer;
    c.attributes[CKA_SERIAL_NUMBER] = facts->serial;
    c.attributes[CKA_VALUE] = cert->certificate;
    c.attributes[CKA_URL] = empty;
    c.attributes[CKA_HASH_OF_SUBJECT_PUBLIC_KEY] = empty;
    c.attributes[CKA_HASH_OF_ISSUER_PUBLIC_KEY] = empty;
    c.attributes[CKA_JAVA_MIDP_SECURITY_DOMAIN] = ulong_bytes(0);
    out.objects.push_back(std::move(c));

    auto key_common = [&](Object& o) {
      o.attributes[CKA_KEY_TYPE] = ulong_bytes(CKK_RSA);
      o.attributes[CKA_SUBJECT] = facts->subject;
      o.attributes[CKA_START_DATE] = empty;
      o.attributes[CKA_END_DATE] = empty;
      o.attributes[CKA_DERIVE] = bool_bytes(false);
      o.attributes[CKA_LOCAL] = bool_bytes(false);
      // PKCS#11 pairs this value with a false CKA_LOCAL: the generation mechanism is not known.
      o.attributes[CKA_KEY_GEN_MECHANISM] = ulong_bytes(CK_UNAVAILABLE_INFORMATION);
      o.attributes[CKA_ALLOWED_MECHANISMS] = mechanisms_bytes();
      o.attributes[CKA_MODULUS] = facts->modulus;
      o.attributes[CKA_MODULUS_BITS] = ulong_bytes(facts->modulus_bits);
      o.attributes[CKA_PUBLIC_EXPONENT] = facts->exponent;
    };

    Object priv;
    // Must precede common(), which copies is_private into CKA_PRIVATE; set later, the field and
    // the attribute would disagree.
    priv.is_private = true;
    priv.always_authenticate = always;
    common(priv, CKO_PRIVATE_KEY, label);
    key_common(priv);
    priv.attributes[CKA_SENSITIVE] = bool_bytes(true);
    priv.attributes[CKA_ALWAYS_SENSITIVE] = bool_bytes(true);
    priv.attributes[CKA_EXTRACTABLE] = bool_bytes(false);
    priv.attributes[CKA_NEVER_EXTRACTABLE] = bool_bytes(true);
    priv.attributes[CKA_SIGN] = bool_bytes(true);
    priv.attributes[CKA_SIGN_RECOVER] = bool_bytes(false);
    priv.attributes[CKA_DECRYPT] = bool_bytes(false);
    priv.attributes[CKA_UNWRAP] = bool_bytes(false);
    priv.attributes[CKA_WRAP_WITH_TRUSTED] = bool_bytes(false);
    priv.attributes[CKA_ALWAYS_AUTHENTICATE] = bool_bytes(always);
    out.objects.push_back(std::move(priv));

    Object pub;
    common(pub, CKO_PUBLIC_KEY, label);
    key_common(pub);
    pub.attributes[CKA_ENCRYPT] = bool_bytes(false);
    pub.attributes[CKA_VERIFY] = bool_bytes(false);
    pub.attributes[CKA_VERIFY_RECOVER] = bool_bytes(false);
    pub.attributes[CKA_WRAP] = bool_bytes(false);
    pub.attributes[CKA_TRUSTED] = bool_bytes(false);
    out.objects.push_back(std::move(pub));
  }
  return out;
}

// The class decides as well as the type: CKA_VALUE is the public DER on a certificate but secret
// on a private key. make_objects stores none of these types on private keys.
bool is_sensitive(CK_OBJECT_CLASS klass, CK_ATTRIBUTE_TYPE type) {
  if (klass != CKO_PRIVATE_KEY) return false;
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_VALUE:
      return true;
    default:
      return false;
  }
}

void pad_text(unsigned char* field, std::size_t size, std::string_view text) {
  std::memset(field, ' ', size);
  // With size 4 and "abc" followed by a two-byte character, n starts at 4, lands on the
  // continuation byte and drops to 3, so the field holds "abc" and one blank. No terminator is
  // written.
  std::size_t n = std::min(size, text.size());
  // Do not cut a UTF-8 sequence: back up to the start of the character that does not fit.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
}

}  // namespace tarnveil_pkcs11
