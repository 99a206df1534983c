#pragma once
// Client of the per-user token host `tarnveil-tokend`: the tokens of the cards in the
// readers, their keychain items, identity search and signatures. The host is started on
// demand when nothing answers on its socket.
//
// One Client is one connection, and the host keeps one token session per connection and
// token: the connection is the PIN owner. A PIN verified for the authentication key is
// remembered for that connection only (another connection is asked again); the signing key
// asks for its PIN at every signature. The host runs the PIN dialog itself.
//
// Wire protocol (version 2), over the Unix stream socket
// `$XDG_RUNTIME_DIR/tarnveil-tokend/socket` (without XDG_RUNTIME_DIR,
// `~/.cache/tarnveil-tokend-<host name>/socket` in the real home; the folder is 0700 and the
// host serves only peers of its own uid, checked with SO_PEERCRED):
//
//   frame    = length:u32 body            length = size of body, 1 .. 1 MiB
//   request  = op:u8 fields...            one reply frame per request, in order
//   reply    = status:i32 [result...]     status 0, or a negative token-framework code
//                                         (an error reply carries nothing else)
//
//   u32/i32/i64 are big-endian; text and bytes are len:u32 then len bytes (text is UTF-8);
//   id       = 0:u8 text | 1:u8 i64       an object identifier or constraint
//   label    = 0:u8 | 1:u8 text           absent or present
//   env      = n:u32 { name:text value:text }   the asking program's display and locale
//                                         (wire::Environment: known names only, each once)
//
//   op 1 Hello          version:u32                 -> version:u32 pid:u32
//   op 2 ListTokens     -                           -> n:u32 { token_id:text instance_id:text slot:text }
//   op 3 ListItems      token_id:text               -> n:u32 { kind:u8 (1 certificate, 2 key) object_id:id
//                                                      label certificate:bytes capabilities:u8
//                                                      m:u32 { operation:i32 constraint:id } }
//   op 4 FindIdentities -                           -> n:u32 { token_id:text certificate_id:id key_id:id
//                                                      label certificate:bytes }
//   op 5 Sign           token_id:text key_id:id     -> signature:bytes
//                       algorithm:text data:bytes env
//   op 6 ListSlots      -                           -> n:u32 { slot:text token_id:text }  (every reader;
//                                                      token_id empty when it holds no token)
//   op 7 Authenticate   token_id:text key_id:id env -> -   (runs the key's authentication now, in
//                                                      this connection's session: PIN dialog, finish)
//   op 8 PinAttempts    token_id:text key_id:id     -> remaining:u8 max:u8  (the tries left of the
//                                                      PIN of the key's constraint, read from the
//                                                      token without spending one; no dialog;
//                                                      remaining <= max, max > 0; -1 when the
//                                                      token cannot tell)
//
//   The PIN dialog of a Sign or Authenticate opens on the display its env names (the
//   display variables the host's own when env has none of them; the same for the locale).
//   When the connection that asked closes while its request runs, the host ends that
//   request's dialog and neither verifies the PIN nor signs.
//
//   token_id is the extension's token class identifier, ":" and the token's instance
//   identifier ("com.velmora.tarnveil.token:dnie-0123456789abcdef"). Capabilities: 1 sign,
//   2 decrypt, 4 key exchange, 8 suitable for login. Constraints are keyed by operation
//   (2 = sign data). A certificate item and a key item with the same certificate make an
//   identity. Algorithms are the platform's identifiers (kAlgorithm* below); the data is in
//   the algorithm's form: the bare digest for the digest algorithms, a DER DigestInfo for
//   the raw one.
//
//   Errors: -7 no such token (or it left), -6 no such key, -8 algorithm or operation not
//   supported, -4 the PIN dialog was cancelled, -5 wrong or blocked PIN (or a dialog that
//   failed), -9 still not authenticated after the second try, -2 card communication. A body
//   that does not parse, an unknown op, a length of 0 or above 1 MiB, or a frame that does
//   not complete within the host's frame time-out gets the error reply -8 (when it can still
//   be sent) and the host then closes that connection; other connections are not affected.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tk/error.hpp"
#include "tokend/wire.hpp"

