/*
 * Turns card arrivals and removals into live tokens, and answers listing, authentication and
 * signing requests on them. A card passes through make_token() into by_slot_, and a request on a
 * key finds its token and its connection's session through target(). Two mutexes share the work:
 * making_ puts the making and dropping of tokens in sequence and is taken first, while mutex_
 * guards the maps and lists and is not held during card or dialog steps. Requests copy shared
 * pointers out under mutex_, so a token whose card leaves meanwhile stays alive until the request
 * lets go of it.
 */
#include "token_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tokend_host {
namespace {

namespace wire = tokend::wire;

// The constraints of a key are looked up by the operation's plain number, hence the cast.
constexpr int kSignData = static_cast<int>(tk::TokenOperation::SignData);
// Asking again for a PIN of the wrong length; then the request fails.
constexpr int kPinQuestions = 3;

// Callers also pass a bare ErrorCode, which converts to an Error on the way in.
std::int32_t code_of(const tk::Error& e) { return e.code; }

// The dialog of one request: its client's display, its connection watched, and a deadline
// that leaves the card steps after the last answer within the request's limit.
DialogContext dialog_for(const wire::Environment& environment, int requester) {
  // The deadline is a fixed point in time, not a length per question: every question asked with
  // this context draws on the same allowance.
  return {environment, requester,
          std::chrono::steady_clock::now() + wire::kPinRequestLimit - std::chrono::minutes(1)};
}

}  // namespace

// No token exists yet: cards become known through card_inserted(). The dialog is kept by reference
// and must outlive the host.
TokenHost::TokenHost(std::vector<Driver> drivers, PinDialog& dialog)
    : dialog_(dialog), drivers_(std::move(drivers)) {}

// No request may still be running here, since it would go on using the mutexes and the dialog
// reference.
TokenHost::~TokenHost() { drop_all(); }

// Drivers are tried in list order; one that fails is logged and the next gets its turn. The slot
// must hold no token when this is called. If every driver refuses, by_slot_ gains nothing, but the
// card stays in cards_, so a later set_drivers() offers it again.
void TokenHost::make_token(const std::string& slot, const std::vector<std::uint8_t>& atr) {
  std::vector<Driver> drivers;
  {
    // The list is copied so that create_token() runs without mutex_ and listings are not held up
    // by it. The copy cannot go stale, because set_drivers() needs making_, which the caller
    // holds.
    std::lock_guard lock(mutex_);
    drivers = drivers_;
  }
  auto card = std::make_shared<tk::SmartCard>(slot, atr);
  for (const Driver& d : drivers) {
    auto token = d.driver->create_token(card);
    if (!token) {
      std::fprintf(stderr, "tarnveil-tokend: no token for the card in \"%s\" (%s)\n", slot.c_str(),
                   std::string(tk::error_code_name(token.error().code)).c_str());
      continue;
    }
    // Class "a.b" with instance "X1" gives the token id "a.b:X1". Braced initializers run left to
    // right, so instance_id() is read before the pointer is moved away.
    LiveToken live{slot, d.token_class_id + ":" + (*token)->instance_id(), std::move(*token), {}, d.driver};
    std::lock_guard lock(mutex_);
    by_slot_[slot] = std::move(live);
    return;
  }
}

// A second arrival in the same slot without a removal in between is handled too: the former token
// is taken out first.
void TokenHost::card_inserted(const std::string& slot, const std::vector<std::uint8_t>& atr) {
  std::lock_guard making(making_);
  // Extracting the map node unlinks the entry under mutex_ but leaves its destruction, which may
  // talk to the card, for after the unlock.
  std::map<std::string, LiveToken>::node_type gone;
  {
    std::lock_guard lock(mutex_);
    gone = by_slot_.extract(slot);
    // Recorded before any driver is asked, so the card is remembered even if none of them makes a
    // token.
    cards_[slot] = atr;
  }
  gone = {};  // the old token lets go of its card before the new one is made
  make_token(slot, atr);
}

