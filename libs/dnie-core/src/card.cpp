/*
 * Recognises a DNIe by comparing a card's ATR with one fixed value, and turns a list of reader
 * snapshots into an overall card status or a reader list. It works on data already collected and
 * sends nothing to a card.
 */
#include "dnie_core/card.hpp"

#include <algorithm>

namespace dnie_core::card {

namespace {
constexpr std::uint8_t kDnieAtr[20] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x6A, 0x44, 0x4E, 0x49,
                                       0x65, 0x10, 0x01, 0x01, 0x55, 0x04, 0x21, 0x03, 0x90, 0x00};
// All 20 bytes must match, so a longer, shorter or partly different ATR is not a DNIe.
bool is_dnie_atr(ByteView atr) { return std::ranges::equal(atr, dnie_atr()); }
}  // namespace

ByteView dnie_atr() noexcept { return ByteView(kDnieAtr, sizeof kDnieAtr); }

Result<DnieVersion> identify(ByteView atr) {
  if (is_dnie_atr(atr)) return DnieVersion::V4;
  return std::unexpected(Error::UnsupportedCard);
}

// The first reader holding a DNIe wins, even when an earlier reader holds another card. Only when
// none does is it decided between a foreign card and empty readers.
types::CardStatus status_from_snapshots(const std::vector<ReaderSnapshot>& snapshots) {
  if (snapshots.empty()) return types::CardStatus::no_reader();
  for (const auto& s : snapshots) {
    if (s.atr && is_dnie_atr(*s.atr)) return types::CardStatus::dnie(s.name, DnieVersion::V4);
  }
  bool any_card = std::ranges::any_of(snapshots, [](const auto& s) { return s.atr.has_value(); });
  return any_card ? types::CardStatus::unsupported() : types::CardStatus::no_card();
}

std::vector<types::ReaderInfo> readers_from_snapshots(const std::vector<ReaderSnapshot>& snapshots) {
  std::vector<types::ReaderInfo> out;
  out.reserve(snapshots.size());
  for (const auto& s : snapshots) out.push_back({s.name, s.atr.has_value()});
  return out;
}

}  // namespace dnie_core::card
