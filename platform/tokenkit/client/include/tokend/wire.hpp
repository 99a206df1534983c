#pragma once
// The token host's wire format: the encoding of every request and reply, shared by the
// host, its client library and the parser's fuzz target. The protocol itself (frames,
// operations, fields) is described in tokend/client.hpp.
//
// Parsing is strict: a body must hold exactly the fields of its operation, every length
// must fit in what is left, and nothing may follow the last field.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tokend::wire {

using Bytes = std::vector<std::uint8_t>;
// An object identifier or constraint: a text or a number.
using ObjectId = std::variant<std::string, std::int64_t>;

inline constexpr std::uint32_t kVersion = 2;
// Largest body either side accepts (a frame's length field above it ends the connection).
inline constexpr std::uint32_t kMaxBody = 1u << 20;

enum class Op : std::uint8_t {
  Hello = 1,
  ListTokens = 2,
  ListItems = 3,
  FindIdentities = 4,
  Sign = 5,
  ListSlots = 6,
  Authenticate = 7,
  PinAttempts = 8,
};

// ---- requests ----

// The asking program's display and locale ("NAME", "value"), sent with every request that
// may ask for a PIN: the host opens the PIN dialog with them. Only the names below, each at
// most once, values of at most kMaxEnvironmentValue bytes without control characters.
using Environment = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::size_t kMaxEnvironmentValue = 4096;
// DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS.
bool is_display_variable(std::string_view name);
// LANG, LANGUAGE, LC_ALL and the LC_ categories.
bool is_locale_variable(std::string_view name);
bool valid_environment(const Environment& environment);

// The longest the host spends on one request that asks for a PIN (every dialog and card
// step included); a client waits longer than this for such a reply.
inline constexpr std::chrono::minutes kPinRequestLimit{32};

struct Hello {
  std::uint32_t version = kVersion;
};
struct ListTokens {};
struct ListItems {
  std::string token_id;
};
struct FindIdentities {};
struct Sign {
  std::string token_id;
  ObjectId key_id;
  std::string algorithm;
  Bytes data;
  Environment environment;
};
struct ListSlots {};
struct Authenticate {
  std::string token_id;
  ObjectId key_id;
  Environment environment;
};
struct PinAttempts {
  std::string token_id;
  ObjectId key_id;
};
using Request =
    std::variant<Hello, ListTokens, ListItems, FindIdentities, Sign, ListSlots, Authenticate, PinAttempts>;

// Why a body was refused (for the host's own diagnostics; the peer only learns the code).
enum class ParseError { Empty, UnknownOp, Truncated, TrailingBytes, BadValue };
std::string_view describe(ParseError e);

std::expected<Request, ParseError> parse_request(std::span<const std::uint8_t> body);
Bytes encode_request(const Request& request);

// ---- replies ----

struct TokenInfo {
  std::string token_id;     // token class identifier ":" instance identifier
  std::string instance_id;
  std::string slot;         // the reader
  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

enum class ItemKind : std::uint8_t { Certificate = 1, Key = 2 };

// Capability bits of a key item.
inline constexpr std::uint8_t kCanSign = 1, kCanDecrypt = 2, kCanPerformKeyExchange = 4,
                              kSuitableForLogin = 8;

struct Item {
  ItemKind kind = ItemKind::Certificate;
  ObjectId object_id;
  std::optional<std::string> label;
  Bytes certificate;             // the certificate's DER (a key's own certificate for keys)
  std::uint8_t capabilities = 0; // keys only
  std::map<std::int32_t, ObjectId> constraints;  // keys only: operation -> constraint
  friend bool operator==(const Item&, const Item&) = default;
};

struct Identity {
  std::string token_id;
  ObjectId certificate_id;
  ObjectId key_id;
  std::optional<std::string> label;
  Bytes certificate;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct SlotInfo {
  std::string slot;      // the reader
  std::string token_id;  // empty when the reader holds no token
  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

struct PinAttemptsReply {
  std::uint8_t remaining = 0;
  std::uint8_t maximum = 0;
  friend bool operator==(const PinAttemptsReply&, const PinAttemptsReply&) = default;
};

struct HelloReply {
  std::uint32_t version = kVersion;
  std::uint32_t pid = 0;
};

// A reply body: the status (0, or a negative error code of the token framework), then on
// success the operation's result.
Bytes encode_error(std::int32_t code);
Bytes encode_reply(const HelloReply& hello);
Bytes encode_reply(const std::vector<TokenInfo>& tokens);
Bytes encode_reply(const std::vector<Item>& items);
Bytes encode_reply(const std::vector<Identity>& identities);
Bytes encode_reply(const std::vector<SlotInfo>& slots);
Bytes encode_reply(const PinAttemptsReply& attempts);
Bytes encode_signature(std::span<const std::uint8_t> signature);
Bytes encode_ok();

// Parsing a reply: the error code the host sent, or kMalformed when the body is not a
// reply of that kind.
inline constexpr std::int32_t kMalformed = -3;  // corrupted data
std::expected<HelloReply, std::int32_t> parse_hello_reply(std::span<const std::uint8_t> body);
std::expected<std::vector<TokenInfo>, std::int32_t> parse_tokens_reply(std::span<const std::uint8_t> body);
std::expected<std::vector<Item>, std::int32_t> parse_items_reply(std::span<const std::uint8_t> body);
std::expected<std::vector<Identity>, std::int32_t> parse_identities_reply(
    std::span<const std::uint8_t> body);
std::expected<Bytes, std::int32_t> parse_signature_reply(std::span<const std::uint8_t> body);
std::expected<std::vector<SlotInfo>, std::int32_t> parse_slots_reply(std::span<const std::uint8_t> body);
std::expected<void, std::int32_t> parse_ok_reply(std::span<const std::uint8_t> body);
std::expected<PinAttemptsReply, std::int32_t> parse_pin_attempts_reply(std::span<const std::uint8_t> body);

// ---- frames ----

// The 4-byte big-endian length, then the body.
Bytes frame(std::span<const std::uint8_t> body);
std::uint32_t frame_length(const std::uint8_t header[4]);

}  // namespace tokend::wire
