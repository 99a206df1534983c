/* Compiles the public structs against fixed layouts, then drives the library through mock cards of
   known behaviour and compares result codes, out parameters and signature bytes. A layout mismatch
   stops the build, while a run-time mismatch only adds to the failures counter of c_check.h, so
   the run goes on and main turns the counter into the exit status. Handles from open_scenario
   belong to the test that opened them, which closes them again. Out parameters are often filled
   with markers such as 0xEE or 0xAB first, so that a refused call which writes to them shows up. */
#define _POSIX_C_SOURCE 200809L /* setenv */
/* The C interface as a C program sees it: dnie.h alone, driving the mock card. */
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "dnie.h"

/* ---- layouts: field order and widths that a C caller declares */

#define FIELD_AT(T, f, offset, size) \
  _Static_assert(offsetof(T, f) == (offset) && sizeof(((T *)0)->f) == (size), #T "." #f)
/* Checks the exact type, which a width cannot settle: int64_t, size_t and a pointer are all 8
   bytes here. The null pointer is never dereferenced, because _Generic does not evaluate its
   controlling expression. */
#define FIELD_TYPE(T, f, type) \
  _Static_assert(_Generic(((T *)0)->f, type : 1, default : 0), #T "." #f " is " #type)

/* The offsets below count 8 bytes for each pointer and length, so this check names the cause when
   the target is not 64-bit. */
_Static_assert(sizeof(size_t) == 8, "sizes are 64-bit");
/* Only the return type is looked at; the call with two NULLs is never made. */
_Static_assert(_Generic(dnie_status(NULL, NULL), int32_t : 1, default : 0), "result is int32_t");

FIELD_AT(DnieBuffer, ptr, 0, 8);
FIELD_AT(DnieBuffer, len, 8, 8);
FIELD_TYPE(DnieBuffer, ptr, uint8_t *);
FIELD_TYPE(DnieBuffer, len, size_t);
_Static_assert(sizeof(DnieBuffer) == 16, "DnieBuffer size");

/* The two 4-byte fields fill the first 8 bytes together, so the pointer lands at 8 without padding
   and the size is 4 + 4 + 8 + 8 = 24. */
FIELD_AT(DnieCardStatus, state, 0, 4);
FIELD_AT(DnieCardStatus, version, 4, 4);
FIELD_AT(DnieCardStatus, reader, 8, 8);
FIELD_AT(DnieCardStatus, reader_len, 16, 8);
FIELD_TYPE(DnieCardStatus, state, uint32_t);
FIELD_TYPE(DnieCardStatus, version, uint32_t);
FIELD_TYPE(DnieCardStatus, reader, uint8_t *);
FIELD_TYPE(DnieCardStatus, reader_len, size_t);
_Static_assert(sizeof(DnieCardStatus) == 24, "DnieCardStatus size");

/* Four pointer and length pairs take 4 * 16 = 64 bytes, so the dates sit at 64 and 72 and the
   whole is 80 bytes with no padding. */
FIELD_AT(DnieCertificate, der, 0, 8);
FIELD_AT(DnieCertificate, der_len, 8, 8);
FIELD_AT(DnieCertificate, subject, 16, 8);
FIELD_AT(DnieCertificate, subject_len, 24, 8);
FIELD_AT(DnieCertificate, issuer, 32, 8);
FIELD_AT(DnieCertificate, issuer_len, 40, 8);
FIELD_AT(DnieCertificate, serial, 48, 8);
FIELD_AT(DnieCertificate, serial_len, 56, 8);
FIELD_AT(DnieCertificate, not_before, 64, 8);
FIELD_AT(DnieCertificate, not_after, 72, 8);
FIELD_TYPE(DnieCertificate, der, uint8_t *);
FIELD_TYPE(DnieCertificate, subject, uint8_t *);
FIELD_TYPE(DnieCertificate, issuer, uint8_t *);
FIELD_TYPE(DnieCertificate, serial, uint8_t *);
FIELD_TYPE(DnieCertificate, serial_len, size_t);
FIELD_TYPE(DnieCertificate, not_before, int64_t);
FIELD_TYPE(DnieCertificate, not_after, int64_t);
_Static_assert(sizeof(DnieCertificate) == 80, "DnieCertificate size");

/* Opens a mock card that must open; a NULL name is accepted too and selects the default scenario.
   A failure is counted but does not end the test. The caller releases the handle with dnie_close. */
static DnieHandle *open_scenario(const char *name) {
  DnieHandle *h = NULL;
  CHECK_CODE(dnie_open_mock(name, &h), DNIE_OK);
  CHECK(h != NULL);
  return h;
}

static const uint8_t kPin[] = "40961357";
static const uint8_t kWrongPin[] = "11111111";
/* The arrays hold nine bytes because the literals bring their NUL; passing 8 keeps the terminator
   out of the PIN. */
#define PIN_LEN 8

static const uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
/* With the 64-byte hash appended this gives 19 + 64 = 83 bytes, against 19 + 32 = 51 for SHA-256. */
static const uint8_t kSha512Prefix[19] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x03, 0x05, 0x00, 0x04, 0x40};

/* A SHA-256 DigestInfo over a hash of 32 bytes `fill`. */
static void sha256_digest_info(uint8_t fill, uint8_t out[51]) {
  memcpy(out, kSha256Prefix, 19);
  memset(out + 19, fill, 32);
}

/* The mock's signature: byte i is seed ^ i ^ d[i mod n]. */
static int is_mock_signature(const DnieBuffer *sig, uint8_t seed, const uint8_t *d, size_t n) {
  /* The length is settled before the loop, which reads 256 bytes without looking at sig->len
     again. */
  if (sig->ptr == NULL || sig->len != 256) return 0;
  for (size_t i = 0; i < 256; ++i) {
    /* With the signing seed and a SHA-256 DigestInfo, byte 0 is 0x51 ^ 0x00 ^ 0x30 = 0x61. Byte 51
       starts over at d[0], so n must not be 0. A signature over other input or of another length
       pattern therefore differs. */
    if (sig->ptr[i] != (uint8_t)(seed ^ (uint8_t)i ^ d[i % n])) return 0;
  }
  return 1;
}
/* The seeds differ so that a signature made with the wrong key is noticed: over the same
   DigestInfo the first byte is 0x61 for signing and 0xA1 ^ 0x30 = 0x91 for authentication. */
#define SEED_SIGNING 0x51
#define SEED_AUTHENTICATION 0xA1

/* ---- opening */

static void test_open_mock(void) {
  /* A NULL name is valid by itself, as open_scenario(NULL) shows, so the refusal here is due to
     the missing out pointer. */
  CHECK_CODE(dnie_open_mock(NULL, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_open_mock("ready", NULL), DNIE_ERR_INVALID_ARGUMENT);

  /* Names are compared byte for byte; a refused name leaves *out NULL. */
  const char *refused[] = {"Ready", " ready", "ready ", "", "pin-0", "\xff\xfe", "re\xc3\x28"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* The address serves only as a non-NULL marker, so the check below proves that the refused
       call itself wrote NULL. It must not be passed on as a handle. */
    DnieHandle *h = (DnieHandle *)&failures; /* anything but NULL */
    CHECK_CODE(dnie_open_mock(refused[i], &h), DNIE_ERR_INVALID_ARGUMENT);
    CHECK(h == NULL);
  }
  /* There is no result to compare; the call only has to return. */
  dnie_close(NULL);
}

/* Opening a PC/SC handle touches nothing; with no PC/SC service its status says
   "no reader". The socket variable points pcsc-lite at a service that is not there. */
static void test_open_pcsc(void) {
  CHECK_CODE(dnie_open_pcsc(NULL), DNIE_ERR_INVALID_ARGUMENT);
  /* Set before the handle is opened, so that a reader service running on the machine cannot change
     the outcome. The value stays set for the rest of the process; the tests that follow use mock
     cards only. */
  CHECK(setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/ovek-no-pcscd.comm", 1) == 0);
  DnieHandle *h = (DnieHandle *)&failures;
  CHECK_CODE(dnie_open_pcsc(&h), DNIE_OK);
  CHECK(h != NULL);
  /* The 99s are values that no right answer has, so the state and length read below must have been
     written by the call. */
  DnieCardStatus s = {99, 99, NULL, 99};
  CHECK_CODE(dnie_status(h, &s), DNIE_OK);
  CHECK(s.state == DNIE_STATE_NO_READER);
  CHECK(s.reader == NULL && s.reader_len == 0);
  dnie_card_status_free(&s);
  uint8_t attempts = 99;
  /* The same absence that dnie_status reports as a state with DNIE_OK is an error code here, and
     the out byte keeps its marker. */
  CHECK_CODE(dnie_pin_attempts(h, &attempts), DNIE_ERR_NO_READER);
  CHECK(attempts == 99);
  dnie_close(h);
}

/* ---- every scenario through status, attempts and certificate */

struct scenario_case {
  /* NULL asks for the default scenario, which is expected to behave like "ready". */
  const char *name;
  uint32_t state, version;
  DnieResultCode card_code; /* of pin_attempts and certificate */
  /* Compared only when card_code is DNIE_OK; the zeros in the rows with an error code are never
     used. */
  uint8_t attempts;
  /* Selects which pair of validity dates the certificate must carry. */
  int expired;
};

/* Opens a fresh handle per row. Status must succeed even without a card or reader, since absence
   is a state there, while the attempt counter and the certificate return card_code. A blocked card
   still answers both: its counter is 0 with DNIE_OK. */
static void test_scenarios(void) {
  static const struct scenario_case cases[] = {
      {NULL, DNIE_STATE_DNIE, 4, DNIE_OK, 3, 0},
      {"ready", DNIE_STATE_DNIE, 4, DNIE_OK, 3, 0},
      {"v3", DNIE_STATE_DNIE, 3, DNIE_OK, 3, 0},
      {"pin-2", DNIE_STATE_DNIE, 4, DNIE_OK, 2, 0},
      {"pin-1", DNIE_STATE_DNIE, 4, DNIE_OK, 1, 0},
      {"blocked", DNIE_STATE_DNIE, 4, DNIE_OK, 0, 0},
      {"expired", DNIE_STATE_DNIE, 4, DNIE_OK, 3, 1},
      {"no-card", DNIE_STATE_NO_CARD, 0, DNIE_ERR_NO_CARD, 0, 0},
      {"no-reader", DNIE_STATE_NO_READER, 0, DNIE_ERR_NO_READER, 0, 0},
      {"unsupported", DNIE_STATE_UNSUPPORTED, 0, DNIE_ERR_UNSUPPORTED_CARD, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct scenario_case *c = &cases[i];
    /* The rows share the same check lines, so a failure report alone would not tell which scenario
       failed. The replacement text avoids passing NULL to %s. */
    fprintf(stderr, "scenario %s\n", c->name ? c->name : "(NULL)");
    DnieHandle *h = open_scenario(c->name);

    DnieCardStatus s = {99, 99, NULL, 99};
    CHECK_CODE(dnie_status(h, &s), DNIE_OK);
    CHECK(s.state == c->state);
    CHECK(s.version == c->version);
    if (c->state == DNIE_STATE_DNIE) {
      CHECK(bytes_are(s.reader, s.reader_len, "Tarnveil Mock Reader"));
    } else {
      CHECK(s.reader == NULL && s.reader_len == 0);
    }
    dnie_card_status_free(&s);

    uint8_t attempts = 0xEE;
    CHECK_CODE(dnie_pin_attempts(h, &attempts), c->card_code);
    /* For "blocked" the byte must become 0, and for "no-card" it must stay 0xEE; the marker keeps
       these two apart. */
    CHECK(attempts == (c->card_code == DNIE_OK ? c->attempts : 0xEE));

    DnieCertificate cert;
    /* The struct has no padding, as the layout checks above prove, so comparing it whole with
       memcmp covers exactly its fields. */
    memset(&cert, 0xAB, sizeof cert);
    DnieCertificate untouched = cert;
    CHECK_CODE(dnie_certificate(h, DNIE_KEY_SIGNING, &cert), c->card_code);
    if (c->card_code == DNIE_OK) {
      /* Seconds since 1970 in UTC: the expired certificate runs from the start of 2023 to the
         start of 2024, the others from the start of 2025 to the start of 2100. */
      CHECK(cert.not_before == (c->expired ? 1672531200 : 1735689600));
      CHECK(cert.not_after == (c->expired ? 1704067200 : 4102444800));
      CHECK(cert.der_len == 830);
      /* Freed only on success. In the other branch the pointer fields still hold the 0xAB pattern
         and must not reach the free function. */
      dnie_certificate_free(&cert);
    } else {
      CHECK(memcmp(&cert, &untouched, sizeof cert) == 0);
    }
    dnie_close(h);
  }
}

/* Compares one mock certificate with its expected fields. serial_value and serial give the same
   number twice, for instance 0x0A01 and "0A01": the first is checked against what OpenSSL parses
   from the DER, the second against the text the library returns, leading zero included. */
static void check_certificate(const DnieCertificate *c, size_t der_len, long serial_value,
                              const char *subject, const char *serial) {
  CHECK(c->der != NULL && c->der_len == der_len);
  /* d2i_X509 advances the pointer it is given, so it gets a copy and c->der stays usable. */
  const unsigned char *p = c->der;
  X509 *x = d2i_X509(NULL, &p, (long)c->der_len);
  CHECK(x != NULL);
  if (x != NULL) {
    /* The parser stops after the certificate, so reaching the end exactly shows that der_len
       counts no trailing bytes. */
    CHECK(p == c->der + c->der_len);
    CHECK(ASN1_INTEGER_get(X509_get0_serialNumber(x)) == serial_value);
    X509_free(x);
  }
  CHECK(bytes_are(c->subject, c->subject_len, subject));
  CHECK(bytes_are(c->issuer, c->issuer_len,
                  "CN=AC DNIE 004, OU=DNIE, O=DIRECCION GENERAL DE LA POLICIA, C=ES"));
  CHECK(bytes_are(c->serial, c->serial_len, serial));
  CHECK(c->not_before == 1735689600);
  CHECK(c->not_after == 4102444800);
}

static void test_certificates(void) {
  DnieHandle *h = open_scenario(NULL);
  /* Both results are held at the same time, so the second call must not disturb the buffers of the
     first. */
  DnieCertificate auth = {0}, sign = {0};
  CHECK_CODE(dnie_certificate(h, DNIE_KEY_AUTHENTICATION, &auth), DNIE_OK);
  CHECK_CODE(dnie_certificate(h, DNIE_KEY_SIGNING, &sign), DNIE_OK);
  check_certificate(&auth, 838, 0x0A01,
                    "CN=MOCK DNIE (AUTENTICACION), SERIALNUMBER=IDCES-00000000T, C=ES", "0A01");
  check_certificate(&sign, 830, 0x0A02, "CN=MOCK DNIE (FIRMA), SERIALNUMBER=IDCES-00000000T, C=ES",
                    "0A02");

  /* _free empties the four buffers, keeps the dates, and may be repeated. */
  dnie_certificate_free(&auth);
  CHECK(auth.der == NULL && auth.der_len == 0 && auth.subject == NULL && auth.subject_len == 0);
  CHECK(auth.issuer == NULL && auth.issuer_len == 0 && auth.serial == NULL && auth.serial_len == 0);
  CHECK(auth.not_before == 1735689600 && auth.not_after == 4102444800);
  /* With the pointers already NULL, the second call has nothing left to release; without that
     reset it would free the same memory twice. */
  dnie_certificate_free(&auth);
  dnie_certificate_free(&sign);
  dnie_certificate_free(NULL);
  dnie_close(h);
}

static void test_free_functions(void) {
  /* Version 3 differs from the default card's 4, so the check after the free shows that the number
     read from this card was kept. */
  DnieHandle *h = open_scenario("v3");
  DnieCardStatus s = {0};
  CHECK_CODE(dnie_status(h, &s), DNIE_OK);
  dnie_card_status_free(&s);
  CHECK(s.reader == NULL && s.reader_len == 0);
  CHECK(s.state == DNIE_STATE_DNIE && s.version == 3);
  dnie_card_status_free(&s);
  dnie_card_status_free(NULL);

  /* A signature needs a verified PIN first; without one there would be no filled buffer to free. */
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  uint8_t di[51];
  sha256_digest_info(0x42, di);
  DnieBuffer b = {0};
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, di, sizeof di, &b), DNIE_OK);
  dnie_buffer_free(&b);
  CHECK(b.ptr == NULL && b.len == 0);
  dnie_buffer_free(&b);
  dnie_buffer_free(NULL);

  /* A zeroed buffer that no call has ever filled must be accepted as well. */
  DnieBuffer empty = {0};
  dnie_buffer_free(&empty);
  dnie_close(h);
}

/* ---- PIN verification */

static void test_verify_pin(void) {
  DnieHandle *h = open_scenario(NULL);
  uint8_t a = 0xEE;

  /* A malformed PIN never reaches the card: the counter stays at 3. */
  CHECK_CODE(dnie_verify_pin(h, kPin, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  /* The refusal happens before any counter is known, so nothing is written. */
  CHECK(a == 0xEE);
  CHECK_CODE(dnie_pin_attempts(h, &a), DNIE_OK);
  CHECK(a == 3);

  CHECK_CODE(dnie_verify_pin(h, kWrongPin, PIN_LEN, &a), DNIE_ERR_WRONG_PIN);
  CHECK(a == 2);
  /* With a NULL out pointer the wrong PIN still costs an attempt, which only the counter read next
     can show: 3, then 2, then 1. */
  CHECK_CODE(dnie_verify_pin(h, kWrongPin, PIN_LEN, NULL), DNIE_ERR_WRONG_PIN);
  CHECK_CODE(dnie_pin_attempts(h, &a), DNIE_OK);
  CHECK(a == 1);
  a = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, &a), DNIE_OK);
  /* The right PIN brings the counter from 1 back up to 3, and that new value is what the call
     writes. */
  CHECK(a == 3);
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  dnie_close(h);

  /* The last attempt used up: blocked at once, and from then on. */
  h = open_scenario("pin-1");
  a = 0xEE;
  /* The attempt that uses up the counter gives the blocked code and not the wrong-PIN code, with 0
     attempts written. */
  CHECK_CODE(dnie_verify_pin(h, kWrongPin, PIN_LEN, &a), DNIE_ERR_PIN_BLOCKED);
  CHECK(a == 0);
  a = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, &a), DNIE_ERR_PIN_BLOCKED);
  CHECK(a == 0);
  dnie_close(h);

  h = open_scenario("blocked");
  a = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, &a), DNIE_ERR_PIN_BLOCKED);
  CHECK(a == 0);
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_ERR_PIN_BLOCKED);
  a = 0xEE;
  /* Owner 7 is a valid owner, so the refusal comes from the blocked card; owner 0 would be refused
     as an argument. */
  CHECK_CODE(dnie_verify_pin_remember(h, kPin, PIN_LEN, 7, &a), DNIE_ERR_PIN_BLOCKED);
  CHECK(a == 0);
  dnie_close(h);

  /* Errors other than WrongPin and PinBlocked leave attempts alone. */
  h = open_scenario("no-card");
  a = 0xEE;
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, &a), DNIE_ERR_NO_CARD);
  CHECK(a == 0xEE);
  dnie_close(h);
}

