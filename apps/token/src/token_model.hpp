#pragma once
// The token's value types and its fixed vocabulary and rules: identifiers, labels, PIN
// constraints, algorithms, error mapping, the registries of the current back end and of
// PIN owners.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dnie_error.hpp"
#include "tk/certificate.hpp"
#include "tk/error.hpp"
#include "tk/object.hpp"

namespace tarnveil_token {

class DnieBackend;

// Enumeration order: authentication, then signing.
enum class DnieKey : std::int32_t { authentication = 0, signing = 1 };
inline constexpr DnieKey kAllKeys[] = {DnieKey::authentication, DnieKey::signing};

enum class DnieDigest : std::uint32_t { sha256 = 0, sha384 = 1, sha512 = 2 };

struct CardState {
  struct ready {
    std::int32_t version;
    std::string reader;
    friend bool operator==(const ready&, const ready&) = default;
  };
  struct noReader { friend bool operator==(const noReader&, const noReader&) = default; };
  struct noCard { friend bool operator==(const noCard&, const noCard&) = default; };
  struct unsupportedCard { friend bool operator==(const unsupportedCard&, const unsupportedCard&) = default; };
  std::variant<ready, noReader, noCard, unsupportedCard> value;
  friend bool operator==(const CardState&, const CardState&) = default;
};

struct SignRoute {
  struct hash {
    DnieDigest digest;
    friend bool operator==(const hash&, const hash&) = default;
  };
  struct digestInfo { friend bool operator==(const digestInfo&, const digestInfo&) = default; };
  std::variant<hash, digestInfo> value;
  friend bool operator==(const SignRoute&, const SignRoute&) = default;
};

struct TokenCertificate {
  DnieKey key;
  std::vector<std::uint8_t> der;
  std::shared_ptr<const tk::Certificate> certificate;
};

namespace TokenObjects {
std::string_view certificateID(DnieKey key);
std::string_view keyID(DnieKey key);
std::string_view label(DnieKey key);
std::string_view pinConstraint(DnieKey key);
std::optional<DnieKey> keyForKeyObjectID(const tk::ObjectID& object);
std::optional<DnieKey> keyForConstraint(const tk::Constraint& object);
// "dnie-" and the first 16 lower-case hex digits of SHA-256 of the first certificate's der.
std::string instanceID(const std::vector<TokenCertificate>& certificates);
}  // namespace TokenObjects

namespace TokenAlgorithms {
// The four accepted algorithms, in this order.
const std::vector<std::string_view>& signatureAlgorithms();
std::optional<SignRoute> route(std::string_view algorithm);
}  // namespace TokenAlgorithms

namespace TokenErrors {
std::int32_t code(const DnieError& error);
tk::Error tokenError(const ExtensionError& error);
}  // namespace TokenErrors

namespace TokenRules {
bool slotHoldsDnie(const CardState& state, std::string_view slotName);
std::expected<void, DnieError> ensurePINAvailable(const DnieBackend& backend);
}  // namespace TokenRules

namespace TokenContents {
std::vector<TokenCertificate> certificates(const DnieBackend& backend);
}  // namespace TokenContents

namespace TokenSigner {
std::expected<std::vector<std::uint8_t>, DnieError> sign(const DnieBackend& backend, DnieKey key,
                                                         const SignRoute& route,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint64_t pinOwner);
}  // namespace TokenSigner

// The most recently created token's back end, held weakly.
namespace BackendRegistry {
std::shared_ptr<DnieBackend> current();
void setCurrent(const std::shared_ptr<DnieBackend>& backend);
}  // namespace BackendRegistry

// Owner numbers for remembered PINs: never 0.
namespace PINOwners {
std::uint64_t next();
void setLastForTesting(std::uint64_t last);
}  // namespace PINOwners

}  // namespace tarnveil_token
