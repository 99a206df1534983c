/*
 * Lists the PC/SC readers with their cards and picks the one that holds a DNIe. reader_entries()
 * does the querying; snapshots(), readers(), status() and dnie_reader() are built on its result
 * and ask again on each call. The file also keeps the rule that stops further secure channels once
 * a card has refused one: note_channel_failure() records it and check_channel_allowed() enforces
 * it.
 */
#include <algorithm>
#include <ostream>

#include "dnie_core/pcsc_transport.hpp"
#include "ovek/utf8.hpp"
#include "pcsc_api.hpp"

namespace dnie_core::pcsc_card {

namespace detail {


}  // namespace detail

namespace {

// No PC/SC service or no reader: the machine simply has no reader to show.
bool means_no_reader(StatusCode c) {
  return c == code::kNoService || c == code::kServiceStopped || c == code::kNoReadersAvailable;
}

// Splits the NUL-separated list into names: the bytes "A", 0, "B", 0, 0 give "A" and "B".
std::vector<Bytes> split_multi_string(const Bytes& multi) {
  std::vector<Bytes> names;
  auto it = multi.begin();
  while (it != multi.end()) {
    auto nul = std::find(it, multi.end(), std::uint8_t{0});
    if (nul == it) break;  // the empty name that ends the list
    names.emplace_back(it, nul);
    // A last name without its NUL is still accepted; the iterator then stays at the end instead of
    // stepping past it.
    it = nul == multi.end() ? nul : nul + 1;
  }
  return names;
}

}  // namespace

// Opens a PC/SC context of its own, takes one picture of the readers and releases the context. An
// absent service or reader gives an empty list; other PC/SC failures become Error::NoReader.
Result<std::vector<ReaderEntry>> PcscCard::reader_entries(const detail::Environment& env) {
  using namespace detail;
  PcscApi& api = *env.api;
  auto failure = [](StatusCode c) -> Result<std::vector<ReaderEntry>> {
    if (means_no_reader(c)) return std::vector<ReaderEntry>{};
    return std::unexpected(Error::NoReader);
  };

  Context context = 0;
  if (StatusCode rv = api.establish_context(Scope::User, context); rv != 0) return failure(rv);

  // A lambda, so that its early returns all come back to the single release_context() below.
  auto query = [&]() -> Result<std::vector<ReaderEntry>> {
    Bytes multi;
    if (StatusCode rv = api.list_readers(context, multi); rv != 0) return failure(rv);
    std::vector<Bytes> names = split_multi_string(multi);
    if (names.empty()) return std::vector<ReaderEntry>{};

    std::vector<ReaderState> states;
    states.reserve(names.size());
    // An unaware state together with the timeout of 0 below makes PC/SC report the present state
    // at once instead of waiting for a change.
    for (auto& n : names) states.push_back(ReaderState{n, kStateUnaware, 0, {}});
    if (StatusCode rv = api.get_status_change(context, 0, states); rv != 0) return failure(rv);

    std::vector<ReaderEntry> entries;
    entries.reserve(states.size());
    for (auto& s : states) {
      ReaderEntry e;
      e.snapshot.name = ovek::utf8::lossy(ovek::utf8::as_chars(s.name));
      // Mute, exclusive and in-use bits are not looked at: a present card shows its ATR.
      if ((s.event_state & kPresenceMask) == kStatePresent) e.snapshot.atr = s.atr;
      // Moved only after the display name has been made from it. The raw bytes are kept because
      // the lossy name may no longer match what PC/SC knows.
      e.raw_name = std::move(s.name);
      entries.push_back(std::move(e));
    }
    return entries;
  };
  auto result = query();
  api.release_context(context);
  return result;
}

Result<std::vector<card::ReaderSnapshot>> PcscCard::snapshots(const detail::Environment& env) {
  auto entries = reader_entries(env);
  if (!entries) return std::unexpected(entries.error());
  std::vector<card::ReaderSnapshot> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.snapshot));
  return out;
}

