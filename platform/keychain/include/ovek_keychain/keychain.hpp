#pragma once
// The keychain: identity searches, certificate bytes, key attributes and signatures with a
// key, with the status codes and error objects callers classify. Items come from a back end
// (backend.hpp); on this platform that is the token host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovek_keychain {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- status codes ---------------------------------------------------------------------------

using Status = std::int32_t;

inline constexpr Status kErrSecSuccess = 0;
inline constexpr Status kErrSecUnimplemented = -4;
inline constexpr Status kErrSecParam = -50;
inline constexpr Status kErrSecUserCanceled = -128;
inline constexpr Status kErrSecInternalComponent = -2070;
inline constexpr Status kErrSecNotAvailable = -25291;
inline constexpr Status kErrSecItemNotFound = -25300;
inline constexpr Status kErrSecInteractionNotAllowed = -25308;
inline constexpr Status kErrSecServiceNotAvailable = -67585;

// The keychain's text for a status, or none for a status it has no text for.
std::optional<std::string> copy_error_message_string(Status status);

// ---- errors of operations on a key ----------------------------------------------------------

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kTKErrorDomain = "CryptoTokenKit";
inline constexpr const char* kLAErrorDomain = "com.apple.LocalAuthentication";

// Codes of the token framework's domain.
inline constexpr std::int64_t kTKErrorCodeNotImplemented = -1;
inline constexpr std::int64_t kTKErrorCodeCommunicationError = -2;
inline constexpr std::int64_t kTKErrorCodeCorruptedData = -3;
inline constexpr std::int64_t kTKErrorCodeCanceledByUser = -4;
inline constexpr std::int64_t kTKErrorCodeAuthenticationFailed = -5;
inline constexpr std::int64_t kTKErrorCodeObjectNotFound = -6;
inline constexpr std::int64_t kTKErrorCodeTokenNotFound = -7;
inline constexpr std::int64_t kTKErrorCodeBadParameter = -8;
inline constexpr std::int64_t kTKErrorCodeAuthenticationNeeded = -9;

// An error with a domain, a code and a description, as a key operation reports it.
class Error {
 public:
  // An empty description is replaced by the standard one for the domain and code.
  Error(std::string domain, std::int64_t code, std::string description = {});
  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// ---- attribute dictionaries -----------------------------------------------------------------

using Value = std::variant<bool, std::int64_t, std::string, Bytes>;
using Dictionary = std::map<std::string, Value>;

inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassIdentity = "idnt";
inline constexpr const char* kSecReturnRef = "r_Ref";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecMatchLimitAll = "m_LimitAll";
inline constexpr const char* kSecAttrTokenID = "tkid";
inline constexpr const char* kSecAttrLabel = "labl";

// Signature algorithms. The digest forms take a digest of the named hash and build the
// DigestInfo; the raw form takes a complete DigestInfo.
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw =
    "algid:sign:RSA:digest-PKCS1v15";
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 =
    "algid:sign:RSA:digest-PKCS1v15:SHA256";
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 =
    "algid:sign:RSA:digest-PKCS1v15:SHA384";
inline constexpr const char* kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 =
    "algid:sign:RSA:digest-PKCS1v15:SHA512";

// ---- item references ------------------------------------------------------------------------
// References are cheap to copy (each copy retains the item); an item is released when its last
// reference goes.

class Backend;
namespace detail {
struct State;
struct IdentityObject;
struct KeyObject;
}  // namespace detail

class Certificate {
 public:
  // The certificate's DER.
  const Bytes& copy_data() const;

 private:
  friend class Identity;
  explicit Certificate(std::shared_ptr<const Bytes> der) : der_(std::move(der)) {}
  std::shared_ptr<const Bytes> der_;
};

class Key {
 public:
  // The key's attributes (kSecAttrTokenID for a key that lives in a token), or none when the
  // keychain has none for it.
  std::optional<Dictionary> copy_attributes() const;
  // A signature with `algorithm` over `data`; blocks for as long as the token needs (a PIN
  // dialog included).
  std::expected<Bytes, Error> create_signature(std::string_view algorithm, ByteView data) const;

 private:
  friend class Identity;
  explicit Key(std::shared_ptr<const detail::KeyObject> key) : key_(std::move(key)) {}
  std::shared_ptr<const detail::KeyObject> key_;
};

class Identity {
 public:
  std::expected<Certificate, Status> copy_certificate() const;
  // A new reference to the identity's private key.
  std::expected<Key, Status> copy_private_key() const;

 private:
  friend class Keychain;
  explicit Identity(std::shared_ptr<const detail::IdentityObject> identity)
      : identity_(std::move(identity)) {}
  std::shared_ptr<const detail::IdentityObject> identity_;
};

using ItemRef = std::variant<Identity, Certificate, Key>;

// A search's result: all matches (kSecMatchLimitAll) or the first one (kSecMatchLimitOne).
using MatchResult = std::variant<std::vector<ItemRef>, ItemRef>;

// ---- the keychain ---------------------------------------------------------------------------

class Keychain {
 public:
  explicit Keychain(std::shared_ptr<Backend> backend);

  // Items matching `query`. Served: kSecClass = kSecClassIdentity, kSecReturnRef = true,
  // kSecMatchLimit (one, the default, or all); any other attribute is kErrSecParam, another
  // class kErrSecUnimplemented. Nothing matches: kErrSecItemNotFound. A back end that cannot
  // answer gives its status (never kErrSecItemNotFound).
  std::expected<MatchResult, Status> copy_matching(const Dictionary& query) const;

  // Key references handed out by this keychain that are still held.
  std::size_t live_key_references() const;

 private:
  std::shared_ptr<detail::State> state_;
};

// The keychain of this user: the tokens the token host serves.
const Keychain& system_keychain();

}  // namespace ovek_keychain