void TokenHost::card_removed(const std::string& slot) {
  // Declared before the node, so it unlocks after the node is destroyed: the next arrival cannot
  // start making a token while this one is still being released.
  std::lock_guard making(making_);
  std::map<std::string, LiveToken>::node_type gone;
  {
    std::lock_guard lock(mutex_);
    gone = by_slot_.extract(slot);
    cards_.erase(slot);
  }
  // Released here, outside the lock: each session forgets its PIN, then the token closes its
  // card connection (unless a signature still running holds them; it lets go when done).
}

// Only the tokens go. cards_ is kept, so a later set_drivers() would make tokens for the same
// cards again.
void TokenHost::drop_all() {
  std::lock_guard making(making_);
  std::map<std::string, LiveToken> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(by_slot_);
  }
}

void TokenHost::set_drivers(std::vector<Driver> drivers) {
  std::lock_guard making(making_);
  std::vector<LiveToken> gone;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> waiting;
  {
    std::lock_guard lock(mutex_);
    drivers_ = std::move(drivers);
    for (auto it = by_slot_.begin(); it != by_slot_.end();) {
      // Drivers are compared by object, not by class identifier: an extension loaded anew brings a
      // new driver object, and the tokens of the former one are replaced.
      const bool kept = std::any_of(drivers_.begin(), drivers_.end(),
                                    [&](const Driver& d) { return d.driver == it->second.driver; });
      if (kept) {
        ++it;
      } else {
        // Moved out rather than destroyed in place, because mutex_ is held in this loop.
        gone.push_back(std::move(it->second));
        it = by_slot_.erase(it);
      }
    }
    // This catches both the cards whose token was just taken out and those that no earlier driver
    // accepted. With cards in A and B and only A's driver gone, A alone is waiting.
    for (const auto& [slot, atr] : cards_) {
      if (!by_slot_.contains(slot)) waiting.emplace_back(slot, atr);
    }
  }
  gone.clear();  // as at card removal, outside the lock
  // making_ is still held, so no card can arrive or leave between the list being drawn up and its
  // cards being offered.
  for (const auto& [slot, atr] : waiting) make_token(slot, atr);
}

// Takes only mutex_, so a reader change does not wait for a token that is being made.
void TokenHost::readers_changed(const std::vector<std::string>& readers) {
  std::lock_guard lock(mutex_);
  readers_ = readers;
}

// Readers come first in their own order, with an empty token id where there is no token. With
// readers R1 and R2 and tokens in R2 and R3, the result is R1 (empty), R2, R3.
std::vector<wire::SlotInfo> TokenHost::slots() const {
  std::lock_guard lock(mutex_);
  std::vector<wire::SlotInfo> out;
  for (const std::string& reader : readers_) {
    auto it = by_slot_.find(reader);
    out.push_back({reader, it == by_slot_.end() ? std::string() : it->second.token_id});
  }
  // A token whose reader the list does not (yet) show still has its slot.
  for (const auto& [slot, t] : by_slot_) {
    bool listed = false;
    for (const std::string& reader : readers_) listed = listed || reader == slot;
    if (!listed) out.push_back({slot, t.token_id});
  }
  return out;
}

std::vector<wire::TokenInfo> TokenHost::tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<wire::TokenInfo> out;
  for (const auto& [slot, t] : by_slot_) out.push_back({t.token_id, t.token->instance_id(), slot});
  return out;
}

