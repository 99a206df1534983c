/*
 * Finds the signing identities a keychain offers and signs SHA-256 digests with one of them. Both
 * filtered searches start from search_identities, which turns the keychain's items into
 * certificate, token ID and key; signing_identities then keeps what accepts allows, while
 * token_certificates looks at the token ID alone. A SigningIdentity is moved into a
 * KeychainSigner, which hands out its certificate, the issuer if one is found, and signatures.
 * Keychain failures become an Error of one of two kinds, so that a caller can tell a user's
 * cancellation from a real failure.
 */
#include "keychain_signer/keychain_signer.hpp"

#include <cstdio>
#include <memory>
#include <ostream>
#include <utility>

#include "dnie_core/certificates.hpp"
#include "dnie_core/issuers.hpp"

namespace keychain_signer {

namespace kc = ovek_keychain;

namespace {

// A text as a debug form quotes it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The user-cancelled status counts in every domain; the other codes count only within their own.
// So -4 is a cancellation from CryptoTokenKit or LocalAuthentication, but an ordinary failure from
// NSOSStatusErrorDomain.
bool is_cancellation(const kc::Error& e) {
  if (e.code() == kc::kErrSecUserCanceled) return true;
  if (e.domain() == kc::kTKErrorDomain) return e.code() == kc::kTKErrorCodeCanceledByUser;
  if (e.domain() == kc::kLAErrorDomain) {
    // user cancel, system cancel, app cancel
    return e.code() == -2 || e.code() == -4 || e.code() == -9;
  }
  return false;
}

// Splits the ID at its last colon into class and instance, so a class may itself hold colons but
// then fails the prefix test. Nothing after "dnie-" is examined, and an ID ending in the colon
// just gives an empty instance. In the shortest class the 21-character prefix and the 6-character
// suffix overlap by one, giving 26.
bool own_token(std::string_view token_id) {
  static constexpr std::string_view kPrefix = "com.velmora.tarnveil.";
  static constexpr std::string_view kClassSuffix = ".token";
  static constexpr std::string_view kInstancePrefix = "dnie-";
  const std::size_t colon = token_id.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view token_class = token_id.substr(0, colon);
  const std::string_view instance = token_id.substr(colon + 1);
  // ".token" may share its dot with the prefix: the class itself, com.velmora.tarnveil.token.
  return token_class.size() >= kPrefix.size() && token_class.starts_with(kPrefix) &&
         token_class.ends_with(kClassSuffix) && instance.starts_with(kInstancePrefix);
}

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case Kind::Cancelled: return "the signature was cancelled";
    case Kind::Keychain: return "keychain error " + std::to_string(code_) + ": " + message_;
  }
  return {};
}

