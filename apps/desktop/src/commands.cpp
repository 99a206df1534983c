/*
 * Answers the card commands in JSON and defines the error type they share. Each command passes a
 * body to with_card, which holds the handle's lock while the body talks to the card. The first
 * card call that fails ends the command with a CommandError, so the page gets a full reply or an
 * error, not a partial one. The clock and the PIN attempts record are also used by the card panel.
 */
#include "commands.hpp"

#include <chrono>

namespace tarnveil_desktop_lib::commands {
namespace {

using dnie_core::error::Error;
using Tag = Error::Tag;

// The results are string literals because CommandError keeps the bare pointer and does not own the
// text.
const char* card_error_code(Tag tag) {
  switch (tag) {
    case Tag::NoReader: return "noReader";
    case Tag::NoCard: return "noCard";
    case Tag::UnsupportedCard: return "unsupportedCard";
    case Tag::ChannelLost: return "secureChannelLost";
    case Tag::InvalidPinFormat: return "invalidPin";
    case Tag::WrongPin: return "wrongPin";
    case Tag::PinBlocked: return "pinBlocked";
    case Tag::PinNotVerified: return "pinNotVerified";
    case Tag::InvalidDigestInfo: return "invalidDigestInfo";
    case Tag::NotImplemented: return "notImplemented";
  }
  // Reached by a tag without a case above. The switch has no default, which lets compilers warn
  // when a new tag is not handled.
  return "internal";
}

CommandError card_state_unavailable() {
  return CommandError::create("internal", "the card state is unavailable");
}

// A kind other than Signing is reported as "authentication".
const char* key_kind_text(dnie_core::types::KeyKind kind) {
  return kind == dnie_core::types::KeyKind::Signing ? "signing" : "authentication";
}

// Runs `body` on the card back end under the handle's lock, refusing a broken lock.
template <class Body>
CommandResult<Json> with_card(CardHandle& handle, Body body) {
  // `held` has to live until the body returns, since the lock goes with it. Bodies should
  // therefore return finished JSON and not keep the card reference.
  auto held = handle.lock();
  // The null test covers a handle without a card back end; without it the double dereference below
  // would be undefined behaviour.
  if (held.was_broken() || !*held) return std::unexpected(card_state_unavailable());
  return body(**held);
}

}  // namespace

CommandError CommandError::create(const char* code, std::string message) {
  return CommandError(code, std::move(message), std::nullopt);
}

CommandError CommandError::from_card_error(const Error& error) {
  std::optional<std::uint8_t> remaining;
  // The count is taken for a wrong PIN alone. A blocked PIN is told by its code and carries no
  // "remaining".
  if (error.tag() == Tag::WrongPin) remaining = error.attempts_left();
  return CommandError(card_error_code(error.tag()), error.message(), remaining);
}

Json CommandError::to_json() const {
  Json json = {{"code", code_}, {"message", message_}};
  // Tests presence, not value, so a count of 0 is still written.
  if (remaining_) json["remaining"] = *remaining_;
  return json;
}

bool operator==(const CommandError& a, const CommandError& b) {
  // The string_view compares the text of the codes; comparing the pointers could tell equal
  // literals apart when they sit at different addresses.
  return std::string_view(a.code_) == b.code_ && a.message_ == b.message_ &&
         a.remaining_ == b.remaining_;
}

std::int64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Json pin_attempts_dto(std::uint8_t remaining) {
  // With 2 left the reply is {"remaining":2,"max":3,"blocked":false}; "blocked" turns true at 0.
  return {{"remaining", remaining}, {"max", 3}, {"blocked", remaining == 0}};
}

// The comparison is strict, so a certificate is not expired at the very second of not_after, in
// line with the card panel. A start date in the future is not marked here; the page can see it
// from "notBefore".
Json certificate_dto(const dnie_core::types::Certificate& certificate, std::int64_t now) {
  return {{"kind", key_kind_text(certificate.kind)},
          {"subject", certificate.subject},
          {"issuer", certificate.issuer},
          {"serialNumber", certificate.serial},
          {"notBefore", certificate.not_before},
          {"notAfter", certificate.not_after},
          {"expired", certificate.not_after < now}};
}

CommandResult<Json> card_status(CardHandle& handle) {
  return with_card(handle, [](dnie_core::dnie::Dnie& card) -> CommandResult<Json> {
    // Readers and status are two separate card calls under one lock, so no other user of the
    // handle can come between them.
    auto readers = card.readers();
    if (!readers) return std::unexpected(CommandError::from_card_error(readers.error()));
    auto status = card.status();
    if (!status) return std::unexpected(CommandError::from_card_error(status.error()));

    Json reader_list = Json::array();
    for (const auto& reader : *readers) {
      reader_list.push_back({{"name", reader.name}, {"cardPresent", reader.card_present}});
    }
    using Kind = dnie_core::types::CardStatus::Kind;
    Json state;
    switch (status->kind) {
      case Kind::NoReader: state = {{"kind", "noReader"}}; break;
      case Kind::NoCard: state = {{"kind", "noCard"}}; break;
      case Kind::Unsupported: state = {{"kind", "unsupportedCard"}}; break;
      case Kind::Dnie:
        // The reader name and version are given only for a DNIe; the other states carry just their
        // kind.
        state = {{"kind", "ready"},
                {"reader", status->reader},
                {"version", status->version == dnie_core::card::DnieVersion::V3 ? "v3" : "v4"}};
        break;
    }
    return Json{{"readers", std::move(reader_list)}, {"card", std::move(state)}};
  });
}

CommandResult<Json> pin_attempts(CardHandle& handle) {
  return with_card(handle, [](dnie_core::dnie::Dnie& card) -> CommandResult<Json> {
    auto remaining = card.pin_attempts();
    if (!remaining) return std::unexpected(CommandError::from_card_error(remaining.error()));
    return pin_attempts_dto(*remaining);
  });
}

CommandResult<Json> card_certificates(CardHandle& handle) {
  return with_card(handle, [](dnie_core::dnie::Dnie& card) -> CommandResult<Json> {
    // Authentication is read first, and if that fails signing is not tried. Both are required, so
    // one unreadable certificate fails the whole command.
    auto authentication = card.certificate(dnie_core::types::KeyKind::Authentication);
    if (!authentication) {
      return std::unexpected(CommandError::from_card_error(authentication.error()));
    }
    auto signing = card.certificate(dnie_core::types::KeyKind::Signing);
    if (!signing) return std::unexpected(CommandError::from_card_error(signing.error()));
    // Taken once, after both reads, so the two "expired" flags refer to the same second.
    auto now = unix_now();
    return Json{{"authentication", certificate_dto(*authentication, now)},
                {"signing", certificate_dto(*signing, now)}};
  });
}

}  // namespace tarnveil_desktop_lib::commands