/* ---- signing */

static void test_sign(void) {
  DnieHandle *h = open_scenario(NULL);
  uint8_t di[51];
  sha256_digest_info(0x42, di);
  DnieBuffer b;
  memset(&b, 0xAB, sizeof b);
  DnieBuffer untouched = b;

  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, di, sizeof di, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK(memcmp(&b, &untouched, sizeof b) == 0);

  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  /* Clears the 0xAB pattern, so that dnie_buffer_free below cannot receive a made-up pointer if
     signing fails. */
  b = (DnieBuffer){0};
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, di, sizeof di, &b), DNIE_OK);
  CHECK(is_mock_signature(&b, SEED_SIGNING, di, sizeof di));
  dnie_buffer_free(&b);
  /* One verification, one signature. */
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, di, sizeof di, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK(b.ptr == NULL && b.len == 0);

  /* From a bare hash: the same DigestInfo is built and signed. */
  uint8_t hash[32];
  /* The same fill as in di, so the DigestInfo that the library builds must equal the one built by
     hand and the mock signature can be checked against di. */
  memset(hash, 0x42, sizeof hash);
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  CHECK_CODE(dnie_sign_hash(h, DNIE_KEY_AUTHENTICATION, DNIE_HASH_SHA256, hash, sizeof hash, &b),
             DNIE_OK);
  /* The authentication seed also proves that the requested key kind was used. */
  CHECK(is_mock_signature(&b, SEED_AUTHENTICATION, di, sizeof di));
  dnie_buffer_free(&b);

  uint8_t hash512[64], di512[83];
  memset(hash512, 0x07, sizeof hash512);
  memcpy(di512, kSha512Prefix, 19);
  memcpy(di512 + 19, hash512, 64);
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  CHECK_CODE(dnie_sign_hash(h, DNIE_KEY_SIGNING, DNIE_HASH_SHA512, hash512, sizeof hash512, &b),
             DNIE_OK);
  CHECK(is_mock_signature(&b, SEED_SIGNING, di512, sizeof di512));
  dnie_buffer_free(&b);
  dnie_close(h);

  h = open_scenario("unsupported");
  /* No PIN was verified on this handle either, but the unsupported card decides the code. */
  CHECK_CODE(dnie_sign(h, DNIE_KEY_SIGNING, di, sizeof di, &b), DNIE_ERR_UNSUPPORTED_CARD);
  dnie_close(h);
}

