/*
 * Driver, token and session each derive from a framework class and from its delegate interface,
 * and register themselves as their own delegate on construction. The driver creates the token, the
 * token creates sessions, and a session creates PIN operations. Token and sessions share one
 * DnieBackend through shared_ptr, while the PIN operation holds only an owner number, because it
 * must survive archiving.
 */
#pragma once
// The token driver, the token, its sessions and the PIN operation: the framework's classes
// as this extension fills them in.

#include <cstdint>
#include <memory>
#include <optional>

#include "dnie_backend.hpp"
#include "token_model.hpp"
#include "tk/tokenkit.hpp"

namespace tarnveil_token {

// Written and read under this one key. If it changed, operations archived earlier would decode
// with owner 0 and their PIN would not be remembered.
inline constexpr const char* kPINOwnerKey = "tarnveil.pinOwner";
inline constexpr const char* kDriverClassName = "TarnveilTokenDriver";
// Serves both as class_name() and as the lookup name in extensionClass(); the two must agree for
// an archived operation to be found again.
inline constexpr const char* kPINOperationClassName = "DniePINAuthOperation";

class TokenDriver final : public tk::SmartCardTokenDriver, public tk::SmartCardTokenDriverDelegate {
 public:
  TokenDriver();
  std::string_view class_name() const override;
  std::expected<std::shared_ptr<tk::SmartCardToken>, tk::Error> create_token_for_smart_card(
      tk::SmartCardTokenDriver& driver, std::shared_ptr<tk::SmartCard> smart_card,
      const std::optional<tk::Bytes>& aid) override;
};

// Built only after the driver has found the card and at least one certificate; the constructor
// itself does not check for either.
class DnieToken final : public tk::SmartCardToken, public tk::TokenDelegate {
 public:
  DnieToken(std::shared_ptr<tk::SmartCard> smart_card, std::optional<tk::Bytes> aid,
            std::shared_ptr<tk::SmartCardTokenDriver> driver, std::shared_ptr<DnieBackend> backend,
            const std::vector<TokenCertificate>& certificates);
  std::string_view class_name() const override;
  std::expected<std::shared_ptr<tk::TokenSession>, tk::Error> create_session(tk::Token& token) override;

  const std::shared_ptr<DnieBackend>& backend() const { return backend_; }

 private:
  // Shared with each session, so the card handle stays open until the last of them lets go.
  std::shared_ptr<DnieBackend> backend_;
};

class DnieTokenSession final : public tk::SmartCardTokenSession, public tk::TokenSessionDelegate {
 public:
  // The token must not be null, as its backend is read during construction.
  explicit DnieTokenSession(std::shared_ptr<DnieToken> token);
  ~DnieTokenSession() override;
  std::string_view class_name() const override;

  bool supports_operation(tk::TokenSession& session, tk::TokenOperation operation, const tk::ObjectID& key_object_id,
                          const tk::KeyAlgorithm& algorithm) override;
  std::expected<tk::Bytes, tk::Error> sign_data(tk::TokenSession& session, std::span<const std::uint8_t> data,
                                                const tk::ObjectID& key_object_id,
                                                const tk::KeyAlgorithm& algorithm) override;
  std::expected<std::shared_ptr<tk::TokenAuthOperation>, tk::Error> begin_auth(tk::TokenSession& session,
                                                                               tk::TokenOperation operation,
                                                                               const tk::Constraint& constraint) override;
  // The card's one PIN serves both constraints; reading its tries spends none.
  std::expected<tk::PINAttempts, tk::Error> pin_attempts(tk::TokenSession& session,
                                                         const tk::Constraint& constraint) override;

  std::uint64_t pinOwner() const { return pinOwner_; }

 private:
  // The session's own reference, which the destructor needs for forgetPIN().
  std::shared_ptr<DnieBackend> backend_;
  // Drawn once from PINOwners::next() and const, so verifying, signing and forgetting all refer to
  // the same number.
  const std::uint64_t pinOwner_;
};

class DniePINAuthOperation final : public tk::TokenSmartCardPINAuthOperation {
 public:
  // Pass 0 to verify the PIN without having it remembered.
  explicit DniePINAuthOperation(std::uint64_t pinOwner);
  // The archiving initialiser: null when the framework's part refuses the archive.
  static std::shared_ptr<tk::Object> createWithCoder(const tk::KeyedUnarchiver& coder);

  std::string_view class_name() const override;
  void encode_with_coder(tk::KeyedArchiver& coder) const override;
  std::expected<void, tk::Error> finish() override;

  std::uint64_t pinOwner() const { return pinOwner_; }

 private:
  // A private tag that tells the decoding constructor apart from the public one, which takes the
  // same number.
  struct FromCoder {};
  // Sets no PIN format, unlike the public constructor; createWithCoder() runs init_with_coder() on
  // the object before handing it out.
  explicit DniePINAuthOperation(FromCoder, std::uint64_t pinOwner) : pinOwner_(pinOwner) {}
  std::uint64_t pinOwner_ = 0;
};

// The extension's classes by name (what the exported entry point answers).
const tk::ClassInfo* extensionClass(const char* name);

}  // namespace tarnveil_token
