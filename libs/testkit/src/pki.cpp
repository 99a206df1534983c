/*
 * Builds keys and certificates through OpenSSL and turns them into DER, PEM or raw octets.
 * certificate() does the main work: it fills an X509 from the spec with add_entries() and
 * set_time(), adds the extensions and signs last. The encoders copy OpenSSL's buffers into owned
 * containers. Most failures end in die(); parse() and rsa_sign_sha256() instead report them to the
 * caller as an empty result.
 */
#include "testkit/pki.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "testkit/files.hpp"

namespace testkit::pki {

namespace {

using Ext = ovek::openssl::Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using AsnTime = ovek::openssl::Ptr<ASN1_TIME, ASN1_TIME_free>;
using Integer = ovek::openssl::Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;

void add_entries(X509_NAME* name, const Name& entries) {
  for (const Attribute& a : entries) {
    // The length is passed, so a value with a zero octet is kept whole. The first -1 appends the
    // entry at the end; the last argument is -1 to join the previous RDN and 0 to start a new one.
    if (X509_NAME_add_entry_by_txt(name, a.field.c_str(), a.type,
                                   reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1,
                                   a.same_rdn ? -1 : 0) != 1) {
      die("name attribute " + a.field);
    }
  }
}

// A Unix time wins over fixed text, and fixed text over the offset, so an offset of 0 means now.
// The first two cases write straight into the certificate's own field.
void set_time(X509* cert, const Time& t, bool before) {
  ASN1_TIME* field = before ? X509_getm_notBefore(cert) : X509_getm_notAfter(cert);
  if (t.unix_time) {
    if (!ASN1_TIME_set(field, *t.unix_time)) die("validity");
    return;
  }
  if (t.fixed.empty()) {
    if (!X509_gmtime_adj(field, t.offset)) die("validity");
    return;
  }
  // Thirteen characters make a UTCTime, fifteen a GeneralizedTime.
  AsnTime fixed(ASN1_TIME_new());
  if (!fixed || ASN1_TIME_set_string(fixed.get(), t.fixed.c_str()) != 1) die("validity " + t.fixed);
  if ((before ? X509_set1_notBefore(cert, fixed.get()) : X509_set1_notAfter(cert, fixed.get())) != 1)
    die("validity");
}

template <class T, int (*I2D)(const T*, unsigned char**)>
Bytes encode(const T* value, const char* what) {
  // A null buffer makes the i2d function allocate one of the right size, which must be released
  // with OPENSSL_free once copied.
  unsigned char* buf = nullptr;
  const int n = I2D(value, &buf);
  if (n <= 0) die(what);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

std::string bio_text(BIO* bio) {
  // The data still belongs to the BIO and has no terminating zero, so it is copied by length while
  // the BIO lives.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

void die(std::string_view what) {
  std::fprintf(stderr, "test PKI: %.*s failed\n", static_cast<int>(what.size()), what.data());
  ERR_print_errors_fp(stderr);
  std::abort();
}

Pkey rsa_key(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) die("RSA key generation");
  return key;
}

Pkey ec_key(const char* curve) {
  Pkey key(EVP_EC_gen(curve));
  if (!key) die("EC key generation");
  return key;
}

Extension ca_constraints(std::optional<int> pathlen) {
  std::string value = "critical,CA:TRUE";
  // A path length of 0 is written out as "critical,CA:TRUE,pathlen:0", which differs from giving
  // none: that sets no limit.
  if (pathlen) value += ",pathlen:" + std::to_string(*pathlen);
  return {NID_basic_constraints, value};
}
Extension end_entity_constraints() { return {NID_basic_constraints, "critical,CA:FALSE"}; }
Extension key_usage(std::string_view usages) {
  return {NID_key_usage, "critical," + std::string(usages)};
}
Extension extended_key_usage(std::string_view purposes, bool critical) {
  return {NID_ext_key_usage, (critical ? "critical," : "") + std::string(purposes)};
}
Extension subject_key_id() { return {NID_subject_key_identifier, "hash"}; }
// With "always", a missing issuer key identifier is an error, so building the extension fails
// instead of leaving the identifier out.
Extension authority_key_id() { return {NID_authority_key_identifier, "keyid:always"}; }

Cert certificate(const CertSpec& spec, EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), spec.version) != 1) die("X509_new");
  if (spec.serial_magnitude.empty()) {
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial) != 1) die("serial");
  } else {
    // The octets are read as an unsigned number, so the serial is never negative: {0x80} is
    // encoded with content 00 80. Leading zeros in the input are dropped.
    ovek::openssl::Bn bn(BN_bin2bn(spec.serial_magnitude.data(),
                                   static_cast<int>(spec.serial_magnitude.size()), nullptr));
    Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) die("serial");
  }
  // The subject has to be filled in before the issuer, since a self-issued certificate copies it
  // from here.
  add_entries(X509_get_subject_name(cert.get()), spec.subject);
  if (spec.issuer) {
    add_entries(X509_get_issuer_name(cert.get()), *spec.issuer);
  } else if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer)
                                                     : X509_get_subject_name(cert.get())) != 1) {
    die("issuer name");
  }
  set_time(cert.get(), spec.not_before, true);
  set_time(cert.get(), spec.not_after, false);
  // The key must be in place before the extensions, because the "hash" subject key identifier is
  // computed from it.
  if (X509_set_pubkey(cert.get(), key) != 1) die("X509_set_pubkey");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without an issuer the certificate is its own, so the authority key identifier is looked up
  // among the extensions added so far. List subject_key_id() before authority_key_id() in that
  // case.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const Extension& e : spec.extensions) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str()));
    // X509_add_ext stores a copy, so ext still frees its own object. Extensions keep the order of
    // the spec.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) die("extension " + e.value);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, hence the test for <= 0.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, spec.md) <= 0) die("X509_sign");
  return cert;
}

