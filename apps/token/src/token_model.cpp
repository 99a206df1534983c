/*
 * Translates between the card layer and the token: keys to fixed names, algorithm names to signing
 * routes, card errors to token errors. The card is reached only through the DnieBackend that the
 * caller passes in. TokenContents::certificates builds the list from which instanceID derives the
 * token's identifier, and TokenAlgorithms::route yields the SignRoute that TokenSigner::sign turns
 * into one of four back-end calls. The current back end and the last PIN owner number are
 * process-wide and guarded by locks.
 */
#include "token_model.hpp"

#include "dnie_backend.hpp"
#include "ovek/guarded.hpp"
#include "ovek/hex.hpp"
#include "ovek/sha256.hpp"
#include "tk/algorithm.hpp"

namespace tarnveil_token {

// ---- TokenObjects ----

namespace TokenObjects {

std::string_view certificateID(DnieKey key) {
  return key == DnieKey::authentication ? "dnie.certificate.authentication" : "dnie.certificate.signing";
}

std::string_view keyID(DnieKey key) {
  return key == DnieKey::authentication ? "dnie.key.authentication" : "dnie.key.signing";
}

std::string_view label(DnieKey key) {
  return key == DnieKey::authentication ? "DNIe authentication" : "DNIe signing";
}

std::string_view pinConstraint(DnieKey key) {
  return key == DnieKey::authentication ? "PIN.authentication" : "PIN.signing";
}

namespace {
// Shared by both lookups, which differ only in the naming function they pass. The comparison is
// exact, including case and spaces, and an object that holds no string gives none.
std::optional<DnieKey> find(const tk::ObjectID& object, std::string_view (*name)(DnieKey)) {
  const auto* text = std::get_if<std::string>(&object);
  if (text == nullptr) return std::nullopt;
  for (DnieKey key : kAllKeys) {
    if (*text == name(key)) return key;
  }
  return std::nullopt;
}
}  // namespace

std::optional<DnieKey> keyForKeyObjectID(const tk::ObjectID& object) { return find(object, keyID); }
std::optional<DnieKey> keyForConstraint(const tk::Constraint& object) { return find(object, pinConstraint); }

std::string instanceID(const std::vector<TokenCertificate>& certificates) {
  // Static and const so that the conditional below can bind a reference to either vector without
  // copying the certificate.
  static const std::vector<std::uint8_t> none;
  const auto& der = certificates.empty() ? none : certificates.front().der;
  const ovek::Sha256Digest digest = ovek::sha256(der);
  // Eight bytes become 16 digits, so the result has 21 characters. An empty list hashes zero bytes
  // and gives "dnie-e3b0c44298fc1c14".
  return "dnie-" + ovek::hex::lower(std::span(digest).first<8>());
}

}  // namespace TokenObjects

// ---- TokenAlgorithms ----

namespace TokenAlgorithms {

const std::vector<std::string_view>& signatureAlgorithms() {
  static const std::vector<std::string_view> list{
      tk::algorithm::kRSASignatureDigestPKCS1v15SHA256,
      tk::algorithm::kRSASignatureDigestPKCS1v15SHA384,
      tk::algorithm::kRSASignatureDigestPKCS1v15SHA512,
      tk::algorithm::kRSASignatureDigestPKCS1v15Raw,
  };
  return list;
}

std::optional<SignRoute> route(std::string_view algorithm) {
  if (algorithm == tk::algorithm::kRSASignatureDigestPKCS1v15SHA256) return SignRoute{SignRoute::hash{DnieDigest::sha256}};
  if (algorithm == tk::algorithm::kRSASignatureDigestPKCS1v15SHA384) return SignRoute{SignRoute::hash{DnieDigest::sha384}};
  if (algorithm == tk::algorithm::kRSASignatureDigestPKCS1v15SHA512) return SignRoute{SignRoute::hash{DnieDigest::sha512}};
  // Here the caller's data goes to the card layer with no digest type beside it.
  if (algorithm == tk::algorithm::kRSASignatureDigestPKCS1v15Raw) return SignRoute{SignRoute::digestInfo{}};
  // Any other name is refused; this list must stay in step with signatureAlgorithms.
  return std::nullopt;
}

}  // namespace TokenAlgorithms

// ---- TokenErrors ----

namespace TokenErrors {

std::int32_t code(const DnieError& error) {
  switch (error.code) {
    case 3: return static_cast<std::int32_t>(tk::ErrorCode::TokenNotFound);
    case 5:
    case 6:
    case 7: return static_cast<std::int32_t>(tk::ErrorCode::AuthenticationFailed);
    case 8: return static_cast<std::int32_t>(tk::ErrorCode::AuthenticationNeeded);
    case 9:
    case 11: return static_cast<std::int32_t>(tk::ErrorCode::BadParameter);
    case 10: return static_cast<std::int32_t>(tk::ErrorCode::NotImplemented);
    // Takes codes 1, 2, 4 and 12 as well as unknown ones such as 0, 13 or -1. The
    // remaining-attempts field plays no part in the mapping.
    default: return static_cast<std::int32_t>(tk::ErrorCode::CommunicationError);
  }
}

tk::Error tokenError(const ExtensionError& error) {
  if (const auto* dnie = std::get_if<DnieError>(&error)) return tk::Error(code(*dnie));
  // std::get throws on any other alternative, so a new kind of ExtensionError would need its own
  // branch above.
  return std::get<tk::Error>(error);
}

}  // namespace TokenErrors

// ---- TokenRules ----

namespace TokenRules {

bool slotHoldsDnie(const CardState& state, std::string_view slotName) {
  const auto* ready = std::get_if<CardState::ready>(&state.value);
  // The names must match byte for byte; a card in another reader does not count.
  return ready != nullptr && ready->reader == slotName;
}

std::expected<void, DnieError> ensurePINAvailable(const DnieBackend& backend) {
  auto attempts = backend.pinAttempts();
  // A failure to read the counter keeps its own code and is not reported as a blocked PIN.
  if (!attempts) return std::unexpected(attempts.error());
  if (*attempts == 0) return std::unexpected(DnieError{DNIE_ERR_PIN_BLOCKED, std::uint8_t{0}});
  return {};
}

}  // namespace TokenRules

// ---- TokenContents ----

namespace TokenContents {

std::vector<TokenCertificate> certificates(const DnieBackend& backend) {
  std::vector<TokenCertificate> list;
  for (DnieKey key : kAllKeys) {
    auto der = backend.certificateDER(key);
    // One unreadable certificate does not hide the other. The order of kAllKeys is kept, and
    // instanceID depends on it because it hashes the first entry.
    if (!der) continue;
    auto certificate = tk::Certificate::create_with_data(*der);
    if (!certificate) continue;
    // The bytes are moved only now, after the parse above has read them.
    list.push_back(TokenCertificate{key, std::move(*der), std::move(certificate)});
  }
  return list;
}

}  // namespace TokenContents

// ---- TokenSigner ----

namespace TokenSigner {

std::expected<std::vector<std::uint8_t>, DnieError> sign(const DnieBackend& backend, DnieKey key,
                                                         const SignRoute& route,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint64_t pinOwner) {
  const auto* hash = std::get_if<SignRoute::hash>(&route.value);
  // The signing key goes through the calls that take no owner, so pinOwner is ignored for it. The
  // authentication key uses the remembered-PIN calls, which need the owner.
  if (key == DnieKey::signing) {
    return hash ? backend.signHash(DnieKey::signing, hash->digest, data) : backend.sign(DnieKey::signing, data);
  }
  return hash ? backend.signHashRemembered(hash->digest, data, pinOwner) : backend.signRemembered(data, pinOwner);
}

}  // namespace TokenSigner

// ---- BackendRegistry ----

namespace BackendRegistry {
namespace {
ovek::Guarded<std::weak_ptr<DnieBackend>>& registered() {
  static ovek::Guarded<std::weak_ptr<DnieBackend>> r;
  return r;
}
}  // namespace

// The first lock takes the mutex, the second turns the weak reference into an owning one; the
// result is null once the last owner has let go.
std::shared_ptr<DnieBackend> current() { return registered().lock()->lock(); }

void setCurrent(const std::shared_ptr<DnieBackend>& backend) { *registered().lock() = backend; }

}  // namespace BackendRegistry

// ---- PINOwners ----

namespace PINOwners {
namespace {
ovek::Guarded<std::uint64_t>& issued() {  // the last owner handed out
  static ovek::Guarded<std::uint64_t> last;
  return last;
}
}  // namespace

std::uint64_t next() {
  // Held until the return value has been read, so two threads cannot receive the same number.
  auto last = issued().lock();
  *last += 1;  // unsigned: wraps modulo 2^64
  // Skips 0 after the wrap: 2^64 - 1 is followed by 1.
  if (*last == 0) *last = 1;
  return *last;
}

void setLastForTesting(std::uint64_t value) { *issued().lock() = value; }

}  // namespace PINOwners

}  // namespace tarnveil_token
