#pragma once
// Drivers, tokens and token sessions. An extension derives from these and usually makes
// each object its own delegate; the host holds them by shared_ptr and calls the public
// operations below from any thread.
//
//   driver->create_token(card, aid)   -> the delegate's create_token_for_smart_card
//   token->create_session()           -> the delegate's create_session
//   session->supports / sign / begin_auth -> the session delegate's operations
// Releasing the last reference to a session is its release (the extension's clean-up runs).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tk/algorithm.hpp"
#include "tk/auth_operation.hpp"
#include "tk/error.hpp"
#include "tk/export.hpp"
#include "tk/keychain.hpp"
#include "tk/object.hpp"
#include "tk/smart_card.hpp"

namespace tk {

class SmartCardToken;
class SmartCardTokenDriver;
class Token;
class TokenSession;

using Bytes = std::vector<std::uint8_t>;

// ---- driver ----

class TK_API TokenDriver : public Object {
 public:
  ~TokenDriver() override;
  std::string_view class_name() const override;
};

class TK_API SmartCardTokenDriverDelegate {
 public:
  virtual ~SmartCardTokenDriverDelegate();
  virtual std::expected<std::shared_ptr<SmartCardToken>, Error> create_token_for_smart_card(
      SmartCardTokenDriver& driver, std::shared_ptr<SmartCard> smart_card,
      const std::optional<Bytes>& aid) = 0;
};

class TK_API SmartCardTokenDriver : public TokenDriver {
 public:
  ~SmartCardTokenDriver() override;
  std::string_view class_name() const override;

  // A token for the card in this slot, or the error the delegate gave (TokenNotFound when
  // the card is not this driver's). NotImplemented without a delegate.
  std::expected<std::shared_ptr<SmartCardToken>, Error> create_token(std::shared_ptr<SmartCard> smart_card,
                                                                     const std::optional<Bytes>& aid = std::nullopt);

  // Not owned: a driver is usually its own delegate.
  void set_delegate(SmartCardTokenDriverDelegate* delegate) { delegate_ = delegate; }

 private:
  SmartCardTokenDriverDelegate* delegate_ = nullptr;
};

// ---- token ----

class TK_API TokenDelegate {
 public:
  virtual ~TokenDelegate();
  virtual std::expected<std::shared_ptr<TokenSession>, Error> create_session(Token& token) = 0;
};

class TK_API Token : public Object {
 public:
  Token(std::shared_ptr<TokenDriver> driver, std::string instance_id);
  ~Token() override;
  std::string_view class_name() const override;

  const std::shared_ptr<TokenDriver>& token_driver() const { return driver_; }
  // Stable for the same card: the host's token identifier is the extension's token class
  // identifier, ":" and this.
  const std::string& instance_id() const { return instance_id_; }
  // The items the token publishes.
  TokenKeychainContents* keychain_contents() { return &contents_; }
  const TokenKeychainContents* keychain_contents() const { return &contents_; }

  // A new session; NotImplemented without a delegate.
  std::expected<std::shared_ptr<TokenSession>, Error> create_session();

  void set_delegate(TokenDelegate* delegate) { delegate_ = delegate; }

 private:
  std::shared_ptr<TokenDriver> driver_;
  std::string instance_id_;
  TokenKeychainContents contents_;
  TokenDelegate* delegate_ = nullptr;
};

class TK_API SmartCardToken : public Token {
 public:
  SmartCardToken(std::shared_ptr<SmartCard> smart_card, std::optional<Bytes> aid, std::string instance_id,
                 std::shared_ptr<SmartCardTokenDriver> driver);
  ~SmartCardToken() override;
  std::string_view class_name() const override;

  const std::shared_ptr<SmartCard>& smart_card() const { return smart_card_; }
  const std::optional<Bytes>& aid() const { return aid_; }

 private:
  std::shared_ptr<SmartCard> smart_card_;
  std::optional<Bytes> aid_;
};

// ---- session ----

// How many tries a PIN has left, as the token reads them without spending one.
struct PINAttempts {
  int remaining = 0;  // 0: the PIN is blocked
  int maximum = 0;    // what a PIN that was just verified has
  friend bool operator==(const PINAttempts&, const PINAttempts&) = default;
};

class TK_API TokenSessionDelegate {
 public:
  virtual ~TokenSessionDelegate();
  // Defaults: false; NotImplemented; NotImplemented.
  virtual bool supports_operation(TokenSession& session, TokenOperation operation, const ObjectID& key_object_id,
                                  const KeyAlgorithm& algorithm);
  virtual std::expected<Bytes, Error> sign_data(TokenSession& session, std::span<const std::uint8_t> data,
                                                const ObjectID& key_object_id, const KeyAlgorithm& algorithm);
  virtual std::expected<std::shared_ptr<TokenAuthOperation>, Error> begin_auth(TokenSession& session,
                                                                               TokenOperation operation,
                                                                               const Constraint& constraint);
  // The tries left of the PIN behind a constraint; a token that cannot tell answers
  // NotImplemented (the default).
  virtual std::expected<PINAttempts, Error> pin_attempts(TokenSession& session, const Constraint& constraint);
};

class TK_API TokenSession : public Object {
 public:
  explicit TokenSession(std::shared_ptr<Token> token);
  ~TokenSession() override;
  std::string_view class_name() const override;

  const std::shared_ptr<Token>& token() const { return token_; }

  bool supports(TokenOperation operation, const ObjectID& key_object_id, const KeyAlgorithm& algorithm);
  std::expected<Bytes, Error> sign(std::span<const std::uint8_t> data, const ObjectID& key_object_id,
                                   const KeyAlgorithm& algorithm);
  std::expected<std::shared_ptr<TokenAuthOperation>, Error> begin_auth(TokenOperation operation,
                                                                       const Constraint& constraint);
  std::expected<PINAttempts, Error> pin_attempts(const Constraint& constraint);

  void set_delegate(TokenSessionDelegate* delegate) { delegate_ = delegate; }

 private:
  std::shared_ptr<Token> token_;
  TokenSessionDelegate* delegate_ = nullptr;
};

class TK_API SmartCardTokenSession : public TokenSession {
 public:
  explicit SmartCardTokenSession(std::shared_ptr<SmartCardToken> token);
  ~SmartCardTokenSession() override;
  std::string_view class_name() const override;
  std::shared_ptr<SmartCard> smart_card() const;
};

}  // namespace tk