namespace tokend {

using Bytes = std::vector<std::uint8_t>;
using ObjectId = wire::ObjectId;
using TokenInfo = wire::TokenInfo;
using Item = wire::Item;
using ItemKind = wire::ItemKind;
using Identity = wire::Identity;
using SlotInfo = wire::SlotInfo;
using PinAttempts = wire::PinAttemptsReply;

inline constexpr std::string_view kAlgorithmPKCS1v15SHA256 = "algid:sign:RSA:digest-PKCS1v15:SHA256";
inline constexpr std::string_view kAlgorithmPKCS1v15SHA384 = "algid:sign:RSA:digest-PKCS1v15:SHA384";
inline constexpr std::string_view kAlgorithmPKCS1v15SHA512 = "algid:sign:RSA:digest-PKCS1v15:SHA512";
inline constexpr std::string_view kAlgorithmPKCS1v15Raw = "algid:sign:RSA:digest-PKCS1v15";
inline constexpr std::int32_t kOperationSignData = 2;

// The token framework's error codes (domain "CryptoTokenKit"): the host's replies carry them.
using ErrorCode = tk::ErrorCode;

struct Error {
  std::int32_t code = static_cast<std::int32_t>(ErrorCode::CommunicationError);
  std::string message;  // for logs: what the client saw; never holds a secret
  bool is(ErrorCode c) const { return code == static_cast<std::int32_t>(c); }
};

// The socket folder, created 0700 when missing. Refused when it is not a folder of this
// user's own (a link, another owner) or others may enter it and it cannot be made private.
std::expected<std::filesystem::path, Error> runtime_folder();
inline constexpr const char* kSocketName = "socket";

// The host program: TARNVEIL_TOKEND when set, else the path fixed at build time.
std::filesystem::path host_program();

// This process's display and locale variables, as a request carries them.
wire::Environment own_environment();

struct ConnectOptions {
  bool start_host = true;                  // start the host when nothing answers
  std::filesystem::path host_program;      // empty: tokend::host_program()
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the reply to a request that asks no PIN.
  std::chrono::milliseconds reply_timeout{std::chrono::minutes(5)};
  // Longest wait for a signature or an authentication: longer than the host may spend on it,
  // so that the host, not the client, ends a flow that takes too long.
  std::chrono::milliseconds pin_reply_timeout{wire::kPinRequestLimit + std::chrono::minutes(2)};
  // What the PIN dialog opens with; none: own_environment() when connecting.
  std::optional<wire::Environment> environment;
};

class Client {
 public:
  static std::expected<Client, Error> connect(const ConnectOptions& options = {});
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Calls on one Client are made one at a time (shutdown excepted); use one Client per
  // thread, or a lock, otherwise.
  // The host's process id (from the greeting).
  std::uint32_t host_pid() const { return host_pid_; }

  std::expected<std::vector<TokenInfo>, Error> tokens();
  // Every reader the host sees, with the token in it (if any).
  std::expected<std::vector<SlotInfo>, Error> slots();
  // Certificates and keys in the token's order (certificate, key, certificate, key).
  std::expected<std::vector<Item>, Error> items(const std::string& token_id);
  std::expected<std::vector<Identity>, Error> identities();
  // The host runs the authentication flow (PIN dialog) as the key's constraint asks.
  std::expected<Bytes, Error> sign(const std::string& token_id, const ObjectId& key_id,
                                   std::string_view algorithm, std::span<const std::uint8_t> data);
  // Satisfies the key's constraint in this connection's session now (the PIN dialog runs),
  // so that a wrong PIN shows here rather than at the next signature. The signing key's PIN
  // still covers only the one signature that follows.
  std::expected<void, Error> authenticate(const std::string& token_id, const ObjectId& key_id);
  // The tries left of the key's PIN; asks nothing of the user and spends no try.
  std::expected<PinAttempts, Error> pin_attempts(const std::string& token_id, const ObjectId& key_id);

  // False once the socket failed or was shut down, and in the child of a fork: an error then
  // came from the connection, not from the host (whose own -2 means card communication).
  // A connection belongs to the process that made it; a forked child connects anew.
  bool connected() const;

  // Ends the connection from any thread: a call waiting for its reply returns at once with
  // CommunicationError. The object stays valid (every later call fails) until destroyed.
  void shutdown() noexcept;

 private:
  Client(int fd, const ConnectOptions& options);
  std::expected<Bytes, Error> call(const wire::Request& request, std::chrono::milliseconds timeout);
  void close() noexcept;

  int fd_ = -1;
  std::chrono::milliseconds reply_timeout_;
  std::chrono::milliseconds pin_reply_timeout_;
  wire::Environment environment_;
  std::uint32_t host_pid_ = 0;
  pid_t owner_ = -1;  // the process that connected
  std::atomic<bool> broken_{false};
};

}  // namespace tokend
