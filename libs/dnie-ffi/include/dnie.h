/*
 * C interface of the DNIe card library.
 *
 * Every function returns a DnieResultCode. Results are written into structures
 * that the caller owns and should zero-initialise; the buffers the library puts
 * into them belong to the caller until they are handed back to the matching
 * _free function (dnie_buffer_free, dnie_card_status_free,
 * dnie_certificate_free). Do not change a buffer's pointer or length and do not
 * free it yourself. On failure nothing is written into the result structure,
 * except the attempts out-parameter of the two verify functions.
 *
 * Argument checks come first and in a fixed order, before the handle is
 * looked at: a malformed PIN reports DNIE_ERR_INVALID_PIN_FORMAT and a
 * malformed DigestInfo DNIE_ERR_INVALID_DIGEST_INFO even with a NULL handle.
 * A byte argument of length 0 is the empty string whatever its pointer.
 *
 * Calls on one handle are serialised by the handle's lock; calls on different
 * handles are independent. The _free functions, dnie_open_mock and dnie_close
 * take no lock: closing a handle while another thread is inside a call on it,
 * or may still start one, is outside this contract, like any use of a handle
 * after dnie_close.
 *
 * Link: libdnie_ffi.a, then -lcrypto -lz -lpcsclite -lstdc++ -lpthread.
 */
#ifndef DNIE_H
#define DNIE_H

#include <stddef.h>
#include <stdint.h>

/* No exception ever leaves these functions; C++ callers see that in the type. */
#ifdef __cplusplus
#define DNIE_NOEXCEPT noexcept
#else
#define DNIE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 1 to 10 are the card library's errors, in their order. */
typedef int32_t DnieResultCode;
enum {
  DNIE_OK = 0,
  DNIE_ERR_NO_READER = 1,
  DNIE_ERR_NO_CARD = 2,
  DNIE_ERR_UNSUPPORTED_CARD = 3,
  DNIE_ERR_CHANNEL_LOST = 4,
  DNIE_ERR_INVALID_PIN_FORMAT = 5,
  DNIE_ERR_WRONG_PIN = 6,
  DNIE_ERR_PIN_BLOCKED = 7,
  DNIE_ERR_PIN_NOT_VERIFIED = 8,
  DNIE_ERR_INVALID_DIGEST_INFO = 9,
  DNIE_ERR_NOT_IMPLEMENTED = 10,
  /* A required pointer is NULL, kind is not 0 or 1, alg is above 2, owner is
     0 where an owner is required, or the scenario name is not a scenario. */
  DNIE_ERR_INVALID_ARGUMENT = 11,
  /* An earlier call on this handle ended abnormally while holding its lock;
     every later call on the handle gives this code without touching the card. */
  DNIE_ERR_LOCK_BROKEN = 12
};

/* Values of `kind`. */
enum { DNIE_KEY_AUTHENTICATION = 0, DNIE_KEY_SIGNING = 1 };

/* Values of `alg`. */
enum { DNIE_HASH_SHA256 = 0, DNIE_HASH_SHA384 = 1, DNIE_HASH_SHA512 = 2 };

/* Values of DnieCardStatus.state. */
enum {
  DNIE_STATE_NO_READER = 0,
  DNIE_STATE_NO_CARD = 1,
  DNIE_STATE_UNSUPPORTED = 2,
  DNIE_STATE_DNIE = 3
};

/* One card back end behind a lock. Opaque. */
typedef struct DnieHandle DnieHandle;

/* A byte string owned by the library: ptr is NULL when len is 0. */
typedef struct DnieBuffer {
  uint8_t *ptr;
  size_t len;
} DnieBuffer;

typedef struct DnieCardStatus {
  uint32_t state;   /* DNIE_STATE_* */
  uint32_t version; /* 3 or 4 with DNIE_STATE_DNIE, else 0 */
  uint8_t *reader;  /* UTF-8 reader name without NUL, with DNIE_STATE_DNIE; else NULL */
  size_t reader_len;
} DnieCardStatus;

/* Texts are UTF-8 without a terminating NUL; an empty field is NULL with length 0. */
typedef struct DnieCertificate {
  uint8_t *der;
  size_t der_len;
  uint8_t *subject; /* RFC 4514 */
  size_t subject_len;
  uint8_t *issuer; /* RFC 4514 */
  size_t issuer_len;
  uint8_t *serial; /* upper-case hexadecimal */
  size_t serial_len;
  int64_t not_before; /* Unix seconds */
  int64_t not_after;  /* Unix seconds */
} DnieCertificate;

