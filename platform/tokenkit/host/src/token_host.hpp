#pragma once
// The tokens of the cards in the readers and what clients ask of them: the drivers of the
// loaded extensions make a token when a card arrives, the token goes (with its sessions)
// when the card leaves; each client connection has its own session per token, and a
// signature runs the framework's authentication flow in that session.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pinentry.hpp"
#include "tk/tokenkit.hpp"
#include "tokend/wire.hpp"

namespace tokend_host {

using ConnectionId = std::uint64_t;

// One driver and the token class identifier its tokens are named by.
struct Driver {
  std::shared_ptr<tk::SmartCardTokenDriver> driver;
  std::string token_class_id;
};

class TokenHost {
 public:
  TokenHost(std::vector<Driver> drivers, PinDialog& dialog);
  ~TokenHost();

  // From the reader watcher.
  void card_inserted(const std::string& slot, const std::vector<std::uint8_t>& atr);
  void card_removed(const std::string& slot);
  void drop_all();
  void readers_changed(const std::vector<std::string>& readers);
  // The drivers of the extensions now registered and enabled: the tokens of a driver that is
  // no longer among them go (as at card removal), and the cards present without a token are
  // offered to the drivers.
  void set_drivers(std::vector<Driver> drivers);

  std::vector<tokend::wire::TokenInfo> tokens() const;
  std::vector<tokend::wire::SlotInfo> slots() const;
  std::expected<std::vector<tokend::wire::Item>, std::int32_t> items(const std::string& token_id) const;
  std::vector<tokend::wire::Identity> identities() const;
  // `requester` is the asking connection's socket: when it closes, the request's dialog ends
  // and neither the PIN nor the signature reaches the card (-1: not watched).
  std::expected<tokend::wire::Bytes, std::int32_t> sign(ConnectionId connection, const tokend::wire::Sign& request,
                                                        int requester = -1);
  // Runs the key's authentication in the connection's session now.
  std::expected<void, std::int32_t> authenticate(ConnectionId connection, const tokend::wire::Authenticate& request,
                                                 int requester = -1);
  // The tries left of the key's PIN, read in the connection's session (no dialog).
  std::expected<tokend::wire::PinAttemptsReply, std::int32_t> pin_attempts(ConnectionId connection,
                                                                          const tokend::wire::PinAttempts& request);
  // Releases the connection's sessions (each forgets its remembered PIN).
  void connection_closed(ConnectionId connection);

 private:
  struct SessionState {
    std::shared_ptr<tk::TokenSession> session;
    std::set<tk::Constraint> satisfied;
  };
  struct LiveToken {
    std::string slot;
    std::string token_id;
    std::shared_ptr<tk::SmartCardToken> token;
    std::map<ConnectionId, std::shared_ptr<SessionState>> sessions;
    std::shared_ptr<tk::SmartCardTokenDriver> driver;  // that made the token
  };

  struct Target {
    std::shared_ptr<tk::SmartCardToken> token;
    std::shared_ptr<tk::TokenKeychainKey> key;
    std::shared_ptr<SessionState> state;
  };
  // The token, the key and this connection's session on it (made on first use).
  std::expected<Target, std::int32_t> target(ConnectionId connection, const std::string& token_id,
                                             const tk::ObjectID& key_id);
  std::expected<void, std::int32_t> authenticate(SessionState& state, const tk::Constraint& constraint,
                                                 const std::string& label, const DialogContext& context);

  // Offers the card in `slot` to the drivers; the first token made is kept. Under making_.
  void make_token(const std::string& slot, const std::vector<std::uint8_t>& atr);

  // Held while tokens are made or dropped (card arrivals, driver changes), never by a reader.
  std::mutex making_;
  PinDialog& dialog_;
  mutable std::mutex mutex_;
  std::vector<Driver> drivers_;
  std::map<std::string, std::vector<std::uint8_t>> cards_;  // ATR of each card present
  std::map<std::string, LiveToken> by_slot_;
  std::vector<std::string> readers_;
};

}  // namespace tokend_host
