/*
 * Connects the token framework to the card backend. The driver opens a backend, checks that the
 * offered reader holds the card, reads the certificates and builds a token that publishes them as
 * keychain items. Each session draws a PIN owner number; begin_auth() puts it into the PIN
 * operation, finish() verifies the PIN under it, and sign_data() presents it again when signing.
 * The PIN operation can be archived and rebuilt, so it carries only that number and finds its
 * backend through BackendRegistry. Backend errors pass through TokenErrors::tokenError before they
 * reach the framework.
 */
#include "dnie_token.hpp"

#include <cstring>

#include "metrics_outbox.hpp"

namespace tarnveil_token {
namespace {

// Takes the error before tokenError() converts it. Without an outbox the event is silently
// dropped, so metrics never change the result of a card operation.
void record_failure(const ExtensionError& error) {
  if (auto outbox = MetricsOutbox::standard()) outbox->recordFailure(error);
}

void record_success() {
  if (auto outbox = MetricsOutbox::standard()) outbox->record(AuthOutcome::success);
}

tk::Error fail(tk::ErrorCode code) { return tk::Error(code); }

// The DNIe's PIN tries (the card reads this many once the PIN is verified).
constexpr int kPINTries = 3;

// The route of the first accepted algorithm that `algorithm` is; none when it is none of them.
std::optional<SignRoute> route_for(const tk::KeyAlgorithm& algorithm) {
  // Order matters: an algorithm that matches several candidates gets the route of the earliest one
  // in the list.
  for (auto candidate : TokenAlgorithms::signatureAlgorithms()) {
    if (algorithm.is_algorithm(candidate)) return TokenAlgorithms::route(candidate);
  }
  return std::nullopt;
}

}  // namespace

// ---- TokenDriver ----

TokenDriver::TokenDriver() { set_delegate(this); }

std::string_view TokenDriver::class_name() const { return kDriverClassName; }

std::expected<std::shared_ptr<tk::SmartCardToken>, tk::Error> TokenDriver::create_token_for_smart_card(
    tk::SmartCardTokenDriver& driver, std::shared_ptr<tk::SmartCard> smart_card,
    const std::optional<tk::Bytes>& aid) {
  // The backend is a local shared_ptr until the token takes it over, so each early return below
  // also closes the card handle.
  auto backend = DnieBackend::openPCSC();
  if (!backend) return std::unexpected(TokenErrors::tokenError(backend.error()));
  auto state = (*backend)->status();
  if (!state) return std::unexpected(TokenErrors::tokenError(state.error()));
  // Only when the card library sees a DNIe in the very reader offered.
  if (!TokenRules::slotHoldsDnie(*state, smart_card->slot_name())) return std::unexpected(fail(tk::ErrorCode::TokenNotFound));
  // A card without readable certificates has nothing to publish and is reported as TokenNotFound,
  // like a reader that holds no matching card.
  auto certificates = TokenContents::certificates(**backend);
  if (certificates.empty()) return std::unexpected(fail(tk::ErrorCode::TokenNotFound));
  auto self = std::static_pointer_cast<tk::SmartCardTokenDriver>(driver.shared_from_this());
  // smart_card is moved only here because slot_name() above still needs it. The certificates are
  // passed on so that the token doesn't read them from the card again.
  return std::make_shared<DnieToken>(std::move(smart_card), aid, std::move(self), std::move(*backend), certificates);
}

// ---- DnieToken ----

DnieToken::DnieToken(std::shared_ptr<tk::SmartCard> smart_card, std::optional<tk::Bytes> aid,
                     std::shared_ptr<tk::SmartCardTokenDriver> driver, std::shared_ptr<DnieBackend> backend,
                     const std::vector<TokenCertificate>& certificates)
    : tk::SmartCardToken(std::move(smart_card), std::move(aid), TokenObjects::instanceID(certificates),
                         std::move(driver)),
      backend_(std::move(backend)) {
  set_delegate(this);
  // DniePINAuthOperation::finish() has no link to a token and asks the registry for its backend,
  // so this must happen before any PIN can be verified. The member is used because the parameter
  // has already been moved from.
  BackendRegistry::setCurrent(backend_);

  std::vector<std::shared_ptr<tk::TokenKeychainItem>> items;
  for (const auto& cert : certificates) {
    auto certificateItem =
        tk::TokenKeychainCertificate::create(cert.certificate, std::string(TokenObjects::certificateID(cert.key)));
    auto keyItem = tk::TokenKeychainKey::create(cert.certificate, std::string(TokenObjects::keyID(cert.key)));
    // Certificate and key are published as a pair or not at all, so one failed item skips its
    // partner but not the other certificates.
    if (!certificateItem || !keyItem) continue;
    const std::string label(TokenObjects::label(cert.key));
    certificateItem->set_label(label);
    keyItem->set_label(label);
    keyItem->can_sign = true;
    keyItem->can_decrypt = false;
    keyItem->can_perform_key_exchange = false;
    keyItem->suitable_for_login = false;
    // Ties signing to a constraint that names the key. The framework hands it back to
    // begin_auth(), where keyForConstraint() turns it into the key again.
    keyItem->constraints = {
        {static_cast<int>(tk::TokenOperation::SignData), std::string(TokenObjects::pinConstraint(cert.key))}};
    items.push_back(std::move(certificateItem));
    items.push_back(std::move(keyItem));
  }
  // Items are collected first and handed over in one call; a token without keychain contents skips
  // this step.
  if (auto* contents = keychain_contents()) contents->fill(std::move(items));
}

std::string_view DnieToken::class_name() const { return "DnieToken"; }

// The framework passes its base type, and the cast recovers the DnieToken whose backend the
// session will share.
std::expected<std::shared_ptr<tk::TokenSession>, tk::Error> DnieToken::create_session(tk::Token& token) {
  auto self = std::dynamic_pointer_cast<DnieToken>(token.shared_from_this());
  return std::make_shared<DnieTokenSession>(std::move(self));
}

// ---- DnieTokenSession ----

DnieTokenSession::DnieTokenSession(std::shared_ptr<DnieToken> token)
    : tk::SmartCardTokenSession(token), backend_(token->backend()), pinOwner_(PINOwners::next()) {
  set_delegate(this);
}

// Drops the PIN remembered for this session. The session holds its own reference to the backend,
// so the handle is still open here even if the token has already gone.
DnieTokenSession::~DnieTokenSession() { backend_->forgetPIN(pinOwner_); }

std::string_view DnieTokenSession::class_name() const { return "DnieTokenSession"; }

// Answers yes only to signing, with a known key and an algorithm that has a route. sign_data()
// repeats both lookups, so it does not depend on this having been called.
bool DnieTokenSession::supports_operation(tk::TokenSession&, tk::TokenOperation operation,
                                          const tk::ObjectID& key_object_id, const tk::KeyAlgorithm& algorithm) {
  if (operation != tk::TokenOperation::SignData) return false;
  return TokenObjects::keyForKeyObjectID(key_object_id) && route_for(algorithm);
}

std::expected<tk::Bytes, tk::Error> DnieTokenSession::sign_data(tk::TokenSession&, std::span<const std::uint8_t> data,
                                                                const tk::ObjectID& key_object_id,
                                                                const tk::KeyAlgorithm& algorithm) {
  const auto key = TokenObjects::keyForKeyObjectID(key_object_id);
  if (!key) return std::unexpected(fail(tk::ErrorCode::ObjectNotFound));
  const auto route = route_for(algorithm);
  if (!route) return std::unexpected(fail(tk::ErrorCode::BadParameter));

  // pinOwner_ is the number begin_auth() gave to the PIN operation, which lets the signer refer to
  // the PIN verified for this session.
  auto signature = TokenSigner::sign(*backend_, *key, *route, data, pinOwner_);
  if (!signature) {
    // Metrics cover the authentication key only; signatures with another key leave no record,
    // whether they succeed or fail.
    if (*key == DnieKey::authentication) record_failure(signature.error());
    return std::unexpected(TokenErrors::tokenError(signature.error()));
  }
  if (*key == DnieKey::authentication) record_success();
  return std::move(*signature);
}

std::expected<std::shared_ptr<tk::TokenAuthOperation>, tk::Error> DnieTokenSession::begin_auth(
    tk::TokenSession&, tk::TokenOperation, const tk::Constraint& constraint) {
  // May be empty when the constraint matches no key. Comparing an empty optional with
  // DnieKey::authentication gives false, so that case is neither recorded nor remembered.
  const auto key = TokenObjects::keyForConstraint(constraint);
  // Asked before a PIN operation is created, so that the user isn't prompted when the PIN can't be
  // used.
  if (auto available = TokenRules::ensurePINAvailable(*backend_); !available) {
    if (key == DnieKey::authentication) record_failure(available.error());
    return std::unexpected(TokenErrors::tokenError(available.error()));
  }
  // Owner 0 means "verify without remembering". Only the authentication key passes on the
  // session's number, so a PIN entered for another key is not kept for later signatures.
  return std::make_shared<DniePINAuthOperation>(key == DnieKey::authentication ? pinOwner_ : 0);
}

std::expected<tk::PINAttempts, tk::Error> DnieTokenSession::pin_attempts(tk::TokenSession&, const tk::Constraint&) {
  auto attempts = backend_->pinAttempts();
  if (!attempts) return std::unexpected(TokenErrors::tokenError(attempts.error()));
  // With two tries left the framework receives {2, 3}: the current count, then the full one.
  return tk::PINAttempts{*attempts, kPINTries};
}

// ---- DniePINAuthOperation ----

DniePINAuthOperation::DniePINAuthOperation(std::uint64_t pinOwner) : pinOwner_(pinOwner) {
  set_pin_format(tk::PINFormat{tk::PINCharset::Alphanumeric, tk::PINEncoding::ASCII, 8, 16});
}

std::shared_ptr<tk::Object> DniePINAuthOperation::createWithCoder(const tk::KeyedUnarchiver& coder) {
  // The owner's 64 bits travel unchanged in a signed integer.
  const auto owner = static_cast<std::uint64_t>(coder.decode_int64(kPINOwnerKey).value_or(0));
  auto operation = std::shared_ptr<DniePINAuthOperation>(new DniePINAuthOperation(FromCoder{}, owner));
  if (!operation->init_with_coder(coder)) return nullptr;
  return operation;
}

std::string_view DniePINAuthOperation::class_name() const { return kPINOperationClassName; }

void DniePINAuthOperation::encode_with_coder(tk::KeyedArchiver& coder) const {
  // The framework's part is written first, and createWithCoder() reads it back through
  // init_with_coder().
  tk::TokenSmartCardPINAuthOperation::encode_with_coder(coder);
  // An owner of 2^64 - 1 is stored as -1, and the cast in createWithCoder() turns it back into
  // 2^64 - 1.
  coder.encode_int64(kPINOwnerKey, static_cast<std::int64_t>(pinOwner_));
}

std::expected<void, tk::Error> DniePINAuthOperation::finish() {
  std::optional<tk::SecretBytes> pin = take_pin();
  auto backend = BackendRegistry::current();
  // Ends before any call to the card, so a missing PIN or backend can't use up a try.
  if (!pin || !backend) return std::unexpected(fail(tk::ErrorCode::AuthenticationFailed));
  auto verified = pinOwner_ != 0 ? backend->verifyPIN(pin->bytes(), pinOwner_) : backend->verifyPIN(pin->bytes());
  // Wiped before the result is examined, so the success and failure paths both leave no PIN here.
  // It can't move above verifyPIN(), which reads these same bytes.
  pin->wipe();
  if (!verified) {
    // A nonzero owner stands for the authentication key, as set in begin_auth(). Success isn't
    // recorded here, because sign_data() does that once a signature exists.
    if (pinOwner_ != 0) record_failure(verified.error());
    return std::unexpected(TokenErrors::tokenError(verified.error()));
  }
  return {};
}

// ---- classes ----

namespace {
std::shared_ptr<tk::Object> make_driver() { return std::make_shared<TokenDriver>(); }

// The driver is created from nothing and so has only a maker; the PIN operation is rebuilt from an
// archive and so has only a coder function. The names are the constants that class_name() returns,
// which keeps lookup and class in step.
const tk::ClassInfo kClasses[] = {
    {kDriverClassName, &make_driver, nullptr},
    {kPINOperationClassName, nullptr, &DniePINAuthOperation::createWithCoder},
};
}  // namespace

// Compares whole names, case included. The result points into a static table, so the caller must
// not free it and it stays valid while the module is loaded.
const tk::ClassInfo* extensionClass(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& info : kClasses) {
    if (std::strcmp(info.name, name) == 0) return &info;
  }
  return nullptr;
}

}  // namespace tarnveil_token