static void test_remembered_pin(void) {
  DnieHandle *h = open_scenario(NULL);
  uint8_t di[51];
  sha256_digest_info(0x11, di);
  uint8_t hash[32];
  memset(hash, 0x11, sizeof hash);
  DnieBuffer b = {0};
  uint8_t a = 0xEE;

  /* Nothing has been verified or remembered yet, so even a valid owner is refused. */
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 7, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK_CODE(dnie_verify_pin_remember(h, kWrongPin, PIN_LEN, 7, &a), DNIE_ERR_WRONG_PIN);
  CHECK(a == 2);
  CHECK_CODE(dnie_verify_pin_remember(h, kPin, PIN_LEN, 7, &a), DNIE_OK);
  CHECK(a == 3);

  /* The pending verification is used first, whoever asks; then only owner 7
     re-verifies with the remembered PIN, always with the authentication key. */
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 9, &b), DNIE_OK);
  CHECK(is_mock_signature(&b, SEED_AUTHENTICATION, di, sizeof di));
  dnie_buffer_free(&b);
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 9, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 7, &b), DNIE_OK);
  CHECK(is_mock_signature(&b, SEED_AUTHENTICATION, di, sizeof di));
  dnie_buffer_free(&b);
  /* hash has the same fill as di, so the variant that takes a bare hash must give the same
     signature. */
  CHECK_CODE(dnie_sign_hash_remembered(h, DNIE_HASH_SHA256, hash, sizeof hash, 7, &b), DNIE_OK);
  CHECK(is_mock_signature(&b, SEED_AUTHENTICATION, di, sizeof di));
  dnie_buffer_free(&b);

  /* Owner 0 and other owners forget nothing; the owner's forget does. */
  CHECK_CODE(dnie_forget_pin(h, 0), DNIE_OK);
  CHECK_CODE(dnie_forget_pin(h, 9), DNIE_OK);
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 7, &b), DNIE_OK);
  dnie_buffer_free(&b);
  CHECK_CODE(dnie_forget_pin(h, 7), DNIE_OK);
  /* The verification made for the previous signature was spent by it, and the PIN is gone, so no
     way to sign remains. */
  CHECK_CODE(dnie_sign_remembered(h, di, sizeof di, 7, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  CHECK(b.ptr == NULL && b.len == 0);
  dnie_close(h);
}

/* ---- argument checks, in order, before the handle is looked at */

/* With h NULL or live: every case fails before the back end is reached, so
   the codes do not depend on the handle. */
static void argument_checks(DnieHandle *h) {
  uint8_t di[51], hash[64], a = 0xEE;
  sha256_digest_info(0x42, di);
  memset(hash, 0x42, sizeof hash);
  const uint8_t seven[] = "1234567";
  /* Both arrays have the valid length of 8, so their content causes the refusal. 0xFF never occurs
     in UTF-8, whereas 0xC3 0xA9 is a well-formed two-byte character and fails only at the PIN
     format. */
  const uint8_t not_utf8[PIN_LEN] = {0xFF, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  const uint8_t not_ascii[PIN_LEN] = {0xC3, 0xA9, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  DnieBuffer b;
  memset(&b, 0xAB, sizeof b);
  DnieBuffer untouched = b;
  DnieCertificate c;
  memset(&c, 0xAB, sizeof c);

  CHECK_CODE(dnie_status(h, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_pin_attempts(h, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_certificate(h, DNIE_KEY_AUTHENTICATION, NULL), DNIE_ERR_INVALID_ARGUMENT);
  /* Key kinds are 0 and 1; these are the nearest values on either side. */
  CHECK_CODE(dnie_certificate(h, 2, &c), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_certificate(h, -1, &c), DNIE_ERR_INVALID_ARGUMENT);

  /* verify: NULL with a length, then UTF-8, then the PIN format. */
  CHECK_CODE(dnie_verify_pin(h, NULL, PIN_LEN, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin(h, seven, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin(h, not_utf8, PIN_LEN, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin(h, not_ascii, PIN_LEN, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  /* NULL with length 0 counts as an empty PIN and so is a format error, unlike NULL with a length. */
  CHECK_CODE(dnie_verify_pin(h, NULL, 0, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin(h, kPin, 0, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin(h, seven, 7, NULL), DNIE_ERR_INVALID_PIN_FORMAT);
  /* remember: the owner comes before everything about the PIN. */
  CHECK_CODE(dnie_verify_pin_remember(h, NULL, PIN_LEN, 0, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin_remember(h, seven, 7, 0, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin_remember(h, kPin, PIN_LEN, 0, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin_remember(h, NULL, PIN_LEN, 7, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin_remember(h, seven, 7, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin_remember(h, not_utf8, PIN_LEN, 7, &a), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK_CODE(dnie_verify_pin_remember(h, NULL, 0, 7, NULL), DNIE_ERR_INVALID_PIN_FORMAT);
  CHECK(a == 0xEE);

  /* sign: out and kind, then NULL with a length, then the DigestInfo. */
  CHECK_CODE(dnie_sign(h, 0, NULL, 0, NULL), DNIE_ERR_INVALID_ARGUMENT);
  /* An empty DigestInfo has its own code, as the call with kind 0 shows below, so this code proves
     that the kind is checked first. */
  CHECK_CODE(dnie_sign(h, 2, NULL, 0, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign(h, 0, NULL, sizeof di, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign(h, 0, NULL, 0, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign(h, 0, di, 0, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  /* One byte less than the fixed prefix, then one byte less than the full 51, and then 51 bytes
     that do not start with the prefix. */
  CHECK_CODE(dnie_sign(h, 0, di, 18, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign(h, 0, di, sizeof di - 1, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign(h, 1, hash, 51, &b), DNIE_ERR_INVALID_DIGEST_INFO);

  /* sign_hash: out and kind, alg, NULL with a length, then the hash length. */
  CHECK_CODE(dnie_sign_hash(h, 0, 3, NULL, 0, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash(h, 2, 0, hash, 32, &b), DNIE_ERR_INVALID_ARGUMENT);
  /* NULL with length 0 would give the DigestInfo code under a known algorithm, so algorithm 3 is
     refused before the bytes are considered. */
  CHECK_CODE(dnie_sign_hash(h, 0, 3, NULL, 0, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash(h, 0, 3, hash, 32, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash(h, 0, 0, NULL, 32, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash(h, 0, 1, hash, 32, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign_hash(h, 0, 0, NULL, 0, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign_hash(h, 0, 2, hash, 63, &b), DNIE_ERR_INVALID_DIGEST_INFO);

  /* sign_remembered: owner and out, NULL with a length, the DigestInfo. */
  CHECK_CODE(dnie_sign_remembered(h, NULL, 0, 0, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_remembered(h, NULL, 0, 7, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_remembered(h, NULL, sizeof di, 7, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_remembered(h, NULL, 0, 7, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign_remembered(h, di, 50, 7, &b), DNIE_ERR_INVALID_DIGEST_INFO);

  /* sign_hash_remembered: out, owner and alg, NULL with a length, the hash. */
  CHECK_CODE(dnie_sign_hash_remembered(h, 0, hash, 31, 7, NULL), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash_remembered(h, 0, hash, 31, 0, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash_remembered(h, 3, hash, 31, 7, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash_remembered(h, 0, NULL, 32, 7, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash_remembered(h, 0, hash, 31, 7, &b), DNIE_ERR_INVALID_DIGEST_INFO);
  CHECK_CODE(dnie_sign_hash_remembered(h, 1, hash, 64, 7, &b), DNIE_ERR_INVALID_DIGEST_INFO);

  CHECK(memcmp(&b, &untouched, sizeof b) == 0);
}

static void test_argument_checks(void) {
  argument_checks(NULL);

  /* With well-formed arguments a NULL handle is the invalid argument. */
  uint8_t di[51], hash[32], a = 0xEE;
  sha256_digest_info(0x42, di);
  memset(hash, 0x42, sizeof hash);
  DnieBuffer b = {0};
  DnieCardStatus s = {0};
  DnieCertificate c = {0};
  CHECK_CODE(dnie_status(NULL, &s), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_certificate(NULL, 1, &c), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_pin_attempts(NULL, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin(NULL, kPin, PIN_LEN, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_verify_pin_remember(NULL, kPin, PIN_LEN, 7, &a), DNIE_ERR_INVALID_ARGUMENT);
  CHECK(a == 0xEE);
  CHECK_CODE(dnie_sign(NULL, 0, di, sizeof di, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash(NULL, 0, 0, hash, sizeof hash, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_remembered(NULL, di, sizeof di, 7, &b), DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_sign_hash_remembered(NULL, 0, hash, sizeof hash, 7, &b),
             DNIE_ERR_INVALID_ARGUMENT);
  CHECK_CODE(dnie_forget_pin(NULL, 5), DNIE_ERR_INVALID_ARGUMENT);
  /* Owner 0 is accepted on a live handle and forgets nothing, but it does not excuse a NULL
     handle. */
  CHECK_CODE(dnie_forget_pin(NULL, 0), DNIE_ERR_INVALID_ARGUMENT);
  CHECK(b.ptr == NULL && s.reader == NULL && c.der == NULL);

  /* On a live handle the same codes, and the card's state is untouched: the
     pending verification still allows its one signature, the counter is 3. */
  DnieHandle *h = open_scenario(NULL);
  /* Verified before the refused calls, so that one of them using up the verification would make
     the signature below fail. */
  CHECK_CODE(dnie_verify_pin(h, kPin, PIN_LEN, NULL), DNIE_OK);
  argument_checks(h);
  CHECK_CODE(dnie_pin_attempts(h, &a), DNIE_OK);
  CHECK(a == 3);
  CHECK_CODE(dnie_sign(h, 0, di, sizeof di, &b), DNIE_OK);
  dnie_buffer_free(&b);
  /* Shows that the signature above spent the one verification, so the refused calls added none. */
  CHECK_CODE(dnie_sign(h, 0, di, sizeof di, &b), DNIE_ERR_PIN_NOT_VERIFIED);
  dnie_close(h);
}

/* The tests share only the failures counter and the environment variable set by test_open_pcsc,
   and they run on after a failed check. */
int main(void) {
  test_open_mock();
  test_open_pcsc();
  test_scenarios();
  test_certificates();
  test_free_functions();
  test_verify_pin();
  test_sign();
  test_remembered_pin();
  test_argument_checks();
  return check_summary();
}
