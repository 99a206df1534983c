/*
 * Routes token work from driver to token to session, each handing the actual work to its delegate.
 * A driver's delegate makes tokens, a token's delegate makes sessions, and a session's delegate
 * answers queries, signs and starts authentication. Without a delegate these calls return
 * NotImplemented, or false for the support query, so callers get an ordinary answer and not a null
 * dereference. The session delegate's base methods give the same answers, so a delegate overrides
 * just what it supports.
 */
#include "tk/token.hpp"

namespace tk {

TokenDriver::~TokenDriver() = default;
// The view refers to a string literal, so it stays valid after the object is gone.
std::string_view TokenDriver::class_name() const { return "TKTokenDriver"; }

SmartCardTokenDriverDelegate::~SmartCardTokenDriverDelegate() = default;

SmartCardTokenDriver::~SmartCardTokenDriver() = default;
std::string_view SmartCardTokenDriver::class_name() const { return "TKSmartCardTokenDriver"; }

std::expected<std::shared_ptr<SmartCardToken>, Error> SmartCardTokenDriver::create_token(
    std::shared_ptr<SmartCard> smart_card, const std::optional<Bytes>& aid) {
  // The delegate is checked before the card: with neither present the caller gets NotImplemented,
  // not BadParameter.
  if (delegate_ == nullptr) return std::unexpected(Error(ErrorCode::NotImplemented));
  if (!smart_card) return std::unexpected(Error(ErrorCode::BadParameter));
  // The delegate receives this driver by reference and takes over the caller's share of the card.
  // Its result, token or error, is returned unchanged.
  return delegate_->create_token_for_smart_card(*this, std::move(smart_card), aid);
}

TokenDelegate::~TokenDelegate() = default;

Token::Token(std::shared_ptr<TokenDriver> driver, std::string instance_id)
    : driver_(std::move(driver)), instance_id_(std::move(instance_id)) {}
Token::~Token() = default;
std::string_view Token::class_name() const { return "TKToken"; }

std::expected<std::shared_ptr<TokenSession>, Error> Token::create_session() {
  if (delegate_ == nullptr) return std::unexpected(Error(ErrorCode::NotImplemented));
  return delegate_->create_session(*this);
}

// The driver pointer converts to the base driver type on its way into Token, while the card and
// the optional aid are kept at this level.
SmartCardToken::SmartCardToken(std::shared_ptr<SmartCard> smart_card, std::optional<Bytes> aid,
                               std::string instance_id, std::shared_ptr<SmartCardTokenDriver> driver)
    : Token(std::move(driver), std::move(instance_id)), smart_card_(std::move(smart_card)), aid_(std::move(aid)) {}
SmartCardToken::~SmartCardToken() = default;
std::string_view SmartCardToken::class_name() const { return "TKSmartCardToken"; }

TokenSessionDelegate::~TokenSessionDelegate() = default;

// Refusing by default means a delegate must claim an operation explicitly before a session reports
// it as supported.
bool TokenSessionDelegate::supports_operation(TokenSession&, TokenOperation, const ObjectID&, const KeyAlgorithm&) {
  return false;
}

// This matches what a session returns with no delegate at all, so a caller cannot tell the two
// cases apart by the error.
std::expected<Bytes, Error> TokenSessionDelegate::sign_data(TokenSession&, std::span<const std::uint8_t>,
                                                            const ObjectID&, const KeyAlgorithm&) {
  return std::unexpected(Error(ErrorCode::NotImplemented));
}

std::expected<std::shared_ptr<TokenAuthOperation>, Error> TokenSessionDelegate::begin_auth(TokenSession&,
                                                                                           TokenOperation,
                                                                                           const Constraint&) {
  return std::unexpected(Error(ErrorCode::NotImplemented));
}

std::expected<PINAttempts, Error> TokenSessionDelegate::pin_attempts(TokenSession&, const Constraint&) {
  return std::unexpected(Error(ErrorCode::NotImplemented));
}

TokenSession::TokenSession(std::shared_ptr<Token> token) : token_(std::move(token)) {}
TokenSession::~TokenSession() = default;
std::string_view TokenSession::class_name() const { return "TKTokenSession"; }

bool TokenSession::supports(TokenOperation operation, const ObjectID& key_object_id, const KeyAlgorithm& algorithm) {
  // The null test must come first, since && then skips the call through the pointer.
  return delegate_ != nullptr && delegate_->supports_operation(*this, operation, key_object_id, algorithm);
}

// Does not consult supports() first; the delegate has to refuse a key or algorithm it cannot use.
// The span only refers to the caller's bytes, so a delegate that needs them after the call must
// copy them.
std::expected<Bytes, Error> TokenSession::sign(std::span<const std::uint8_t> data, const ObjectID& key_object_id,
                                               const KeyAlgorithm& algorithm) {
  if (delegate_ == nullptr) return std::unexpected(Error(ErrorCode::NotImplemented));
  return delegate_->sign_data(*this, data, key_object_id, algorithm);
}

std::expected<std::shared_ptr<TokenAuthOperation>, Error> TokenSession::begin_auth(TokenOperation operation,
                                                                                   const Constraint& constraint) {
  if (delegate_ == nullptr) return std::unexpected(Error(ErrorCode::NotImplemented));
  return delegate_->begin_auth(*this, operation, constraint);
}

std::expected<PINAttempts, Error> TokenSession::pin_attempts(const Constraint& constraint) {
  if (delegate_ == nullptr) return std::unexpected(Error(ErrorCode::NotImplemented));
  return delegate_->pin_attempts(*this, constraint);
}

SmartCardTokenSession::SmartCardTokenSession(std::shared_ptr<SmartCardToken> token) : TokenSession(std::move(token)) {}
SmartCardTokenSession::~SmartCardTokenSession() = default;
std::string_view SmartCardTokenSession::class_name() const { return "TKSmartCardTokenSession"; }

// The base class holds the token as a plain Token, so the card type is recovered with a checked
// cast. The result is null when the session has no token or its token is not a SmartCardToken, so
// callers must test it.
std::shared_ptr<SmartCard> SmartCardTokenSession::smart_card() const {
  auto card_token = std::dynamic_pointer_cast<SmartCardToken>(token());
  return card_token ? card_token->smart_card() : nullptr;
}

}  // namespace tk
