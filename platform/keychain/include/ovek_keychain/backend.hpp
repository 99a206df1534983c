#pragma once
// What the keychain needs from whatever holds the items: on this platform the token host
// (token_host_backend.cpp), in tests a fake (fake_backend.hpp). Implementations are called from
// any thread, possibly at the same time.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ovek_keychain/keychain.hpp"

namespace ovek_keychain {

// A private key as the back end names it.
struct KeyRecord {
  // The back end's own name for the key, handed back to sign(); the keychain does not read it.
  std::string reference;
  // What Key::copy_attributes returns: kSecAttrTokenID ("tkid", the token's identifier: token
  // class identifier, a colon, instance identifier) for a key in a token, kSecAttrLabel, ...
  // none: the back end has no attributes for the key.
  std::optional<Dictionary> attributes;
};

// A certificate with its private key. Either part may be unreadable: the status is what
// Identity::copy_certificate / copy_private_key then report.
struct IdentityRecord {
  std::expected<Bytes, Status> certificate;  // DER
  std::expected<KeyRecord, Status> key;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Every identity, in keychain order (tokens in the order they appeared, items in the
  // token's order). An empty list means there is none. A back end that cannot answer (the
  // token host cannot be reached or started, a broken reply) returns a non-zero status, such
  // as kErrSecServiceNotAvailable; the keychain never turns that into "no identities".
  virtual std::expected<std::vector<IdentityRecord>, Status> identities() = 0;

  // A signature with the key over `data` with one of the kSecKeyAlgorithm... algorithms (the
  // keychain has checked the digest length). Blocks while the token asks for its PIN. A
  // token's failure keeps its domain and code: a cancelled PIN dialog is kTKErrorDomain with
  // kTKErrorCodeCanceledByUser; a back end that cannot reach the token host reports
  // kOSStatusErrorDomain with kErrSecServiceNotAvailable.
  virtual std::expected<Bytes, Error> sign(const KeyRecord& key, std::string_view algorithm,
                                           ByteView data) = 0;
};

// A back end over the token host (the one of this user's runtime folder, started when nothing
// answers). Each one holds its own connections, so a Keychain over it is its own PIN owner:
// what system_keychain() uses, one per process.
std::shared_ptr<Backend> token_host_backend();

}  // namespace ovek_keychain
