/*
 * Answers identity searches with reference objects and passes signing requests on to a back end. A
 * search checks the whole query first, then lists the back end's records and wraps them as
 * identities. An identity hands out its certificate or a key, and the key checks the algorithm and
 * digest length before the back end sees the data. Identities and keys share the keychain's state,
 * so the back end stays alive while one of them is held.
 */
#include "ovek_keychain/keychain.hpp"

#include <utility>

#include "ovek/immortal.hpp"
#include "state.hpp"

namespace ovek_keychain {

namespace {

bool is_true(const Value& v) {
  // get_if gives null for any other type, so an integer 1 counts as false instead of throwing.
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}
bool is_text(const Value& v, std::string_view text) {
  const std::string* s = std::get_if<std::string>(&v);
  return s != nullptr && *s == text;
}

// Bytes a digest algorithm takes; none for the raw form (any length) and unknown algorithms.
std::optional<std::size_t> digest_length(std::string_view algorithm) {
  if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256) return 32;
  if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384) return 48;
  if (algorithm == kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512) return 64;
  return std::nullopt;
}

Error param_error(std::string description) {
  return Error(kOSStatusErrorDomain, kErrSecParam, std::move(description));
}

}  // namespace

const Bytes& Certificate::copy_data() const { return *der_; }

std::optional<Dictionary> Key::copy_attributes() const { return key_->record.attributes; }

std::expected<Bytes, Error> Key::create_signature(std::string_view algorithm, ByteView data) const {
  const auto n = digest_length(algorithm);
  // The raw form is the one name accepted without a fixed length; any other name without one is
  // refused here.
  if (!n && algorithm != kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw) {
    return std::unexpected(param_error("algorithm not supported by the key: " + std::string(algorithm)));
  }
  // For SHA-256 n is 32, so 31 bytes stop here and the back end is not called.
  if (n && data.size() != *n) {
    return std::unexpected(param_error("the digest has " + std::to_string(data.size()) +
                                       " bytes; the algorithm takes " + std::to_string(*n)));
  }
  return key_->state->backend->sign(key_->record, algorithm, data);
}

std::expected<Certificate, Status> Identity::copy_certificate() const {
  if (!identity_->certificate) return std::unexpected(identity_->certificate.error());
  return Certificate(*identity_->certificate);
}

std::expected<Key, Status> Identity::copy_private_key() const {
  if (!identity_->key) return std::unexpected(identity_->key.error());
  // Each call makes a new counted KeyObject: two calls on one identity raise live_keys by 2. The
  // key holds its own copy of the record.
  return Key(std::make_shared<const detail::KeyObject>(identity_->state, *identity_->key));
}

Keychain::Keychain(std::shared_ptr<Backend> backend) : state_(std::make_shared<detail::State>()) {
  state_->backend = std::move(backend);
}

std::size_t Keychain::live_key_references() const { return state_->live_keys.load(); }

std::expected<MatchResult, Status> Keychain::copy_matching(const Dictionary& query) const {
  // Stays false when the query has no limit, so the default is one match.
  bool all = false;
  bool identity_class = false;
  bool return_ref = false;
  for (const auto& [key, value] : query) {
    if (key == kSecClass) {
      // A class that is not text is a bad parameter; text naming another class is reported as
      // unimplemented.
      if (!std::holds_alternative<std::string>(value)) return std::unexpected(kErrSecParam);
      if (!is_text(value, kSecClassIdentity)) return std::unexpected(kErrSecUnimplemented);
      identity_class = true;
    } else if (key == kSecReturnRef) {
      return_ref = is_true(value);
    } else if (key == kSecMatchLimit) {
      if (is_text(value, kSecMatchLimitAll)) {
        all = true;
      } else if (!is_text(value, kSecMatchLimitOne)) {
        return std::unexpected(kErrSecParam);
      }
    } else {
      return std::unexpected(kErrSecParam);
    }
  }
  // Only references are served: a query that asks for none of them asks for nothing we have.
  if (!identity_class || !return_ref) return std::unexpected(kErrSecParam);

  auto records = state_->backend->identities();
  if (!records) {
    // A back end that cannot answer must not read as an empty keychain.
    const Status s = records.error();
    return std::unexpected(s == kErrSecSuccess || s == kErrSecItemNotFound
                               ? kErrSecInternalComponent
                               : s);
  }
  if (records->empty()) return std::unexpected(kErrSecItemNotFound);

  std::vector<ItemRef> items;
  items.reserve(records->size());
  for (auto& r : *records) {
    auto object = std::make_shared<detail::IdentityObject>();
    object->state = state_;
    // An unreadable certificate or key does not fail the search. Its status stays in the identity
    // and comes out when that part is asked for.
    if (r.certificate) {
      object->certificate = std::make_shared<const Bytes>(std::move(*r.certificate));
    } else {
      object->certificate = std::unexpected(r.certificate.error());
    }
    object->key = std::move(r.key);
    items.emplace_back(Identity(std::move(object)));
    // With a limit of one the result is a bare ItemRef, not a vector of one, and later records are
    // not wrapped.
    if (!all) return MatchResult(std::move(items.front()));
  }
  return MatchResult(std::move(items));
}

// Built on the first call; C++ runs the initialisation of a local static once even when threads
// race to it.
const Keychain& system_keychain() {
  // Never destroyed: a thread of the blocking pool may still sign while the program exits.
  static const ovek::Immortal<Keychain> keychain(detail::make_token_host_backend());
  return keychain.get();
}

}  // namespace ovek_keychain
