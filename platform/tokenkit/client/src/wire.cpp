#include "tokend/wire.hpp"

#include <limits>

namespace tokend::wire {
namespace {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(u >> s));
  }
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view t) {
    bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
  void object_id(const ObjectId& id) {
    if (const auto* s = std::get_if<std::string>(&id)) {
      u8(0);
      text(*s);
    } else {
      u8(1);
      i64(std::get<std::int64_t>(id));
    }
  }
  void label(const std::optional<std::string>& l) {
    u8(l ? 1 : 0);
    if (l) text(*l);
  }
  void environment(const Environment& e) {
    u32(static_cast<std::uint32_t>(e.size()));
    for (const auto& [name, value] : e) {
      text(name);
      text(value);
    }
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads fields in order; the first failure sticks and every later read yields a default.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return in_[pos_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
    return static_cast<std::int64_t>(v);
  }
  Bytes bytes() {
    const std::uint32_t n = u32();
    if (!need(n)) return {};
    Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
            in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }
  std::string text() {
    const std::uint32_t n = u32();
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data()) + pos_, n);
    pos_ += n;
    return s;
  }
  ObjectId object_id() {
    switch (u8()) {
      case 0: return text();
      case 1: return i64();
      default: bad(); return std::int64_t{0};
    }
  }
  std::optional<std::string> label() {
    switch (u8()) {
      case 0: return std::nullopt;
      case 1: return text();
      default: bad(); return std::nullopt;
    }
  }
  Environment environment() {
    Environment e;
    const std::uint32_t n = count(8);
    for (std::uint32_t i = 0; i < n && !failed(); ++i) {
      std::string name = text();
      std::string value = text();
      e.emplace_back(std::move(name), std::move(value));
    }
    if (!failed() && !valid_environment(e)) bad();
    return e;
  }
  // A count of elements each at least `min_size` bytes long: one that cannot fit is refused
  // before anything is read (or reserved) for it.
  std::uint32_t count(std::size_t min_size) {
    const std::uint32_t n = u32();
    if (failed_) return 0;
    if (static_cast<std::uint64_t>(n) * min_size > in_.size() - pos_) {
      failed_ = ParseError::Truncated;
      return 0;
    }
    return n;
  }
  void bad() {
    if (!failed_) failed_ = ParseError::BadValue;
  }
  bool failed() const { return failed_.has_value(); }

  // The verdict once every field was read.
  std::optional<ParseError> finish() const {
    if (failed_) return failed_;
    if (pos_ != in_.size()) return ParseError::TrailingBytes;
    return std::nullopt;
  }

 private:
  bool need(std::size_t n) {
    if (failed_) return false;
    if (n > in_.size() - pos_) {
      failed_ = ParseError::Truncated;
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<ParseError> failed_;
};

// The status of a reply body; on success the reader is left at the result.
std::expected<void, std::int32_t> status(Reader& r) {
  const std::int32_t code = r.i32();
  if (r.failed()) return std::unexpected(kMalformed);
  if (code == 0) return {};
  // An error reply is the status alone; anything positive is not one of ours.
  if (code > 0 || r.finish()) return std::unexpected(kMalformed);
  return std::unexpected(code);
}

template <class T>
std::expected<T, std::int32_t> done(const Reader& r, T value) {
  if (r.finish()) return std::unexpected(kMalformed);
  return value;
}

constexpr std::string_view kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                  "DBUS_SESSION_BUS_ADDRESS"};
constexpr std::string_view kLocaleVariables[] = {
    "LANG",       "LANGUAGE",    "LC_ALL",     "LC_CTYPE",   "LC_MESSAGES",    "LC_NUMERIC",       "LC_TIME",
    "LC_COLLATE", "LC_MONETARY", "LC_PAPER",   "LC_NAME",    "LC_ADDRESS",     "LC_TELEPHONE",     "LC_MEASUREMENT",
    "LC_IDENTIFICATION"};

}  // namespace

bool is_display_variable(std::string_view name) {
  for (std::string_view n : kDisplayVariables) {
    if (n == name) return true;
  }
  return false;
}

bool is_locale_variable(std::string_view name) {
  for (std::string_view n : kLocaleVariables) {
    if (n == name) return true;
  }
  return false;
}

bool valid_environment(const Environment& environment) {
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const auto& [name, value] = environment[i];
    if (!is_display_variable(name) && !is_locale_variable(name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (environment[j].first == name) return false;
    }
    if (value.size() > kMaxEnvironmentValue) return false;
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    // A locale name with a slash would be a path to locale data of the sender's choosing.
    if (is_locale_variable(name) && value.find('/') != std::string::npos) return false;
  }
  return true;
}

