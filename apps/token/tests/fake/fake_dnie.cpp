/*
 * Stands in for the card library by answering each C call from a script and noting how it was
 * called. Every entry point first writes to the record, then returns the scripted code or fills
 * its output. Buffers leave through give and come back through take_back, which together keep the
 * count of live ones. Script, record and the set of handed-out addresses are plain globals without
 * a lock, so a test calls reset first and uses the fake from one thread.
 */
#include "fake_dnie.hpp"

#include "testkit/pki.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// The type behind the interface's handle pointer; the id lets the record tell closes of different
// handles apart.
struct DnieHandle {
  int id;
};

namespace fake_dnie {
namespace {

Script the_script;
Record the_record;
// Addresses given out and not yet returned; this is how take_back knows its own buffers.
std::set<const void*> handed_out;

// Inspects the raw bytes, padding included, so a structure passes only if its whole storage was
// zeroed.
template <typename T>
bool all_zero(const T* value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

template <typename T>
void note_entry(const char* name, const T* out) {
  the_record.calls.emplace_back(name);
  // The flag only ever goes from true to false, so one dirty output stays visible until the record
  // is replaced.
  if (out != nullptr && !all_zero(out)) the_record.outputs_zero_on_entry = false;
}

std::uint8_t* give(const Bytes& bytes, std::size_t* len) {
  *len = bytes.size();
  // An empty value is a null pointer with length 0 and does not count as a live buffer.
  if (bytes.empty()) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  handed_out.insert(p);
  ++the_record.live_buffers;
  return p;
}

void take_back(std::uint8_t*& p, std::size_t& len) {
  if (p != nullptr) {
    // An address that is not in the set is counted but not freed, so the test can go on and report
    // the misuse instead of corrupting the heap.
    if (handed_out.erase(p) == 1) {
      --the_record.live_buffers;
      std::free(p);
    } else {
      ++the_record.bad_frees;
    }
  }
  // Clearing both fields makes a second release of the same structure harmless: it finds a null
  // pointer and counts nothing.
  p = nullptr;
  len = 0;
}

DnieResultCode open_common(DnieHandle** out) {
  ++the_record.open_calls;
  if (out == nullptr) return DNIE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // With open_without_handle set and open_code 0, the caller gets success and a null handle.
  if (the_script.open_code != 0 || the_script.open_without_handle) return the_script.open_code;
  *out = new DnieHandle{++the_record.handles_made};
  return DNIE_OK;
}

DnieResultCode sign_common(const std::uint8_t* bytes, std::size_t len, DnieBuffer* out) {
  // Copied before the scripted code is looked at, so the bytes of a failing call are recorded too.
  the_record.data.assign(bytes, bytes + len);
  // A failure leaves out untouched, so there is nothing for the caller to release.
  if (the_script.sign_code != 0) return the_script.sign_code;
  out->ptr = give(the_script.signature, &out->len);
  return DNIE_OK;
}

DnieResultCode verify_common(const std::uint8_t* pin, std::size_t len, std::uint8_t* attempts) {
  the_record.pin.assign(pin, pin + len);
  // Kept for comparing addresses only; the caller's buffer may be gone once the call has returned.
  the_record.pin_pointer = pin;
  the_record.attempts_out_given = attempts != nullptr;
  const auto code = the_script.verify_code;
  // On any other code the caller's variable keeps its old value, so a count taken from it would
  // not come from the card.
  if (attempts != nullptr && (code == 0 || code == 6 || code == 7)) *attempts = the_script.verify_attempts;
  return code;
}

}  // namespace

Script& script() { return the_script; }
Record& record() { return the_record; }

// The script's own default reader is empty, so the name "Fake Reader" is set here. Forgetting the
// addresses means that a buffer from before the reset would be counted as a bad free if it came
// back later.
void reset() {
  the_script = Script{};
  the_script.reader = {'F', 'a', 'k', 'e', ' ', 'R', 'e', 'a', 'd', 'e', 'r'};
  the_record = Record{};
  handed_out.clear();
}

Bytes make_certificate(const std::string& common_name) {
  const auto key = testkit::pki::rsa_key(2048);
  const auto cert = testkit::pki::certificate(
      {.subject = {{"CN", common_name}}, .not_before = 0L, .not_after = 3600L}, key.get());
  return testkit::pki::der(cert.get());
}

}  // namespace fake_dnie

using namespace fake_dnie;

extern "C" {

DnieResultCode dnie_open_pcsc(DnieHandle** out) noexcept {
  the_record.calls.emplace_back("dnie_open_pcsc");
  return open_common(out);
}

DnieResultCode dnie_open_mock(const char* scenario, DnieHandle** out) noexcept {
  the_record.calls.emplace_back("dnie_open_mock");
  the_record.scenario_was_null = scenario == nullptr;
  if (scenario != nullptr) the_record.scenario = std::string(scenario);
  return open_common(out);
}

void dnie_close(DnieHandle* handle) noexcept {
  the_record.calls.emplace_back("dnie_close");
  if (handle == nullptr) return;
  // Counted before the delete, since the id lives in the handle.
  ++the_record.closes[handle->id];
  delete handle;  // a second close of the same handle is a double free, which ASan reports
}

DnieResultCode dnie_status(DnieHandle*, DnieCardStatus* out) noexcept {
  note_entry("dnie_status", out);
  if (the_script.status_code != 0) return the_script.status_code;
  out->state = the_script.state;
  // Only the DNIe state carries a version and a reader. In the others the reader is null and
  // reader_len keeps the value the caller put there.
  out->version = the_script.state == DNIE_STATE_DNIE ? the_script.version : 0;
  out->reader = the_script.state == DNIE_STATE_DNIE ? give(the_script.reader, &out->reader_len) : nullptr;
  return DNIE_OK;
}

void dnie_card_status_free(DnieCardStatus* status) noexcept {
  the_record.calls.emplace_back("dnie_card_status_free");
  if (status != nullptr) take_back(status->reader, status->reader_len);
}

DnieResultCode dnie_certificate(DnieHandle*, int32_t kind, DnieCertificate* out) noexcept {
  note_entry("dnie_certificate", out);
  the_record.kind = kind;
  // Looked up with find, so a kind without an entry counts as code 0 and the script is not
  // changed.
  auto code = the_script.certificate_code.find(kind);
  if (code != the_script.certificate_code.end() && code->second != 0) return code->second;
  // operator[] adds an empty entry for an unscripted kind, which comes out as a null der of length
  // 0.
  out->der = give(the_script.certificate_der[kind], &out->der_len);
  // Subject, issuer and serial are handed out even when der is empty, so a successful call always
  // needs dnie_certificate_free.
  static const Bytes subject{'C', 'N', '=', 'x'}, serial{'0', '1'};
  out->subject = give(subject, &out->subject_len);
  out->issuer = give(subject, &out->issuer_len);
  out->serial = give(serial, &out->serial_len);
  out->not_before = 1;
  out->not_after = 2;
  return DNIE_OK;
}

void dnie_certificate_free(DnieCertificate* c) noexcept {
  the_record.calls.emplace_back("dnie_certificate_free");
  if (c == nullptr) return;
  take_back(c->der, c->der_len);
  take_back(c->subject, c->subject_len);
  take_back(c->issuer, c->issuer_len);
  take_back(c->serial, c->serial_len);
}

DnieResultCode dnie_pin_attempts(DnieHandle*, uint8_t* out) noexcept {
  note_entry("dnie_pin_attempts", out);
  if (the_script.attempts_code != 0) return the_script.attempts_code;
  *out = the_script.attempts;
  return DNIE_OK;
}

DnieResultCode dnie_verify_pin(DnieHandle*, const uint8_t* pin, size_t pin_len, uint8_t* attempts) noexcept {
  // The attempts variable is an output too, so it must be zero on entry like the structures.
  note_entry("dnie_verify_pin", attempts);
  return verify_common(pin, pin_len, attempts);
}

DnieResultCode dnie_verify_pin_remember(DnieHandle*, const uint8_t* pin, size_t pin_len, uint64_t owner,
                                        uint8_t* attempts) noexcept {
  note_entry("dnie_verify_pin_remember", attempts);
  // Kept apart from owner, which belongs to the signing calls.
  the_record.remember_owner = owner;
  return verify_common(pin, pin_len, attempts);
}

DnieResultCode dnie_sign(DnieHandle*, int32_t kind, const uint8_t* digest_info, size_t len, DnieBuffer* out) noexcept {
  note_entry("dnie_sign", out);
  the_record.kind = kind;
  return sign_common(digest_info, len, out);
}

DnieResultCode dnie_sign_hash(DnieHandle*, int32_t kind, uint32_t alg, const uint8_t* hash, size_t len,
                              DnieBuffer* out) noexcept {
  note_entry("dnie_sign_hash", out);
  the_record.kind = kind;
  the_record.alg = alg;
  return sign_common(hash, len, out);
}

DnieResultCode dnie_sign_remembered(DnieHandle*, const uint8_t* digest_info, size_t len, uint64_t owner,
                                    DnieBuffer* out) noexcept {
  // There is no kind argument here, so the recorded kind stays as it was, -1 in a fresh record.
  note_entry("dnie_sign_remembered", out);
  the_record.owner = owner;
  return sign_common(digest_info, len, out);
}

DnieResultCode dnie_sign_hash_remembered(DnieHandle*, uint32_t alg, const uint8_t* hash, size_t len, uint64_t owner,
                                         DnieBuffer* out) noexcept {
  note_entry("dnie_sign_hash_remembered", out);
  the_record.alg = alg;
  the_record.owner = owner;
  return sign_common(hash, len, out);
}

DnieResultCode dnie_forget_pin(DnieHandle*, uint64_t owner) noexcept {
  // No output to check, so the name is recorded directly.
  the_record.calls.emplace_back("dnie_forget_pin");
  the_record.forgotten.push_back(owner);
  return the_script.forget_code;
}

void dnie_buffer_free(DnieBuffer* buffer) noexcept {
  the_record.calls.emplace_back("dnie_buffer_free");
  if (buffer != nullptr) take_back(buffer->ptr, buffer->len);
}

}  // extern "C"