// Only the lookup is done under mutex_; the copied pointer keeps the token alive while its
// contents are read.
std::expected<std::vector<wire::Item>, std::int32_t> TokenHost::items(const std::string& token_id) const {
  std::shared_ptr<tk::SmartCardToken> token;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [slot, t] : by_slot_) {
      if (t.token_id == token_id) token = t.token;
    }
  }
  if (!token) return std::unexpected(code_of(tk::ErrorCode::TokenNotFound));
  std::vector<wire::Item> out;
  for (const auto& item : token->keychain_contents()->items()) {
    wire::Item w;
    w.object_id = item->object_id();
    w.label = item->label();
    if (auto c = std::dynamic_pointer_cast<tk::TokenKeychainCertificate>(item)) {
      w.kind = wire::ItemKind::Certificate;
      if (c->certificate()) w.certificate = c->certificate()->der();
    } else if (auto k = std::dynamic_pointer_cast<tk::TokenKeychainKey>(item)) {
      w.kind = wire::ItemKind::Key;
      if (k->certificate()) w.certificate = k->certificate()->der();
      // Each flag contributes its own bit, so a key that can sign and is suitable for login
      // carries kCanSign and kSuitableForLogin together.
      w.capabilities = static_cast<std::uint8_t>((k->can_sign ? wire::kCanSign : 0) |
                                                 (k->can_decrypt ? wire::kCanDecrypt : 0) |
                                                 (k->can_perform_key_exchange ? wire::kCanPerformKeyExchange : 0) |
                                                 (k->suitable_for_login ? wire::kSuitableForLogin : 0));
      for (const auto& [operation, constraint] : k->constraints) w.constraints[operation] = constraint;
    } else {
      // An item that is neither certificate nor key has no kind to be sent as and is left out.
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Pairs each certificate with a key of the same token; a certificate without a matching key yields
// no identity.
std::vector<wire::Identity> TokenHost::identities() const {
  std::vector<std::pair<std::string, std::shared_ptr<tk::SmartCardToken>>> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [slot, t] : by_slot_) tokens.emplace_back(t.token_id, t.token);
  }
  std::vector<wire::Identity> out;
  for (const auto& [token_id, token] : tokens) {
    const auto items = token->keychain_contents()->items();
    for (const auto& item : items) {
      auto c = std::dynamic_pointer_cast<tk::TokenKeychainCertificate>(item);
      if (!c || !c->certificate()) continue;
      // The key made from the same certificate completes the identity.
      for (const auto& other : items) {
        auto k = std::dynamic_pointer_cast<tk::TokenKeychainKey>(other);
        // The match is on the whole DER encoding, not on labels or object ids. Keys that carry no
        // certificate cannot match.
        if (!k || !k->certificate() || k->certificate()->der() != c->certificate()->der()) continue;
        out.push_back({token_id, c->object_id(), k->object_id(), c->label(), c->certificate()->der()});
        // The first matching key wins, so one certificate item gives at most one identity.
        break;
      }
    }
  }
  return out;
}

// Runs one authentication in the session and records the constraint as satisfied only at the end.
// SessionState is used here without mutex_, which holds because a connection has one request at a
// time.
std::expected<void, std::int32_t> TokenHost::authenticate(SessionState& state, const tk::Constraint& constraint,
                                                          const std::string& label, const DialogContext& context) {
  // Forgotten first, so that any early return below leaves the constraint unsatisfied and the next
  // signature authenticates again.
  state.satisfied.erase(constraint);
  const auto abandoned = code_of(tk::ErrorCode::AuthenticationFailed);
  if (context.abandoned()) return std::unexpected(abandoned);
  auto begun = state.session->begin_auth(tk::TokenOperation::SignData, constraint);
  if (!begun) return std::unexpected(code_of(begun.error()));
  // The operation crosses to the dialog's side as an archive, as between processes.
  const auto archive = tk::KeyedArchiver::archive(**begun);
  auto restored = tk::KeyedUnarchiver::unarchive(archive);
  if (!restored) return std::unexpected(code_of(restored.error()));
  auto pin_operation = std::dynamic_pointer_cast<tk::TokenSmartCardPINAuthOperation>(*restored);
  // An operation that needs no PIN is finished directly, without a dialog; an object that is no
  // authentication operation at all is reported as corrupted data.
  if (!pin_operation) {
    auto operation = std::dynamic_pointer_cast<tk::TokenAuthOperation>(*restored);
    if (!operation) return std::unexpected(code_of(tk::ErrorCode::CorruptedData));
    if (auto done = operation->finish(); !done) return std::unexpected(code_of(done.error()));
    state.satisfied.insert(constraint);
    return {};
  }

  const tk::PINFormat format = pin_operation->pin_format();
  PinPrompt prompt;
  prompt.description = "Enter the PIN of your DNIe to use the key \"" + label + "\".";
  for (int question = 0;; ++question) {
    // Questions 0, 1 and 2 are asked and the fourth round fails. Only a wrong length leads to
    // another round: a PIN of the right length that is refused ends the request through finish().
    if (question == kPinQuestions) return std::unexpected(code_of(tk::ErrorCode::AuthenticationFailed));
    auto pin = dialog_.ask(prompt, context);
    if (!pin) {
      return std::unexpected(code_of(pin.error() == PinFailure::Canceled ? tk::ErrorCode::CanceledByUser
                                                                         : tk::ErrorCode::AuthenticationFailed));
    }
    // Nobody waits for this request any more: the PIN goes nowhere (it is wiped here).
    if (context.abandoned()) return std::unexpected(abandoned);
    const auto length = static_cast<long>(pin->size());
    if (length < format.min_pin_length || length > format.max_pin_length) {
      // The prompt lives outside the loop, so the next question shows this text. With limits 8 and
      // 16, a PIN of 6 is answered with "from 8 to 16" and never gets to finish().
      prompt.error = "The PIN has from " + std::to_string(format.min_pin_length) + " to " +
                     std::to_string(format.max_pin_length) + " characters.";
      continue;  // the refused PIN is wiped as it goes out of scope
    }
    pin_operation->set_pin(std::move(*pin));
    break;
  }
  auto finished = pin_operation->finish();
  // finish takes the PIN; whatever it left (on a path that did not reach it) goes now.
  pin_operation->take_pin();
  if (!finished) return std::unexpected(code_of(finished.error()));
  state.satisfied.insert(constraint);
  return {};
}