std::string_view describe(ParseError e) {
  switch (e) {
    case ParseError::Empty: return "empty body";
    case ParseError::UnknownOp: return "unknown operation";
    case ParseError::Truncated: return "a field runs past the body";
    case ParseError::TrailingBytes: return "bytes after the last field";
    case ParseError::BadValue: return "a field holds a value out of range";
  }
  return "malformed";
}

std::expected<Request, ParseError> parse_request(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(ParseError::Empty);
  Reader r(body.subspan(1));
  Request request;
  switch (static_cast<Op>(body[0])) {
    case Op::Hello: {
      Hello h;
      h.version = r.u32();
      request = h;
      break;
    }
    case Op::ListTokens: request = ListTokens{}; break;
    case Op::ListItems: request = ListItems{r.text()}; break;
    case Op::FindIdentities: request = FindIdentities{}; break;
    case Op::Sign: {
      Sign s;
      s.token_id = r.text();
      s.key_id = r.object_id();
      s.algorithm = r.text();
      s.data = r.bytes();
      s.environment = r.environment();
      request = std::move(s);
      break;
    }
    case Op::ListSlots: request = ListSlots{}; break;
    case Op::Authenticate: {
      Authenticate a;
      a.token_id = r.text();
      a.key_id = r.object_id();
      a.environment = r.environment();
      request = std::move(a);
      break;
    }
    case Op::PinAttempts: {
      PinAttempts a;
      a.token_id = r.text();
      a.key_id = r.object_id();
      request = std::move(a);
      break;
    }
    default: return std::unexpected(ParseError::UnknownOp);
  }
  if (auto e = r.finish()) return std::unexpected(*e);
  return request;
}

Bytes encode_request(const Request& request) {
  Writer w;
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.u8(static_cast<std::uint8_t>(Op::Hello));
          w.u32(q.version);
        } else if constexpr (std::is_same_v<T, ListTokens>) {
          w.u8(static_cast<std::uint8_t>(Op::ListTokens));
        } else if constexpr (std::is_same_v<T, ListItems>) {
          w.u8(static_cast<std::uint8_t>(Op::ListItems));
          w.text(q.token_id);
        } else if constexpr (std::is_same_v<T, FindIdentities>) {
          w.u8(static_cast<std::uint8_t>(Op::FindIdentities));
        } else if constexpr (std::is_same_v<T, ListSlots>) {
          w.u8(static_cast<std::uint8_t>(Op::ListSlots));
        } else if constexpr (std::is_same_v<T, Authenticate>) {
          w.u8(static_cast<std::uint8_t>(Op::Authenticate));
          w.text(q.token_id);
          w.object_id(q.key_id);
          w.environment(q.environment);
        } else if constexpr (std::is_same_v<T, PinAttempts>) {
          w.u8(static_cast<std::uint8_t>(Op::PinAttempts));
          w.text(q.token_id);
          w.object_id(q.key_id);
        } else {
          w.u8(static_cast<std::uint8_t>(Op::Sign));
          w.text(q.token_id);
          w.object_id(q.key_id);
          w.text(q.algorithm);
          w.bytes(q.data);
          w.environment(q.environment);
        }
      },
      request);
  return w.take();
}

Bytes encode_error(std::int32_t code) {
  Writer w;
  w.i32(code);
  return w.take();
}

Bytes encode_reply(const HelloReply& hello) {
  Writer w;
  w.i32(0);
  w.u32(hello.version);
  w.u32(hello.pid);
  return w.take();
}

Bytes encode_reply(const std::vector<TokenInfo>& tokens) {
  Writer w;
  w.i32(0);
  w.u32(static_cast<std::uint32_t>(tokens.size()));
  for (const TokenInfo& t : tokens) {
    w.text(t.token_id);
    w.text(t.instance_id);
    w.text(t.slot);
  }
  return w.take();
}

Bytes encode_reply(const std::vector<Item>& items) {
  Writer w;
  w.i32(0);
  w.u32(static_cast<std::uint32_t>(items.size()));
  for (const Item& i : items) {
    w.u8(static_cast<std::uint8_t>(i.kind));
    w.object_id(i.object_id);
    w.label(i.label);
    w.bytes(i.certificate);
    w.u8(i.capabilities);
    w.u32(static_cast<std::uint32_t>(i.constraints.size()));
    for (const auto& [operation, constraint] : i.constraints) {
      w.i32(operation);
      w.object_id(constraint);
    }
  }
  return w.take();
}

