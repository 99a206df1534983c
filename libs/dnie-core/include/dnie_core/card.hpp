#pragma once
// ATR identification and the card state derived from reader snapshots.

#include <optional>
#include <string>
#include <vector>

#include "dnie_core/types.hpp"

namespace dnie_core::card {

// One reader from a single PC/SC status query. `atr` is present only when the
// reader reported a card that is present and usable.
struct ReaderSnapshot {
  std::string name;
  std::optional<Bytes> atr;
  friend bool operator==(const ReaderSnapshot&, const ReaderSnapshot&) = default;
};

// The 20-byte ATR of a supported DNIe.
ByteView dnie_atr() noexcept;

Result<DnieVersion> identify(ByteView atr);
types::CardStatus status_from_snapshots(const std::vector<ReaderSnapshot>& snapshots);
std::vector<types::ReaderInfo> readers_from_snapshots(const std::vector<ReaderSnapshot>& snapshots);

}  // namespace dnie_core::card