// Looks up under the lock, creates a missing session outside it, then locks again to store the
// session.
std::expected<TokenHost::Target, std::int32_t> TokenHost::target(ConnectionId connection,
                                                                 const std::string& token_id,
                                                                 const tk::ObjectID& key_id) {
  Target t;
  {
    std::lock_guard lock(mutex_);
    for (auto& [slot, live] : by_slot_) {
      if (live.token_id != token_id) continue;
      t.token = live.token;
      if (auto it = live.sessions.find(connection); it != live.sessions.end()) t.state = it->second;
    }
  }
  if (!t.token) return std::unexpected(code_of(tk::ErrorCode::TokenNotFound));
  // Checked before a session is made, so a request for an unknown key leaves no session behind.
  t.key = t.token->keychain_contents()->key(key_id);
  if (!t.key) return std::unexpected(code_of(tk::ErrorCode::ObjectNotFound));
  if (t.state) return t;

  auto session = t.token->create_session();
  if (!session) return std::unexpected(code_of(session.error()));
  auto state = std::make_shared<SessionState>();
  state->session = std::move(*session);
  std::lock_guard lock(mutex_);
  // The map is searched again because the card may have left while the session was being created.
  // Comparing the token object rather than its id matters: the same card reinserted may have the
  // same id, but the new session belongs to the former token.
  for (auto& [slot, live] : by_slot_) {
    if (live.token == t.token) {
      // One request at a time per connection, so nothing else made one meanwhile.
      t.state = live.sessions.emplace(connection, state).first->second;
    }
  }
  if (!t.state) return std::unexpected(code_of(tk::ErrorCode::TokenNotFound));  // the card left
  return t;
}

// Authenticates even when the constraint is already satisfied, since the private overload forgets
// that first. A key without a signing constraint succeeds without a dialog.
std::expected<void, std::int32_t> TokenHost::authenticate(ConnectionId connection,
                                                          const wire::Authenticate& request, int requester) {
  auto t = target(connection, request.token_id, request.key_id);
  if (!t) return std::unexpected(t.error());
  auto it = t->key->constraints.find(kSignData);
  if (it == t->key->constraints.end()) return {};  // nothing to satisfy
  return authenticate(*t->state, it->second, t->key->label().value_or("DNIe"),
                      dialog_for(request.environment, requester));
}