Bytes encode_reply(const std::vector<Identity>& identities) {
  Writer w;
  w.i32(0);
  w.u32(static_cast<std::uint32_t>(identities.size()));
  for (const Identity& i : identities) {
    w.text(i.token_id);
    w.object_id(i.certificate_id);
    w.object_id(i.key_id);
    w.label(i.label);
    w.bytes(i.certificate);
  }
  return w.take();
}

Bytes encode_reply(const std::vector<SlotInfo>& slots) {
  Writer w;
  w.i32(0);
  w.u32(static_cast<std::uint32_t>(slots.size()));
  for (const SlotInfo& s : slots) {
    w.text(s.slot);
    w.text(s.token_id);
  }
  return w.take();
}

Bytes encode_ok() { return encode_error(0); }

Bytes encode_reply(const PinAttemptsReply& attempts) {
  Writer w;
  w.i32(0);
  w.u8(attempts.remaining);
  w.u8(attempts.maximum);
  return w.take();
}

Bytes encode_signature(std::span<const std::uint8_t> signature) {
  Writer w;
  w.i32(0);
  w.bytes(signature);
  return w.take();
}

std::expected<HelloReply, std::int32_t> parse_hello_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  HelloReply h;
  h.version = r.u32();
  h.pid = r.u32();
  return done(r, h);
}

std::expected<std::vector<TokenInfo>, std::int32_t> parse_tokens_reply(
    std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  std::vector<TokenInfo> out;
  const std::uint32_t n = r.count(12);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    TokenInfo t;
    t.token_id = r.text();
    t.instance_id = r.text();
    t.slot = r.text();
    out.push_back(std::move(t));
  }
  return done(r, std::move(out));
}

std::expected<std::vector<Item>, std::int32_t> parse_items_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  std::vector<Item> out;
  const std::uint32_t n = r.count(15);
  for (std::uint32_t k = 0; k < n && !r.failed(); ++k) {
    Item i;
    const std::uint8_t kind = r.u8();
    if (kind != static_cast<std::uint8_t>(ItemKind::Certificate) &&
        kind != static_cast<std::uint8_t>(ItemKind::Key)) {
      r.bad();
    }
    i.kind = static_cast<ItemKind>(kind);
    i.object_id = r.object_id();
    i.label = r.label();
    i.certificate = r.bytes();
    i.capabilities = r.u8();
    const std::uint32_t c = r.count(5);
    for (std::uint32_t j = 0; j < c && !r.failed(); ++j) {
      const std::int32_t operation = r.i32();
      i.constraints[operation] = r.object_id();
    }
    out.push_back(std::move(i));
  }
  return done(r, std::move(out));
}

std::expected<std::vector<Identity>, std::int32_t> parse_identities_reply(
    std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  std::vector<Identity> out;
  const std::uint32_t n = r.count(15);
  for (std::uint32_t k = 0; k < n && !r.failed(); ++k) {
    Identity i;
    i.token_id = r.text();
    i.certificate_id = r.object_id();
    i.key_id = r.object_id();
    i.label = r.label();
    i.certificate = r.bytes();
    out.push_back(std::move(i));
  }
  return done(r, std::move(out));
}

std::expected<Bytes, std::int32_t> parse_signature_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  Bytes signature = r.bytes();
  return done(r, std::move(signature));
}

std::expected<std::vector<SlotInfo>, std::int32_t> parse_slots_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  std::vector<SlotInfo> out;
  const std::uint32_t n = r.count(8);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    SlotInfo slot;
    slot.slot = r.text();
    slot.token_id = r.text();
    out.push_back(std::move(slot));
  }
  return done(r, std::move(out));
}

std::expected<void, std::int32_t> parse_ok_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  if (r.finish()) return std::unexpected(kMalformed);
  return {};
}

std::expected<PinAttemptsReply, std::int32_t> parse_pin_attempts_reply(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (auto s = status(r); !s) return std::unexpected(s.error());
  PinAttemptsReply a;
  a.remaining = r.u8();
  a.maximum = r.u8();
  // A count above what a PIN can have is not a reply of ours.
  if (a.maximum == 0 || a.remaining > a.maximum) r.bad();
  return done(r, a);
}

Bytes frame(std::span<const std::uint8_t> body) {
  Bytes out;
  out.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::uint32_t frame_length(const std::uint8_t header[4]) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

}  // namespace tokend::wire