Bytes der(const X509* cert) { return encode<X509, i2d_X509>(cert, "i2d_X509"); }

Bytes public_key_der(const EVP_PKEY* key) { return encode<EVP_PKEY, i2d_PUBKEY>(key, "i2d_PUBKEY"); }

std::string pem(const X509* cert) {
  ovek::openssl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) die("PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  ovek::openssl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

void write_private_key(const std::filesystem::path& path, EVP_PKEY* key) {
  // The file is created empty and its mode narrowed before the key goes in; the second write
  // truncates the same file and keeps that mode. permissions() throws on failure, where
  // write_file() aborts.
  write_file(path, std::string_view{});
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  write_file(path, private_key_pem(key));
}

void write_pem(const std::filesystem::path& path, const X509* cert) { write_file(path, pem(cert)); }

Cert parse(ByteView der) {
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p short of the end means trailing octets, and even one
  // makes the result null.
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

// Expects the 32 octets of a SHA-256 digest; with the 19-octet prefix the result is 51 octets.
Bytes sha256_digest_info(ByteView digest) {
  // Sized first: GCC 12 misreads an insert after the prefix as an overflow.
  Bytes out(sizeof kSha256DigestInfo + digest.size());
  const auto rest = std::copy(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo), out.begin());
  std::copy(digest.begin(), digest.end(), rest);
  return out;
}

std::optional<Bytes> rsa_sign_sha256(EVP_PKEY* key, ByteView digest) {
  const Bytes info = sha256_digest_info(digest);
  ovek::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t len = 0;
  // No digest is set on the context, so OpenSSL pads the DigestInfo as given and does not hash it
  // again. An EC key fails at the padding call. The call with a null output only asks for the
  // size, 256 for a 2048-bit key.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, info.data(), info.size()) != 1)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, info.data(), info.size()) != 1) return std::nullopt;
  // The second call sets len to the octets actually written.
  out.resize(len);
  return out;
}

Bytes bn_param(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then this function's to free.
  // The value 65537 comes out as 01 00 01, and zero as no octets.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) die("EVP_PKEY_get_bn_param");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(raw)));
  BN_bn2bin(raw, out.data());
  BN_clear_free(raw);  // it may be a private exponent
  return out;
}

}  // namespace testkit::pki
