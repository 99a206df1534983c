/*
 * Carries the C interface over to a Dnie back end, which is either a PC/SC card or a simulated
 * one. The open calls build a handle through wrap; calls on the card first check and parse the
 * arguments they have, then enter with_backend, which takes the handle's lock and runs a lambda on
 * the back end. Library errors become result codes in code_of, and bytes for the caller are copied
 * to malloc memory by copy_out and given back through release. Exceptions from a lambda stop at
 * with_backend; work done before it stands directly under the noexcept of the exported function,
 * where an escaping exception terminates the process.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "dnie.h"
#include "ovek/fatal.hpp"
#include "dnie_core/mock.hpp"
#include "dnie_core/pcsc_card.hpp"
#include "dnie_ffi_internal.hpp"
#include "ovek/utf8.hpp"

using dnie_core::Bytes;
using dnie_core::ByteView;
using dnie_core::Error;
using dnie_core::Result;
using dnie_core::dnie::Dnie;
using dnie_core::types::CardStatus;
using dnie_core::types::DigestInfo;
using dnie_core::types::HashAlgorithm;
using dnie_core::types::KeyKind;
using dnie_core::types::Pin;

// backend must not be null: with_backend dereferences it without a check and relies on wrap having
// refused a null one. Code that builds a handle another way has to keep that rule.
struct DnieHandle {
  std::mutex lock;
  // Nothing in this file clears it again, so a handle that has it set is only good for dnie_close.
  bool broken = false;  // guarded by lock
  std::unique_ptr<Dnie> backend;
};

namespace {

using ovek::fatal;

// Holds only while the Error tags count from 0 in the order of codes 1 to 10 in dnie.h: a tag of
// value 5 gives 6, DNIE_ERR_WRONG_PIN. Inserting or reordering a tag shifts the codes that C
// callers see. The added 1 keeps the first tag apart from DNIE_OK.
DnieResultCode code_of(const Error& e) noexcept { return static_cast<DnieResultCode>(e.tag()) + 1; }

// The caller's bytes as a view; length 0 is the empty string whatever the pointer.
ByteView view(const std::uint8_t* data, std::size_t len) noexcept {
  return len == 0 ? ByteView{} : ByteView(data, len);
}

// The longest hash (SHA-512) and its DigestInfo (19-byte prefix); any longer argument is
// refused before it is read.
constexpr std::size_t kLongestHash = 64;
// 19 + 64 = 83 bytes: an argument of 84 bytes is refused on its length, one of 83 goes on to
// from_der.
constexpr std::size_t kLongestDigestInfo = 19 + kLongestHash;

// Has to run before a kind is cast to KeyKind, so that 2 or -1 gives DNIE_ERR_INVALID_ARGUMENT
// instead of reaching the back end as an enumerator that does not exist.
bool valid_kind(std::int32_t kind) noexcept { return kind == 0 || kind == 1; }

// An exactly sized copy that the matching _free function releases; NULL when empty.
std::uint8_t* copy_out(const void* data, std::size_t len) noexcept {
  // malloc(0) may return a non-null pointer, so the empty case is settled here to keep the rule
  // that a pointer is NULL when its length is 0.
  if (len == 0) return nullptr;
  // Must stay malloc, because release hands the pointer to std::free.
  auto* out = static_cast<std::uint8_t*>(std::malloc(len));
  // The copy below writes through out, so this relies on fatal not returning.
  if (out == nullptr) fatal("dnie_ffi: out of memory");
  std::memcpy(out, data, len);
  return out;
}

// Takes both fields by reference so that the caller's structure itself is cleared. A second
// release of that structure then frees NULL, which does nothing; another copy of the structure
// would still hold the old pointer.
void release(std::uint8_t*& ptr, std::size_t& len) noexcept {
  std::free(ptr);
  ptr = nullptr;
  len = 0;
}

// Runs `body` on the back end with the handle's lock held. A body that throws
// leaves the back end in an unknown state: the lock is marked broken and this
// and every later call on the handle give DNIE_ERR_LOCK_BROKEN.
template <class Body>
DnieResultCode with_backend(DnieHandle* handle, Body&& body) noexcept {
  if (handle == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  // Stands outside the try block, so the lock is still held when the handler below sets broken.
  // std::mutex is not recursive: a body must not call an exported function on the same handle.
  std::lock_guard guard(handle->lock);
  if (handle->broken) return DNIE_ERR_LOCK_BROKEN;
  try {
    // An error code returned by the body is an ordinary result and leaves the handle usable; only
    // an exception marks it broken.
    return std::forward<Body>(body)(*handle->backend);
  } catch (const std::bad_alloc&) {
    // Caught ahead of the general handler, so lack of memory goes to fatal, as in copy_out, and
    // does not count as a broken lock.
    fatal("dnie_ffi: out of memory");
  } catch (...) {
    handle->broken = true;
    return DNIE_ERR_LOCK_BROKEN;
  }
}

// Argument checks shared by the two verify functions. The Pin is the only copy
// of the PIN bytes made here; it is wiped when destroyed or moved from.
std::expected<Pin, DnieResultCode> pin_argument(const std::uint8_t* pin, std::size_t len) {
  // NULL with length 0 passes here and is judged by the length check like any other empty PIN.
  if (pin == nullptr && len > 0) return std::unexpected(DNIE_ERR_INVALID_ARGUMENT);
  // The length first: nothing past a PIN's longest form is ever read.
  if (len < Pin::kMinLength || len > Pin::kMaxLength) {
    return std::unexpected(DNIE_ERR_INVALID_PIN_FORMAT);
  }
  ByteView bytes = view(pin, len);
  if (!ovek::utf8::valid(ovek::utf8::as_chars(bytes))) {
    return std::unexpected(DNIE_ERR_INVALID_PIN_FORMAT);
  }
  Result<Pin> parsed = Pin::create(bytes);
  if (!parsed) return std::unexpected(code_of(parsed.error()));
  return std::move(*parsed);
}

// No PIN reaches a card that reports no attempts left: a blocked card would
// refuse it anyway, and sending it would cost a VERIFY for nothing.
template <class Verify>
DnieResultCode verify_with_pin_rule(DnieHandle* handle, std::uint8_t* attempts_out,
                                    Verify&& verify) noexcept {
  return with_backend(handle, [&](Dnie& card) -> DnieResultCode {
    Result<void> outcome;
    // Read under the same hold of the lock as the verification, so no other call on this handle
    // can use up an attempt in between. With 0 attempts verify is not called, and the result is
    // DNIE_ERR_PIN_BLOCKED with 0 written out. With 2 attempts and a wrong PIN that leaves 1, the
    // caller gets DNIE_ERR_WRONG_PIN and 1.
    Result<std::uint8_t> attempts = card.pin_attempts();
    if (!attempts) {
      outcome = std::unexpected(attempts.error());
    } else if (*attempts == 0) {
      outcome = std::unexpected(Error::PinBlocked);
    } else {
      outcome = verify(card);
    }
    // A failure of pin_attempts itself passes through the same mapping, since it was stored in
    // outcome like an error from verify.
    if (attempts_out != nullptr) {
      if (outcome) {
        *attempts_out = 3;
      } else if (outcome.error().tag() == Error::Tag::WrongPin) {
        *attempts_out = outcome.error().attempts_left();
      } else if (outcome.error().tag() == Error::Tag::PinBlocked) {
        *attempts_out = 0;
      }
    }
    return outcome ? DNIE_OK : code_of(outcome.error());
  });
}

// Expects out to be non-null, which the sign functions check before they take the lock. Whatever
// out held before is overwritten, not freed, so a caller that reuses a structure frees it first.
DnieResultCode signature_out(const Result<Bytes>& signature, DnieBuffer* out) noexcept {
  if (!signature) return code_of(signature.error());
  out->ptr = copy_out(signature->data(), signature->size());
  out->len = signature->size();
  return DNIE_OK;
}

// The DigestInfo arguments of the sign functions: NULL with a length is an
// invalid argument, anything else that from_der refuses a malformed DigestInfo.
std::optional<DnieResultCode> digest_from_der(const std::uint8_t* data, std::size_t len,
                                              std::optional<DigestInfo>& digest) {
  if (data == nullptr && len > 0) return DNIE_ERR_INVALID_ARGUMENT;
  // Refused from the length alone, before a byte is copied: no DigestInfo is longer.
  if (len > kLongestDigestInfo) return DNIE_ERR_INVALID_DIGEST_INFO;
  ByteView bytes = view(data, len);
  Result<DigestInfo> parsed = DigestInfo::from_der(Bytes(bytes.begin(), bytes.end()));
  if (!parsed) return code_of(parsed.error());
  digest = std::move(*parsed);
  // An empty result means accepted, and only then is digest filled; the sign functions dereference
  // it on the strength of that.
  return std::nullopt;
}

// Same convention as digest_from_der: a code means refused, nullopt means digest is set. alg is
// checked first because it is cast to HashAlgorithm below.
std::optional<DnieResultCode> digest_from_hash(std::uint32_t alg, const std::uint8_t* data,
                                               std::size_t len, std::optional<DigestInfo>& digest) {
  if (alg > 2) return DNIE_ERR_INVALID_ARGUMENT;
  if (data == nullptr && len > 0) return DNIE_ERR_INVALID_ARGUMENT;
  // Only the upper bound is tested here, without regard to alg: 65 bytes are refused, while 48 go
  // on to from_hash together with the algorithm.
  if (len > kLongestHash) return DNIE_ERR_INVALID_DIGEST_INFO;
  Result<DigestInfo> parsed =
      DigestInfo::from_hash(static_cast<HashAlgorithm>(alg), view(data, len));
  if (!parsed) return code_of(parsed.error());
  digest = std::move(*parsed);
  return std::nullopt;
}

}  // namespace

namespace dnie_ffi {

// Takes over the back end and returns an owning raw pointer, which dnie_close deletes.
DnieHandle* wrap(std::unique_ptr<Dnie> backend) {
  if (!backend) fatal("dnie_ffi: a handle needs a back end");
  auto* handle = new DnieHandle;
  handle->backend = std::move(backend);
  return handle;
}


}  // namespace dnie_ffi

extern "C" {

// Runs outside with_backend, as there is no handle to lock or mark broken yet; an exception while
// building the card therefore meets noexcept and terminates.
DnieResultCode dnie_open_pcsc(DnieHandle** out) noexcept {
  if (out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // No PC/SC call yet: the first operation that needs the card connects.
  *out = dnie_ffi::wrap(std::make_unique<dnie_core::pcsc_card::PcscCard>(
      dnie_core::pcsc_card::PcscCard::create()));
  return DNIE_OK;
}

DnieResultCode dnie_open_mock(const char* scenario, DnieHandle** out) noexcept {
  if (out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  std::optional<dnie_core::mock::MockCard> card;
  if (scenario == nullptr) {
    card.emplace();
  } else {
    // Reads up to the terminating NUL, so scenario has to be a NUL-terminated string.
    const std::string_view name(scenario);
    if (!ovek::utf8::valid(name)) {
      return DNIE_ERR_INVALID_ARGUMENT;
    }
    // An unknown name comes back as an empty optional, and *out then stays NULL.
    card = dnie_core::mock::MockCard::from_scenario(name);
    if (!card) return DNIE_ERR_INVALID_ARGUMENT;
  }
  *out = dnie_ffi::wrap(std::make_unique<dnie_core::mock::MockCard>(std::move(*card)));
  return DNIE_OK;
}

// Destroys the mutex along with the back end, and destroying a mutex that a thread still holds is
// undefined behaviour; hence the caller's duty to let running calls finish first.
void dnie_close(DnieHandle* handle) noexcept { delete handle; }

DnieResultCode dnie_status(DnieHandle* handle, DnieCardStatus* out) noexcept {
  if (out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  return with_backend(handle, [&](Dnie& card) -> DnieResultCode {
    Result<CardStatus> status = card.status();
    if (!status) return code_of(status.error());
    // Built up locally and assigned to *out in one step, so an error or exception before that
    // leaves the caller's structure as it was. The zero initialisation also supplies version 0 and
    // a NULL reader for the states other than Dnie.
    DnieCardStatus filled{};
    // The value is passed on unchanged, so the enumerators of CardStatus::Kind have to be numbered
    // like the DNIE_STATE_ constants.
    filled.state = static_cast<std::uint32_t>(status->kind);
    if (status->kind == CardStatus::Kind::Dnie) {
      filled.version = static_cast<std::uint32_t>(status->version);
      filled.reader = copy_out(status->reader.data(), status->reader.size());
      filled.reader_len = filled.reader == nullptr ? 0 : status->reader.size();
    }
    *out = filled;
    return DNIE_OK;
  });
}

void dnie_card_status_free(DnieCardStatus* status) noexcept {
  if (status == nullptr) return;
  // state and version keep their values; only the reader name is owned memory.
  release(status->reader, status->reader_len);
}

DnieResultCode dnie_certificate(DnieHandle* handle, std::int32_t kind,
                                DnieCertificate* out) noexcept {
  if (out == nullptr || !valid_kind(kind)) return DNIE_ERR_INVALID_ARGUMENT;
  return with_backend(handle, [&](Dnie& card) -> DnieResultCode {
    auto certificate = card.certificate(static_cast<KeyKind>(kind));
    if (!certificate) return code_of(certificate.error());
    const auto& c = *certificate;
    DnieCertificate filled{};
    // The copies are needed because certificate is local to this lambda and its bytes are gone
    // once it returns.
    filled.der = copy_out(c.der.data(), c.der.size());
    filled.der_len = filled.der == nullptr ? 0 : c.der.size();
    filled.subject = copy_out(c.subject.data(), c.subject.size());
    filled.subject_len = filled.subject == nullptr ? 0 : c.subject.size();
    filled.issuer = copy_out(c.issuer.data(), c.issuer.size());
    filled.issuer_len = filled.issuer == nullptr ? 0 : c.issuer.size();
    filled.serial = copy_out(c.serial.data(), c.serial.size());
    filled.serial_len = filled.serial == nullptr ? 0 : c.serial.size();
    filled.not_before = c.not_before;
    filled.not_after = c.not_after;
    *out = filled;
    return DNIE_OK;
  });
}

void dnie_certificate_free(DnieCertificate* certificate) noexcept {
  if (certificate == nullptr) return;
  release(certificate->der, certificate->der_len);
  release(certificate->subject, certificate->subject_len);
  release(certificate->issuer, certificate->issuer_len);
  release(certificate->serial, certificate->serial_len);
}

DnieResultCode dnie_pin_attempts(DnieHandle* handle, std::uint8_t* out) noexcept {
  if (out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  return with_backend(handle, [&](Dnie& card) -> DnieResultCode {
    Result<std::uint8_t> attempts = card.pin_attempts();
    if (!attempts) return code_of(attempts.error());
    *out = *attempts;
    return DNIE_OK;
  });
}

DnieResultCode dnie_verify_pin(DnieHandle* handle, const std::uint8_t* pin, std::size_t pin_len,
                               std::uint8_t* attempts) noexcept {
  auto parsed = pin_argument(pin, pin_len);
  if (!parsed) return parsed.error();
  // The Pin stays in this frame and is only lent to the back end, so it is wiped when this
  // function returns, after the lock has been released.
  return verify_with_pin_rule(handle, attempts,
                              [&](Dnie& card) { return card.verify_pin(*parsed); });
}

DnieResultCode dnie_verify_pin_remember(DnieHandle* handle, const std::uint8_t* pin,
                                        std::size_t pin_len, std::uint64_t owner,
                                        std::uint8_t* attempts) noexcept {
  if (owner == 0) return DNIE_ERR_INVALID_ARGUMENT;
  auto parsed = pin_argument(pin, pin_len);
  if (!parsed) return parsed.error();
  // The move empties parsed, so this lambda may run only once, which verify_with_pin_rule
  // respects. If the attempts check stops it from running, parsed still holds the PIN and is wiped
  // on return.
  return verify_with_pin_rule(handle, attempts, [&](Dnie& card) {
    return card.verify_pin_and_remember(std::move(*parsed), owner);
  });
}

DnieResultCode dnie_sign(DnieHandle* handle, std::int32_t kind, const std::uint8_t* digest_info,
                         std::size_t digest_info_len, DnieBuffer* out) noexcept {
  if (out == nullptr || !valid_kind(kind)) return DNIE_ERR_INVALID_ARGUMENT;
  std::optional<DigestInfo> digest;
  // Parsing happens before the lock is taken, so a malformed DigestInfo neither waits for another
  // call on the handle nor reaches the card.
  if (auto refused = digest_from_der(digest_info, digest_info_len, digest)) return *refused;
  return with_backend(handle, [&](Dnie& card) {
    return signature_out(card.sign(static_cast<KeyKind>(kind), *digest), out);
  });
}

DnieResultCode dnie_sign_hash(DnieHandle* handle, std::int32_t kind, std::uint32_t alg,
                              const std::uint8_t* hash, std::size_t hash_len,
                              DnieBuffer* out) noexcept {
  if (out == nullptr || !valid_kind(kind)) return DNIE_ERR_INVALID_ARGUMENT;
  std::optional<DigestInfo> digest;
  if (auto refused = digest_from_hash(alg, hash, hash_len, digest)) return *refused;
  return with_backend(handle, [&](Dnie& card) {
    return signature_out(card.sign(static_cast<KeyKind>(kind), *digest), out);
  });
}

DnieResultCode dnie_sign_remembered(DnieHandle* handle, const std::uint8_t* digest_info,
                                    std::size_t digest_info_len, std::uint64_t owner,
                                    DnieBuffer* out) noexcept {
  if (owner == 0 || out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  std::optional<DigestInfo> digest;
  if (auto refused = digest_from_der(digest_info, digest_info_len, digest)) return *refused;
  return with_backend(handle, [&](Dnie& card) {
    // Passes no key kind, unlike dnie_sign; the owner selects the remembered PIN instead.
    return signature_out(card.sign_with_remembered_pin(*digest, owner), out);
  });
}

DnieResultCode dnie_sign_hash_remembered(DnieHandle* handle, std::uint32_t alg,
                                         const std::uint8_t* hash, std::size_t hash_len,
                                         std::uint64_t owner, DnieBuffer* out) noexcept {
  if (out == nullptr || owner == 0) return DNIE_ERR_INVALID_ARGUMENT;
  std::optional<DigestInfo> digest;
  if (auto refused = digest_from_hash(alg, hash, hash_len, digest)) return *refused;
  return with_backend(handle, [&](Dnie& card) {
    return signature_out(card.sign_with_remembered_pin(*digest, owner), out);
  });
}

DnieResultCode dnie_forget_pin(DnieHandle* handle, std::uint64_t owner) noexcept {
  // Goes through with_backend even for owner 0, so a NULL handle or a broken lock is still
  // reported.
  return with_backend(handle, [&](Dnie& card) -> DnieResultCode {
    // No PIN is ever remembered for owner 0.
    if (owner != 0) card.forget_pin(owner);
    return DNIE_OK;
  });
}

void dnie_buffer_free(DnieBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  release(buffer->ptr, buffer->len);
}

}  // extern "C"
