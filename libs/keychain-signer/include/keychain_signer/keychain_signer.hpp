#pragma once
// The PDF engine's signer over the keychain: the identities that the token extension
// publishes, found by a search of the keychain and used to sign through it (the token host
// then shows the PIN dialog and the card signs).

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovek_keychain/keychain.hpp"
#include "pades/signer.hpp"

namespace keychain_signer {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Error final : public pades::DynError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Keychain };

  static Error Cancelled() { return Error(Kind::Cancelled, 0, {}); }
  static Error Keychain(std::int64_t code, std::string message) {
    return Error(Kind::Keychain, code, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // Code and message of Keychain.
  std::int64_t code() const noexcept { return code_; }
  const std::string& keychain_message() const noexcept { return message_; }

  std::string message() const override;
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Error(Kind k, std::int64_t code, std::string message)
      : kind_(k), code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::int64_t code_;
  std::string message_;
};

std::string debug_text(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

// One identity of the keychain. The key reference is released with the identity.
struct SigningIdentity {
  Bytes certificate;                    // DER
  std::optional<std::string> token_id;  // the key's "tkid"; none for a key outside a token
  ovek_keychain::Key key;
};

// A certificate of the own token (the key reference is not kept).
struct TokenCertificate {
  std::string token_id;
  Bytes certificate;  // DER
};

// Every identity of the keychain, in keychain order. None at all is an empty list.
std::expected<std::vector<SigningIdentity>, Error> search_identities();
std::expected<std::vector<SigningIdentity>, Error> search_identities(
    const ovek_keychain::Keychain& keychain);

// The token ID when it names the own token extension's token, else none.
std::optional<std::string> tarnveil_token_id(std::optional<std::string> token_id);

// Whether an identity can sign documents: the own token's (when required) and a signing
// certificate.
bool accepts(std::optional<std::string_view> token_id, ByteView certificate,
             bool own_token_required);

// The own token's signing identities, in keychain order.
std::expected<std::vector<SigningIdentity>, Error> signing_identities();
std::expected<std::vector<SigningIdentity>, Error> signing_identities(
    const ovek_keychain::Keychain& keychain);

// Every certificate of the own token (signing and authentication), in keychain order.
std::expected<std::vector<TokenCertificate>, Error> token_certificates();
std::expected<std::vector<TokenCertificate>, Error> token_certificates(
    const ovek_keychain::Keychain& keychain);

class KeychainSigner final : public pades::Signer {
 public:
  KeychainSigner(Bytes certificate, std::optional<std::string> token_id, ovek_keychain::Key key);
  explicit KeychainSigner(SigningIdentity identity);

  const std::optional<std::string>& token_id() const noexcept { return token_id_; }
  const ovek_keychain::Key& key() const noexcept { return key_; }

  // A copy of the certificate; never fails.
  std::expected<Bytes, pades::BoxedError> certificate() override;
  // The issuing CA's certificate when the card library knows it, else nothing; never fails.
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override;
  // RSA PKCS#1 v1.5 over the DigestInfo of a SHA-256 digest; a keychain_signer::Error when it
  // fails. Blocks until the PIN dialog is answered.
  std::expected<Bytes, pades::BoxedError> sign_sha256(pades::ByteView digest) override;

 private:
  Bytes certificate_;
  std::optional<std::string> token_id_;
  ovek_keychain::Key key_;
};

}  // namespace keychain_signer
