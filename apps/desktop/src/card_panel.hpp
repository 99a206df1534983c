#pragma once
// What the card tab shows: the holder, the reader and the two certificates as the token
// extension publishes them in the keychain, or why there is nothing to show. It never
// connects to a card; the PIN check is the one body here that does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "dnie_core/card.hpp"

namespace tarnveil_desktop_lib::card_panel {

struct SourceCertificate {
  std::string token_id;
  std::vector<std::uint8_t> certificate;  // DER
};

// Where the panel reads from; system_sources() gives the real ones.
struct Sources {
  // The own token's certificates, or the keychain error's display text.
  std::function<std::expected<std::vector<SourceCertificate>, std::string>()> token_certificates;
  // A zero-wait reader listing (no card connection).
  std::function<dnie_core::Result<std::vector<dnie_core::card::ReaderSnapshot>>()> snapshots;
  std::function<std::uint8_t()> extension_state;
  std::function<std::int64_t()> now;
};
Sources system_sources();

// The CardPanelDto JSON.
commands::CommandResult<commands::Json> read_panel();
commands::CommandResult<commands::Json> read_panel(const Sources& sources);

// {"name","version"} with the version of an ATR that identifies as a DNIe, else null.
commands::Json reader_dto(const dnie_core::card::ReaderSnapshot& snapshot);
// The first reader with a DNIe, else the first with any card (version null), else none.
std::optional<commands::Json> card_reader(const std::vector<dnie_core::card::ReaderSnapshot>& snapshots);

}  // namespace tarnveil_desktop_lib::card_panel

namespace tarnveil_desktop_lib::pin_check {

// Opens the card on a connection of its own, asks the attempts left without spending one,
// and releases it (which resets the card): the PinAttemptsDto JSON.
commands::CommandResult<commands::Json> read_from_card();

}  // namespace tarnveil_desktop_lib::pin_check