/* A handle over the PC/SC card. Nothing is opened yet: no PC/SC connection, no
   worker thread and no session until an operation needs the card (dnie_status
   only lists the readers), so this succeeds without a reader or a PC/SC service.
   *out is set to NULL first, then to the new handle. */
DnieResultCode dnie_open_pcsc(DnieHandle **out) DNIE_NOEXCEPT;

/* A handle over the simulated card. scenario NULL gives a ready card; otherwise
   one of "ready", "v3", "pin-2", "pin-1", "blocked", "expired", "no-card",
   "no-reader", "unsupported" (compared byte for byte). *out is set to NULL
   before the scenario is looked at, and to the new handle on success. */
DnieResultCode dnie_open_mock(const char *scenario, DnieHandle **out) DNIE_NOEXCEPT;

/* Releases the handle and its back end. NULL is accepted. Takes no lock: the
   caller makes sure no other call on the handle is running or will start. */
void dnie_close(DnieHandle *handle) DNIE_NOEXCEPT;

DnieResultCode dnie_status(DnieHandle *handle, DnieCardStatus *out) DNIE_NOEXCEPT;
void dnie_card_status_free(DnieCardStatus *status) DNIE_NOEXCEPT;

DnieResultCode dnie_certificate(DnieHandle *handle, int32_t kind,
                                DnieCertificate *out) DNIE_NOEXCEPT;
void dnie_certificate_free(DnieCertificate *certificate) DNIE_NOEXCEPT;

/* 0 to 3; 3 when the PIN is already verified. */
DnieResultCode dnie_pin_attempts(DnieHandle *handle, uint8_t *out) DNIE_NOEXCEPT;

/* Verifies the PIN; a card that reports no attempts left is never sent the PIN
   (DNIE_ERR_PIN_BLOCKED). attempts may be NULL; otherwise it receives 3 on
   success, the attempts left on DNIE_ERR_WRONG_PIN and 0 on
   DNIE_ERR_PIN_BLOCKED, and is left alone on every other code. */
DnieResultCode dnie_verify_pin(DnieHandle *handle, const uint8_t *pin, size_t pin_len,
                               uint8_t *attempts) DNIE_NOEXCEPT;

/* As dnie_verify_pin, and the card keeps the PIN for `owner` (not 0) so that
   dnie_sign_remembered can sign with the authentication key later. */
DnieResultCode dnie_verify_pin_remember(DnieHandle *handle, const uint8_t *pin, size_t pin_len,
                                        uint64_t owner, uint8_t *attempts) DNIE_NOEXCEPT;

/* Signs a DER DigestInfo (SHA-256, SHA-384 or SHA-512) with key `kind`. */
DnieResultCode dnie_sign(DnieHandle *handle, int32_t kind, const uint8_t *digest_info,
                         size_t digest_info_len, DnieBuffer *out) DNIE_NOEXCEPT;

/* Signs the DigestInfo built from a bare hash of algorithm `alg`. */
DnieResultCode dnie_sign_hash(DnieHandle *handle, int32_t kind, uint32_t alg, const uint8_t *hash,
                              size_t hash_len, DnieBuffer *out) DNIE_NOEXCEPT;

/* Signs with the authentication key, using a pending verification or the PIN
   remembered for `owner` (not 0). */
DnieResultCode dnie_sign_remembered(DnieHandle *handle, const uint8_t *digest_info,
                                    size_t digest_info_len, uint64_t owner,
                                    DnieBuffer *out) DNIE_NOEXCEPT;

DnieResultCode dnie_sign_hash_remembered(DnieHandle *handle, uint32_t alg, const uint8_t *hash,
                                         size_t hash_len, uint64_t owner,
                                         DnieBuffer *out) DNIE_NOEXCEPT;

/* Wipes the PIN remembered for `owner`. Owner 0 forgets nothing. */
DnieResultCode dnie_forget_pin(DnieHandle *handle, uint64_t owner) DNIE_NOEXCEPT;

void dnie_buffer_free(DnieBuffer *buffer) DNIE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* DNIE_H */