// Unlike message(), this escapes the keychain's text, so an error stays on one line even when its
// text holds a newline.
std::string debug_text(const Error& e) {
  switch (e.kind()) {
    case Error::Kind::Cancelled: return "Cancelled";
    case Error::Kind::Keychain:
      return "Keychain { code: " + std::to_string(e.code()) +
             ", message: " + quoted(e.keychain_message()) + " }";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << debug_text(e); }

std::expected<std::vector<SigningIdentity>, Error> search_identities() {
  return search_identities(kc::system_keychain());
}

std::expected<std::vector<SigningIdentity>, Error> search_identities(const kc::Keychain& keychain) {
  const kc::Dictionary query = {
      {kc::kSecClass, std::string(kc::kSecClassIdentity)},
      {kc::kSecReturnRef, true},
      {kc::kSecMatchLimit, std::string(kc::kSecMatchLimitAll)},
  };
  auto found = keychain.copy_matching(query);
  if (!found) {
    const kc::Status status = found.error();
    // Finding nothing is a normal outcome, for instance with no card present, so it gives an empty
    // list and not an error.
    if (status == kc::kErrSecItemNotFound) return std::vector<SigningIdentity>{};
    auto text = kc::copy_error_message_string(status);
    return std::unexpected(
        Error::Keychain(status, text ? std::move(*text) : "error code " + std::to_string(status)));
  }

  // The result may be a list or a single reference; both are brought into one vector. std::get
  // throws if the result holds neither.
  std::vector<kc::ItemRef> items;
  if (auto* all = std::get_if<std::vector<kc::ItemRef>>(&*found)) {
    items = std::move(*all);
  } else {
    items.push_back(std::move(std::get<kc::ItemRef>(*found)));
  }

  std::vector<SigningIdentity> out;
  for (const kc::ItemRef& item : items) {
    const auto* identity = std::get_if<kc::Identity>(&item);
    // An item that is no identity, or whose certificate or key can't be had, is skipped, so one
    // bad item doesn't fail the whole search.
    if (identity == nullptr) continue;
    auto certificate = identity->copy_certificate();
    if (!certificate) continue;
    auto key = identity->copy_private_key();
    if (!key) continue;
    // Stays empty when the key has no attributes, no token ID among them, or one that isn't a
    // string. Such an identity is still returned here; the filters below drop it.
    std::optional<std::string> token_id;
    if (const auto attributes = key->copy_attributes()) {
      if (const auto at = attributes->find(kc::kSecAttrTokenID); at != attributes->end()) {
        if (const auto* text = std::get_if<std::string>(&at->second)) token_id = *text;
      }
    }
    out.push_back(SigningIdentity{certificate->copy_data(), std::move(token_id), std::move(*key)});
  }
  return out;
}

std::optional<std::string> tarnveil_token_id(std::optional<std::string> token_id) {
  if (token_id && own_token(*token_id)) return token_id;
  return std::nullopt;
}

bool accepts(std::optional<std::string_view> token_id, ByteView certificate,
             bool own_token_required) {
  // Tested before the certificate is examined; a missing token ID fails when the own token is
  // required and is ignored otherwise.
  if (own_token_required && !(token_id && own_token(*token_id))) return false;
  return dnie_core::certificates::certificate_kind(certificate) ==
         dnie_core::types::KeyKind::Signing;
}

std::expected<std::vector<SigningIdentity>, Error> signing_identities() {
  return signing_identities(kc::system_keychain());
}

std::expected<std::vector<SigningIdentity>, Error> signing_identities(const kc::Keychain& keychain) {
  auto all = search_identities(keychain);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<SigningIdentity> out;
  for (SigningIdentity& identity : *all) {
    // The identity is moved only once accepted, since accepts reads its token ID and certificate
    // in place.
    if (accepts(identity.token_id, identity.certificate, true)) out.push_back(std::move(identity));
  }
  return out;  // the others, and their key references, go with `all`
}

std::expected<std::vector<TokenCertificate>, Error> token_certificates() {
  return token_certificates(kc::system_keychain());
}

std::expected<std::vector<TokenCertificate>, Error> token_certificates(const kc::Keychain& keychain) {
  auto all = search_identities(keychain);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<TokenCertificate> out;
  for (SigningIdentity& identity : *all) {
    // No certificate kind is checked here, so a card's authentication certificate is listed beside
    // its signing one. The keys aren't taken over and are released with `all`.
    if (auto token_id = tarnveil_token_id(std::move(identity.token_id))) {
      out.push_back(TokenCertificate{std::move(*token_id), std::move(identity.certificate)});
    }
  }
  return out;
}

KeychainSigner::KeychainSigner(Bytes certificate, std::optional<std::string> token_id, kc::Key key)
    : certificate_(std::move(certificate)), token_id_(std::move(token_id)), key_(std::move(key)) {}

KeychainSigner::KeychainSigner(SigningIdentity identity)
    : KeychainSigner(std::move(identity.certificate), std::move(identity.token_id),
                     std::move(identity.key)) {}

std::expected<Bytes, pades::BoxedError> KeychainSigner::certificate() { return certificate_; }

// Holds the issuer at most, never the signer's own certificate. An unknown issuer gives an empty
// chain, not an error.
std::expected<std::vector<Bytes>, pades::BoxedError> KeychainSigner::chain() {
  std::vector<Bytes> out;
  if (auto issuer = dnie_core::issuers::issuer_certificate(certificate_)) out.push_back(std::move(*issuer));
  return out;
}

// The algorithm takes a finished digest, so the caller must pass the SHA-256 value and not the
// message. On failure the boxed object is this library's Error, which callers can recover with
// dynamic_cast; the keychain error's domain serves only to classify it and isn't kept.
std::expected<Bytes, pades::BoxedError> KeychainSigner::sign_sha256(pades::ByteView digest) {
  auto signature = key_.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest);
  if (signature) return std::move(*signature);
  const kc::Error& e = signature.error();
  if (is_cancellation(e)) return std::unexpected(std::make_shared<const Error>(Error::Cancelled()));
  return std::unexpected(std::make_shared<const Error>(Error::Keychain(e.code(), e.description())));
}

}  // namespace keychain_signer
