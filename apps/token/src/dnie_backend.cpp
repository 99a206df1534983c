/*
 * Wraps the C card library so that each operation becomes a typed value or a DnieError. The open
 * functions pass their raw handle through adopt(), which ties dnie_close to the last shared_ptr.
 * Calls that return library memory follow one order: check the code, copy the bytes into a vector,
 * then free the library's buffer. Both verifyPIN overloads meet in verify(), which works on a
 * private copy of the PIN and zeroes it. The owner number given there is the one later passed to
 * the remembered signing calls and to forgetPIN().
 */
#include "dnie_backend.hpp"

#include <openssl/crypto.h>

#include "ovek/guarded.hpp"
#include "ovek/utf8.hpp"

namespace tarnveil_token {
namespace {

// One observer for the whole process, shared by all backends. As a function-local static it is
// built on first use, so no other static initialiser can reach it too early.
ovek::Guarded<DnieBackend::PinReleaseObserver>& pin_release_observer() {
  static ovek::Guarded<DnieBackend::PinReleaseObserver> observer;
  return observer;
}

// Carries no PIN count: `remaining` stays empty here, and only verify() fills it in.
std::expected<void, DnieError> check(DnieResultCode code) {
  if (code == DNIE_OK) return {};
  return std::unexpected(DnieError{code, std::nullopt});
}

// Null or zero length gives an empty vector, so the pointer arithmetic below never runs on a null
// pointer.
DnieBackend::Bytes data(const std::uint8_t* ptr, std::size_t len) {
  if (ptr == nullptr || len == 0) return {};
  return DnieBackend::Bytes(ptr, ptr + len);
}

std::string decode_utf8(const std::uint8_t* ptr, std::size_t len) {
  return ovek::utf8::lossy(ovek::utf8::as_chars(data(ptr, len)));
}

// Copies a returned buffer out and hands it back to the library, only after success.
std::expected<DnieBackend::Bytes, DnieError> take_buffer(DnieResultCode code, DnieBuffer& buffer) {
  if (auto ok = check(code); !ok) return std::unexpected(ok.error());
  // The copy has to come before the free, since buffer.ptr belongs to the library. A successful
  // call with an empty buffer returns an empty vector, not an error.
  auto bytes = data(buffer.ptr, buffer.len);
  dnie_buffer_free(&buffer);
  return bytes;
}

}  // namespace

std::expected<std::shared_ptr<DnieBackend>, DnieError> DnieBackend::adopt(DnieResultCode code, DnieHandle* handle) {
  if (auto ok = check(code); !ok) return std::unexpected(ok.error());
  // A success code without a handle still counts as a failure, so a DnieBackend never holds a null
  // handle_.
  if (handle == nullptr) return std::unexpected(DnieError{DNIE_ERR_LOCK_BROKEN, std::nullopt});
  // The constructor is private, which rules out make_shared. The custom deleter closes the handle
  // first, because handle_ can't be read once the object is deleted.
  return std::shared_ptr<DnieBackend>(new DnieBackend(handle), [](DnieBackend* backend) {
    dnie_close(backend->handle_);
    delete backend;
  });
}

std::expected<std::shared_ptr<DnieBackend>, DnieError> DnieBackend::openPCSC() {
  DnieHandle* handle = nullptr;
  const DnieResultCode code = dnie_open_pcsc(&handle);
  return adopt(code, handle);
}

std::expected<std::shared_ptr<DnieBackend>, DnieError> DnieBackend::openMock(
    const std::optional<std::string>& scenario) {
  DnieHandle* handle = nullptr;
  // No scenario is passed as a null pointer, which keeps it distinct from an empty string.
  const DnieResultCode code = dnie_open_mock(scenario ? scenario->c_str() : nullptr, &handle);
  return adopt(code, handle);
}

std::expected<CardState, DnieError> DnieBackend::status() const {
  DnieCardStatus status{};
  if (auto ok = check(dnie_status(handle_, &status)); !ok) return std::unexpected(ok.error());
  CardState state;
  switch (status.state) {
    case DNIE_STATE_NO_READER: state.value = CardState::noReader{}; break;
    case DNIE_STATE_NO_CARD: state.value = CardState::noCard{}; break;
    case DNIE_STATE_DNIE:
      // The reader name is copied into a std::string here, so the CardState stays valid after
      // dnie_card_status_free below.
      state.value = CardState::ready{static_cast<std::int32_t>(status.version),
                                     decode_utf8(status.reader, status.reader_len)};
      break;
    // Any state value not listed above, including one a newer library might add, is reported as an
    // unsupported card.
    default: state.value = CardState::unsupportedCard{}; break;
  }
  dnie_card_status_free(&status);
  return state;
}

std::expected<DnieBackend::Bytes, DnieError> DnieBackend::certificateDER(DnieKey key) const {
  DnieCertificate certificate{};
  if (auto ok = check(dnie_certificate(handle_, static_cast<std::int32_t>(key), &certificate)); !ok) {
    return std::unexpected(ok.error());
  }
  // Copied before the free for the same reason as in take_buffer(), which can't be used here
  // because the certificate has its own struct and free function.
  auto der = data(certificate.der, certificate.der_len);
  dnie_certificate_free(&certificate);
  return der;
}

std::expected<std::uint8_t, DnieError> DnieBackend::pinAttempts() const {
  std::uint8_t attempts = 0;
  if (auto ok = check(dnie_pin_attempts(handle_, &attempts)); !ok) return std::unexpected(ok.error());
  return attempts;
}

// An owner selects the remembering call, and nullopt the plain one. An owner of 0 still counts as
// present here; treating 0 as "don't remember" is up to the caller.
std::expected<void, DnieError> DnieBackend::verify(std::span<const std::uint8_t> pin,
                                                   std::optional<std::uint64_t> owner) const {
  // This call's own copy of the PIN, zeroed before it is released whatever the outcome.
  std::vector<std::uint8_t> buffer(pin.begin(), pin.end());
  std::uint8_t attempts = 0;
  const DnieResultCode code =
      owner ? dnie_verify_pin_remember(handle_, buffer.data(), buffer.size(), *owner, &attempts)
            : dnie_verify_pin(handle_, buffer.data(), buffer.size(), &attempts);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
  // freed. The vector is allocated once at its final size, so no earlier block keeps a copy of the
  // PIN.
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  {
    // Runs after the cleanse and before the vector is destroyed, so the observer sees the bytes
    // exactly as they are released.
    auto observer = pin_release_observer().lock();
    if (*observer) (*observer)(buffer);
  }
  if (code == DNIE_OK) return {};
  // The count is passed on for these two codes only. A wrong PIN that leaves two tries becomes
  // {DNIE_ERR_WRONG_PIN, 2}; for other failures the initial 0 would read as no tries left, so
  // `remaining` stays empty.
  if (code == DNIE_ERR_WRONG_PIN || code == DNIE_ERR_PIN_BLOCKED) return std::unexpected(DnieError{code, attempts});
  return std::unexpected(DnieError{code, std::nullopt});
}

std::expected<void, DnieError> DnieBackend::verifyPIN(std::span<const std::uint8_t> pin) const {
  return verify(pin, std::nullopt);
}

std::expected<void, DnieError> DnieBackend::verifyPIN(std::span<const std::uint8_t> pin,
                                                      std::uint64_t rememberFor) const {
  return verify(pin, rememberFor);
}

std::expected<DnieBackend::Bytes, DnieError> DnieBackend::sign(DnieKey key,
                                                               std::span<const std::uint8_t> digestInfo) const {
  DnieBuffer buffer{};
  const auto code = dnie_sign(handle_, static_cast<std::int32_t>(key), digestInfo.data(), digestInfo.size(), &buffer);
  return take_buffer(code, buffer);
}

std::expected<DnieBackend::Bytes, DnieError> DnieBackend::signHash(DnieKey key, DnieDigest digest,
                                                                   std::span<const std::uint8_t> hash) const {
  DnieBuffer buffer{};
  const auto code = dnie_sign_hash(handle_, static_cast<std::int32_t>(key), static_cast<std::uint32_t>(digest),
                                   hash.data(), hash.size(), &buffer);
  return take_buffer(code, buffer);
}

// Takes no key argument, unlike sign(): the owner number given to verifyPIN() is what identifies
// the request.
std::expected<DnieBackend::Bytes, DnieError> DnieBackend::signRemembered(std::span<const std::uint8_t> digestInfo,
                                                                         std::uint64_t owner) const {
  DnieBuffer buffer{};
  const auto code = dnie_sign_remembered(handle_, digestInfo.data(), digestInfo.size(), owner, &buffer);
  return take_buffer(code, buffer);
}

std::expected<DnieBackend::Bytes, DnieError> DnieBackend::signHashRemembered(DnieDigest digest,
                                                                             std::span<const std::uint8_t> hash,
                                                                             std::uint64_t owner) const {
  DnieBuffer buffer{};
  const auto code = dnie_sign_hash_remembered(handle_, static_cast<std::uint32_t>(digest), hash.data(), hash.size(),
                                              owner, &buffer);
  return take_buffer(code, buffer);
}

// The result is dropped on purpose: this runs from a session's destructor, where a failure could
// not be reported.
void DnieBackend::forgetPIN(std::uint64_t owner) const { (void)dnie_forget_pin(handle_, owner); }

// An empty function switches observation off, since verify() tests the observer before calling it.
void DnieBackend::setPinReleaseObserverForTesting(PinReleaseObserver observer) {
  *pin_release_observer().lock() = std::move(observer);
}

}  // namespace tarnveil_token