Result<std::vector<card::ReaderSnapshot>> PcscCard::snapshots() {
  return snapshots(*detail::system_environment());
}

PcscCard::PcscCard(std::shared_ptr<const detail::Environment> env) noexcept
    : env_(std::move(env)), clock_(remembered_pin::steady_clock()) {}
PcscCard::PcscCard(PcscCard&&) noexcept = default;
PcscCard& PcscCard::operator=(PcscCard&&) noexcept = default;
PcscCard::~PcscCard() = default;

PcscCard PcscCard::create() { return PcscCard(detail::system_environment()); }
PcscCard PcscCard::create(std::shared_ptr<const detail::Environment> env) {
  return PcscCard(std::move(env));
}
PcscCard PcscCard::with_clock(PcscCard card, remembered_pin::MonotonicClock clock) {
  card.clock_ = std::move(clock);
  return card;
}
PcscCard PcscCard::with_random(PcscCard card, std::shared_ptr<terminal::RandomSource> random) {
  card.random_ = std::move(random);
  return card;
}

// Works from a fresh snapshot and does not touch an open session; the same holds for status().
Result<std::vector<types::ReaderInfo>> PcscCard::readers() {
  auto s = snapshots(*env_);
  if (!s) return std::unexpected(s.error());
  return card::readers_from_snapshots(*s);
}

Result<types::CardStatus> PcscCard::status() {
  auto s = snapshots(*env_);
  if (!s) return std::unexpected(s.error());
  return card::status_from_snapshots(*s);
}

// Gives the raw name of the reader to connect to, or the error that says why there is none.
Result<Bytes> PcscCard::dnie_reader() {
  auto entries = reader_entries(*env_);
  if (!entries) return std::unexpected(entries.error());
  std::vector<card::ReaderSnapshot> snaps;
  for (const auto& e : *entries) snaps.push_back(e.snapshot);
  // Uses the same judgement as status(), so both agree on what counts as a usable card.
  switch (card::status_from_snapshots(snaps).kind) {
    case types::CardStatus::Kind::NoReader: return std::unexpected(Error::NoReader);
    case types::CardStatus::Kind::NoCard: return std::unexpected(Error::NoCard);
    case types::CardStatus::Kind::Unsupported: return std::unexpected(Error::UnsupportedCard);
    case types::CardStatus::Kind::Dnie: break;
  }
  // The display name may be ambiguous or mangled; connect by the raw name.
  for (const auto& e : *entries) {
    // With several DNIe cards present, the first in PC/SC's order is taken.
    if (e.snapshot.atr && card::identify(*e.snapshot.atr)) return e.raw_name;
  }
  return std::unexpected(Error::UnsupportedCard);
}

// Remembers a refusal only if the external authentication had already been sent. Earlier failures,
// and errors of other kinds, leave the card open to another try.
void PcscCard::note_channel_failure(const Error& error, bool external_authenticate_sent) noexcept {
  if (external_authenticate_sent &&
      (error == Error::UnsupportedCard || error == Error::ChannelLost)) {
    state_.channel_refused = true;
  }
}

// To be called before a channel is opened. After a recorded refusal it also drops the session, so
// no old channel stays in use.
Result<void> PcscCard::check_channel_allowed() {
  if (!state_.channel_refused) return {};
  state_.session.reset();
  return std::unexpected(Error::UnsupportedCard);
}

std::string debug_text(const PcscCard& c) {
  return std::string("PcscCard { channel_refused: ") + (c.channel_refused() ? "true" : "false") +
         ", session_open: " + (c.session_open() ? "true" : "false") +
         ", connections: " + std::to_string(c.connections()) +
         ", channels: " + std::to_string(c.channels()) + " }";
}
std::ostream& operator<<(std::ostream& os, const PcscCard& c) { return os << debug_text(c); }

}  // namespace dnie_core::pcsc_card
