#define _POSIX_C_SOURCE 200809L
/* The C interface's PC/SC handle as a C program sees it: dnie.h alone, over the real
   pcscd with the virtual DNIe in vpcd's reader. Run under with-virtual-dnie, which starts
   the card and names the holder's directory (certificates and PIN) in VIRTUAL_DNIE_HOLDER;
   OpenSSL checks the certificates' fields and the signatures. */
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_check.h"
#include "dnie.h"

#define READER "Virtual PCD 00 00"

typedef struct {
  uint8_t *data;
  size_t len;
} Blob;

static Blob read_holder_file(const char *dir, const char *name) {
  Blob b = {NULL, 0};
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    return b;
  }
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    uint8_t *grown = realloc(b.data, b.len + n);
    if (grown == NULL) abort();
    b.data = grown;
    memcpy(b.data + b.len, chunk, n);
    b.len += n;
  }
  fclose(f);
  return b;
}

static int contains(const uint8_t *text, size_t len, const char *needle) {
  const size_t n = strlen(needle);
  for (size_t i = 0; text != NULL && i + n <= len; ++i) {
    if (memcmp(text + i, needle, n) == 0) return 1;
  }
  return 0;
}

/* The certificate of `kind` is the holder's file byte for byte, and its other fields are
   what OpenSSL reads from it. Returns the parsed certificate (caller frees) or NULL. */
static X509 *check_certificate(DnieHandle *h, int32_t kind, const Blob *expected,
                               const char *role) {
  DnieCertificate c = {0};
  CHECK_CODE(dnie_certificate(h, kind, &c), DNIE_OK);
  CHECK(c.der != NULL && c.der_len == expected->len &&
        memcmp(c.der, expected->data, expected->len) == 0);
  const unsigned char *p = c.der;
  X509 *x = c.der != NULL ? d2i_X509(NULL, &p, (long)c.der_len) : NULL;
  CHECK(x != NULL);
  if (x != NULL) {
    CHECK(contains(c.subject, c.subject_len, role));
    CHECK(contains(c.subject, c.subject_len, "C=ES"));
    CHECK(contains(c.issuer, c.issuer_len, "AC DNIE PRUEBAS 004"));
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), NULL);
    char *serial_hex = serial != NULL ? BN_bn2hex(serial) : NULL;
    CHECK(serial_hex != NULL && bytes_are(c.serial, c.serial_len, serial_hex));
    OPENSSL_free(serial_hex);
    BN_free(serial);
    CHECK(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), (time_t)c.not_before) == 0);
    CHECK(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), (time_t)c.not_after) == 0);
  }
  dnie_certificate_free(&c);
  return x;
}

/* RSA PKCS#1 v1.5 over a SHA-256 hash, checked with the certificate's public key. */
static int openssl_verifies(X509 *certificate, const uint8_t hash[32], const DnieBuffer *sig) {
  if (certificate == NULL || sig->ptr == NULL) return 0;
  EVP_PKEY *key = X509_get0_pubkey(certificate);
  EVP_PKEY_CTX *ctx = key != NULL ? EVP_PKEY_CTX_new(key, NULL) : NULL;
  int ok = ctx != NULL && EVP_PKEY_verify_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx, sig->ptr, sig->len, hash, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

static const uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};

int main(void) {
  const char *holder = getenv("VIRTUAL_DNIE_HOLDER");
  if (holder == NULL) {
    fprintf(stderr, "run under with-virtual-dnie (VIRTUAL_DNIE_HOLDER is not set)\n");
    return 2;
  }
  Blob auth_der = read_holder_file(holder, "auth.der");
  Blob sign_der = read_holder_file(holder, "sign.der");
  Blob pin = read_holder_file(holder, "pin");
  while (pin.len > 0 && (pin.data[pin.len - 1] == '\n' || pin.data[pin.len - 1] == '\r')) --pin.len;
  if (auth_der.len == 0 || sign_der.len == 0 || pin.len == 0) return 2;

  DnieHandle *h = NULL;
  CHECK_CODE(dnie_open_pcsc(&h), DNIE_OK);
  CHECK(h != NULL);

  DnieCardStatus s = {0};
  CHECK_CODE(dnie_status(h, &s), DNIE_OK);
  CHECK(s.state == DNIE_STATE_DNIE);
  CHECK(s.version == 4);
  CHECK(bytes_are(s.reader, s.reader_len, READER));
  dnie_card_status_free(&s);

  X509 *auth = check_certificate(h, DNIE_KEY_AUTHENTICATION, &auth_der, "(AUTENTICACION)");
  X509 *sign = check_certificate(h, DNIE_KEY_SIGNING, &sign_der, "(FIRMA)");

  uint8_t attempts = 0xEE;
  CHECK_CODE(dnie_pin_attempts(h, &attempts), DNIE_OK);
  CHECK(attempts == 3);

  /* The signing key over a DigestInfo; one verification pays for one signature. */
  uint8_t hash[32], digest_info[51];
  memset(hash, 0x5C, sizeof hash);
  memcpy(digest_info, kSha256Prefix, 19);
  memcpy(digest_info + 19, hash, 32);
  attempts = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, pin.data, pin.len, &attempts), DNIE_OK);
  CHECK(attempts == 3);
  DnieBuffer sig = {0};
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, digest_info, sizeof digest_info, &sig), DNIE_OK);
  CHECK(sig.len == 256);
  CHECK(openssl_verifies(sign, hash, &sig));
  CHECK(!openssl_verifies(auth, hash, &sig));
  dnie_buffer_free(&sig);
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, digest_info, sizeof digest_info, &sig),
             DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK(sig.ptr == NULL && sig.len == 0);

  /* The authentication key over a bare hash. */
  CHECK_CODE(dnie_verify_pin(h, pin.data, pin.len, NULL), DNIE_OK);
  CHECK_CODE(dnie_sign_hash(h, DNIE_KEY_AUTHENTICATION, DNIE_HASH_SHA256, hash, sizeof hash, &sig),
             DNIE_OK);
  CHECK(sig.len == 256);
  CHECK(openssl_verifies(auth, hash, &sig));
  dnie_buffer_free(&sig);

  /* A wrong PIN costs an attempt and says how many are left. */
  static const uint8_t wrong[] = "WRONG-PIN-001";
  attempts = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, wrong, sizeof wrong - 1, &attempts), DNIE_ERR_WRONG_PIN);
  CHECK(attempts == 2);
  attempts = 0xEE;
  CHECK_CODE(dnie_pin_attempts(h, &attempts), DNIE_OK);
  CHECK(attempts == 2);

  dnie_close(h);
  X509_free(auth);
  X509_free(sign);
  free(auth_der.data);
  free(sign_der.data);
  OPENSSL_cleanse(pin.data, pin.len);
  free(pin.data);
  return check_summary();
}
