#pragma once
// The one error of every desktop command, and the three commands that answer from the card
// handle (which always holds the mock card).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dnie_core/dnie.hpp"
#include "dnie_core/error.hpp"
#include "dnie_core/types.hpp"
#include "ovek/guarded.hpp"

namespace tarnveil_desktop_lib::commands {

class CommandError {
 public:
  // `code` must be one of the codes the page knows (a string literal).
  static CommandError create(const char* code, std::string message);
  static CommandError from_card_error(const dnie_core::Error& error);

  const char* code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  std::optional<std::uint8_t> remaining() const noexcept { return remaining_; }

  // {"code","message"} plus "remaining" only when present.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const CommandError&, const CommandError&);

 private:
  CommandError(const char* code, std::string message, std::optional<std::uint8_t> remaining)
      : code_(code), message_(std::move(message)), remaining_(remaining) {}
  const char* code_;
  std::string message_;
  std::optional<std::uint8_t> remaining_;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// The card handle: the process's one card back end behind a lock that breaks when a holder
// fails while holding it.
using CardHandle = ovek::Guarded<std::unique_ptr<dnie_core::dnie::Dnie>>;

// Reply records, already in their JSON form (keys in the page's order).
using Json = nlohmann::ordered_json;

// {"readers":[{"name","cardPresent"}...],"card":{"kind":...}}
CommandResult<Json> card_status(CardHandle& handle);
// {"remaining","max":3,"blocked"}
CommandResult<Json> pin_attempts(CardHandle& handle);
// {"authentication":CertificateDto,"signing":CertificateDto}
CommandResult<Json> card_certificates(CardHandle& handle);

Json pin_attempts_dto(std::uint8_t remaining);
Json certificate_dto(const dnie_core::types::Certificate& certificate, std::int64_t now);

// Seconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t unix_now();

}  // namespace tarnveil_desktop_lib::commands
