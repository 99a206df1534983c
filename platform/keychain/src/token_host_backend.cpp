// The system keychain's back end: the token host, through its client library.
//
// Who owns a PIN. The host keeps one token session per connection, and a PIN verified for the
// authentication key is remembered for that connection only. A program expects the keychain
// to behave as its own: what it unlocked stays unlocked for as long as it runs, and nobody
// else's unlocking counts for it. So each Keychain holds one connection for its signatures
// (the system keychain, one per process, makes the program the PIN owner) instead of one per
// call, which would ask the authentication PIN at every signature. The signing key asks at
// every signature either way.
//
// Searches go over a second connection of their own, so that the card panel's polling never
// waits behind a signature whose PIN dialog is open. Both are made on first use (the client
// starts the host when nothing answers) and made again after the host went away; a session
// that the host lost with it is lost either way.

#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "state.hpp"
#include "tokend/client.hpp"

namespace ovek_keychain::detail {

namespace {

constexpr std::int32_t kCommunication = static_cast<std::int32_t>(tokend::ErrorCode::CommunicationError);

// The key's name for sign(): the token ID and the key's object identifier, both recoverable
// whatever they hold. "<length of the token ID>:<token ID>" then "s" and the text or "n" and
// the number.
std::string key_reference(const std::string& token_id, const tokend::ObjectId& key_id) {
  std::string out = std::to_string(token_id.size()) + ":" + token_id;
  if (const auto* text = std::get_if<std::string>(&key_id)) return out + "s" + *text;
  return out + "n" + std::to_string(std::get<std::int64_t>(key_id));
}

struct KeyName {
  std::string token_id;
  tokend::ObjectId key_id;
};

std::optional<KeyName> parse_reference(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(reference.data(), reference.data() + colon, length);
  if (ec != std::errc() || end != reference.data() + colon) return std::nullopt;
  const std::string_view rest = reference.substr(colon + 1);
  if (rest.size() <= length) return std::nullopt;
  KeyName name{std::string(rest.substr(0, length)), std::int64_t{0}};
  const char kind = rest[length];
  const std::string_view id = rest.substr(length + 1);
  if (kind == 's') {
    name.key_id = std::string(id);
  } else if (kind == 'n') {
    std::int64_t n = 0;
    const auto [e, c] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (c != std::errc() || e != id.data() + id.size()) return std::nullopt;
    name.key_id = n;
  } else {
    return std::nullopt;
  }
  return name;
}

Error service_not_available() {
  return Error(kOSStatusErrorDomain, kErrSecServiceNotAvailable,
               *copy_error_message_string(kErrSecServiceNotAvailable));
}

// One connection to the host, made when first needed and again after it broke. Callers hold
// the mutex for the whole request: the host answers a connection's requests in order.
class Connection {
 public:
  explicit Connection(tokend::ConnectOptions options) : options_(std::move(options)) {}

  std::mutex mutex;

  // The connection, and whether it was already open (it may have gone stale since).
  std::expected<std::pair<tokend::Client*, bool>, tokend::Error> get() {
    if (client_) return std::pair{&*client_, true};
    auto c = tokend::Client::connect(options_);
    if (!c) return std::unexpected(c.error());
    client_.emplace(std::move(*c));
    return std::pair{&*client_, false};
  }
  void drop() { client_.reset(); }

  // Whether the open connection still reaches the host. Asks only what the host answers from
  // memory: nothing reaches the card or the dialog.
  bool alive() { return client_ && client_->tokens().has_value(); }

 private:
  tokend::ConnectOptions options_;
  std::optional<tokend::Client> client_;
};

class TokenHostBackend final : public Backend {
 public:
  explicit TokenHostBackend(tokend::ConnectOptions options) : search_(options), signing_(options) {}

  std::expected<std::vector<IdentityRecord>, Status> identities() override {
    std::lock_guard lock(search_.mutex);
    std::expected<std::vector<tokend::Identity>, tokend::Error> found;
    // A connection left from before may have lost its host (restarted since): once more on a
    // fresh one. A search asks nothing of the user, so asking twice is harmless.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto c = search_.get();
      if (!c) return std::unexpected(kErrSecServiceNotAvailable);
      found = c->first->identities();
      if (found || found.error().code != kCommunication) break;
      search_.drop();
      if (!c->second) break;
    }
    if (!found) {
      // The host that cannot be reached, or one whose answer makes no sense.
      return std::unexpected(found.error().code == kCommunication ? kErrSecServiceNotAvailable
                                                                  : kErrSecInternalComponent);
    }
    std::vector<IdentityRecord> out;
    out.reserve(found->size());
    for (tokend::Identity& identity : *found) {
      Dictionary attributes = {{kSecAttrTokenID, identity.token_id}};
      if (identity.label) attributes[kSecAttrLabel] = *identity.label;
      KeyRecord key{key_reference(identity.token_id, identity.key_id), std::move(attributes)};
      out.push_back({std::move(identity.certificate), std::move(key)});
    }
    return out;
  }

  std::expected<Bytes, Error> sign(const KeyRecord& key, std::string_view algorithm,
                                   ByteView data) override {
    const auto name = parse_reference(key.reference);
    if (!name) return std::unexpected(Error(kTKErrorDomain, kTKErrorCodeObjectNotFound));

    // One signature at a time on the owner's connection; the card signs one at a time anyway.
    std::lock_guard lock(signing_.mutex);
    // A signature is never sent twice (the dialog would show again): a connection from
    // before is checked first and replaced when its host went away.
    if (auto c = signing_.get(); c && c->second && !signing_.alive()) signing_.drop();
    auto c = signing_.get();
    if (!c) return std::unexpected(service_not_available());
    auto signature = c->first->sign(name->token_id, name->key_id, algorithm, data);
    if (signature) return std::move(*signature);
    const tokend::Error& e = signature.error();
    // -2 is both the host's "card communication" and the client's "the host went away": the
    // connection tells which.
    if (e.code == kCommunication && !signing_.alive()) {
      signing_.drop();
      return std::unexpected(service_not_available());
    }
    return std::unexpected(Error(kTKErrorDomain, e.code));
  }

 private:
  Connection search_;
  Connection signing_;
};

}  // namespace

std::shared_ptr<Backend> make_token_host_backend() {
  return std::make_shared<TokenHostBackend>(tokend::ConnectOptions{});
}

std::shared_ptr<Backend> make_token_host_backend(const tokend::ConnectOptions& options) {
  return std::make_shared<TokenHostBackend>(options);
}

}  // namespace ovek_keychain::detail

namespace ovek_keychain {

std::shared_ptr<Backend> token_host_backend() { return detail::make_token_host_backend(); }

}  // namespace ovek_keychain