// Authenticates if this session has not done so, signs, and makes one more attempt if the session
// still reports that authentication is needed.
std::expected<wire::Bytes, std::int32_t> TokenHost::sign(ConnectionId connection, const wire::Sign& request,
                                                         int requester) {
  // Built once, so finding the token and both possible authentications share a single deadline.
  const DialogContext context = dialog_for(request.environment, requester);
  auto t = target(connection, request.token_id, request.key_id);
  if (!t) return std::unexpected(t.error());
  const std::shared_ptr<tk::TokenKeychainKey>& key = t->key;
  const std::shared_ptr<SessionState>& state = t->state;

  const tk::KeyAlgorithm algorithm(request.algorithm);
  // Asked before any dialog, so nobody types a PIN for an algorithm the key cannot use.
  if (!state->session->supports(tk::TokenOperation::SignData, request.key_id, algorithm)) {
    return std::unexpected(code_of(tk::ErrorCode::BadParameter));
  }
  std::optional<tk::Constraint> constraint;
  if (auto it = key->constraints.find(kSignData); it != key->constraints.end()) constraint = it->second;
  const std::string label = key->label().value_or("DNIe");

  if (constraint && !state->satisfied.contains(*constraint)) {
    if (auto a = authenticate(*state, *constraint, label, context); !a) return std::unexpected(a.error());
  }
  // A signature nobody waits for is not made (nor recorded).
  const auto abandoned = code_of(tk::ErrorCode::AuthenticationFailed);
  if (context.abandoned()) return std::unexpected(abandoned);
  auto signature = state->session->sign(request.data, request.key_id, algorithm);
  // `satisfied` is only the host's memory; the session may have lost its authentication since. One
  // repeat is made, not a loop, so a session that keeps refusing cannot ask for PINs endlessly.
  if (!signature && signature.error().is(tk::ErrorCode::AuthenticationNeeded) && constraint) {
    if (auto a = authenticate(*state, *constraint, label, context); !a) return std::unexpected(a.error());
    if (context.abandoned()) return std::unexpected(abandoned);
    signature = state->session->sign(request.data, request.key_id, algorithm);
  }
  if (!signature) {
    if (signature.error().is(tk::ErrorCode::AuthenticationNeeded) && constraint) {
      // Refused even after the repeat: the memory is dropped, so the next request starts with the
      // dialog.
      state->satisfied.erase(*constraint);
    }
    return std::unexpected(code_of(signature.error()));
  }
  return std::move(*signature);
}

// May create the connection's session, as signing does. A key without a signing constraint has no
// PIN to report on and gives NotImplemented.
std::expected<wire::PinAttemptsReply, std::int32_t> TokenHost::pin_attempts(ConnectionId connection,
                                                                             const wire::PinAttempts& request) {
  auto t = target(connection, request.token_id, request.key_id);
  if (!t) return std::unexpected(t.error());
  auto it = t->key->constraints.find(kSignData);
  if (it == t->key->constraints.end()) return std::unexpected(code_of(tk::ErrorCode::NotImplemented));
  auto attempts = t->state->session->pin_attempts(it->second);
  if (!attempts) return std::unexpected(code_of(attempts.error()));
  // What the wire cannot carry is not an answer.
  if (attempts->maximum <= 0 || attempts->maximum > 255 || attempts->remaining < 0 ||
      attempts->remaining > attempts->maximum) {
    return std::unexpected(code_of(tk::ErrorCode::CorruptedData));
  }
  // The check above makes both casts exact, as 0 <= remaining <= maximum <= 255. Without it a
  // maximum of 300 would arrive as 44.
  return wire::PinAttemptsReply{static_cast<std::uint8_t>(attempts->remaining),
                                static_cast<std::uint8_t>(attempts->maximum)};
}

// Goes through every slot, as a connection may have a session on several tokens. The sessions are
// collected first and released after mutex_ is free; the tokens themselves stay.
void TokenHost::connection_closed(ConnectionId connection) {
  std::vector<std::shared_ptr<SessionState>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& [slot, t] : by_slot_) {
      if (auto it = t.sessions.find(connection); it != t.sessions.end()) {
        gone.push_back(std::move(it->second));
        t.sessions.erase(it);
      }
    }
  }
}

}  // namespace tokend_host
