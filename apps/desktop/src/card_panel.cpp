/*
 * Builds the JSON for the card tab from the certificates found for the token, and reads the PIN
 * attempts from the card itself in a separate function. The number of distinct token ids decides
 * the reply: several give "multipleCards", one gives the certificates, and none leads to a search
 * for the reason through the extension state and then the readers. All outside input, the clock
 * included, arrives through Sources, so read_panel can run on substitutes.
 */
#include "card_panel.hpp"

#include <algorithm>

#include "dnie_core/certificates.hpp"
#include "dnie_core/pcsc_card.hpp"
#include "keychain_signer/keychain_signer.hpp"
#include "token_extension.hpp"

namespace tarnveil_desktop_lib::card_panel {
namespace {

using commands::Json;
using dnie_core::card::ReaderSnapshot;
using dnie_core::certificates::CertificateSummary;

constexpr std::int64_t kExpiringSoonBelow = 2'592'001;  // 30 days left still counts
constexpr std::int64_t kDay = 86'400;

const char* version_text(dnie_core::card::DnieVersion version) {
  return version == dnie_core::card::DnieVersion::V3 ? "v3" : "v4";
}

// Turns an absent value into JSON null, so the key stays in the reply.
Json nullable(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

// A missing certificate becomes null. Both ends of the period count as inside it: at exactly
// not_before or not_after the certificate is neither "notYetValid" nor "expired".
Json certificate_json(const std::optional<CertificateSummary>& summary, std::int64_t now) {
  if (!summary) return nullptr;
  const char* validity = "valid";
  if (now < summary->not_before) {
    validity = "notYetValid";
  } else if (summary->not_after < now) {
    // The two tests above leave a difference of zero or more. Exactly 30 days is 2,592,000
    // seconds, below the limit, so "expiringSoon"; one second more is "valid".
    validity = "expired";
  } else if (summary->not_after - now < kExpiringSoonBelow) {
    validity = "expiringSoon";
  }
  // Rounds down to whole days, so 86,399 seconds left shows 0 days although the certificate has
  // not expired. The max keeps an expired one at 0 instead of a negative count.
  std::int64_t days_left = std::max<std::int64_t>(summary->not_after - now, 0) / kDay;
  return {{"issuer", summary->issuer},
          {"notBefore", summary->not_before},
          {"notAfter", summary->not_after},
          {"validity", validity},
          {"daysLeft", days_left}};
}

Json one_token(const std::vector<CertificateSummary>& summaries, const Sources& sources,
               std::int64_t now) {
  using dnie_core::types::KeyKind;
  std::optional<CertificateSummary> authentication, signing;
  for (const auto& summary : summaries) {
    // The first certificate of each kind wins and later ones are ignored.
    auto& slot = summary.kind == KeyKind::Authentication ? authentication : signing;
    if (!slot) slot = summary;
  }
  // Past this point at least one slot is filled, which the holder line relies on when it falls
  // back to signing.
  if (!authentication && !signing) return {{"kind", "noCard"}, {"reader", nullptr}};
  Json holder = {{"name", authentication ? authentication->name : signing->name}};
  Json reader = nullptr;
  // A failed listing is not an error here: the reader stays null and the certificates are still
  // shown.
  if (auto snapshots = sources.snapshots()) reader = nullable(card_reader(*snapshots));
  return {{"kind", "ready"},
          {"holder", std::move(holder)},
          {"reader", std::move(reader)},
          {"authentication", certificate_json(authentication, now)},
          {"signing", certificate_json(signing, now)}};
}

Json no_token(const Sources& sources) {
  // The extension comes first because without it no certificates could be published, whatever the
  // readers hold.
  switch (sources.extension_state()) {
    case 0: break;
    case 1: return {{"kind", "extensionUnavailable"}, {"reason", "notInstalled"}};
    default: return {{"kind", "extensionUnavailable"}, {"reason", "disabled"}};
  }
  auto snapshots = sources.snapshots();
  // A failed listing is shown as a missing card with no reader, not as a command error.
  if (!snapshots) return {{"kind", "noCard"}, {"reader", nullptr}};
  using Kind = dnie_core::types::CardStatus::Kind;
  switch (dnie_core::card::status_from_snapshots(*snapshots).kind) {
    case Kind::NoReader: return {{"kind", "noReader"}};
    case Kind::NoCard:
      return {{"kind", "noCard"},
              {"reader", snapshots->empty() ? Json(nullptr) : reader_dto(snapshots->front())}};
    case Kind::Unsupported: return {{"kind", "unsupportedCard"}};
    case Kind::Dnie: break;
  }
  // A DNIe is inserted but no readable certificate has been found for it, so the panel reports
  // that reading is under way.
  return {{"kind", "reading"}, {"reader", nullable(card_reader(*snapshots))}};
}

}  // namespace

Json reader_dto(const ReaderSnapshot& snapshot) {
  Json version = nullptr;
  if (snapshot.atr) {
    if (auto identified = dnie_core::card::identify(*snapshot.atr)) version = version_text(*identified);
  }
  return {{"name", snapshot.name}, {"version", std::move(version)}};
}

std::optional<Json> card_reader(const std::vector<ReaderSnapshot>& snapshots) {
  // Two passes, so that a DNIe wins whatever its position: with another card in the first reader
  // and a DNIe in the second, the second is returned. A single pass would stop at the first.
  for (const auto& snapshot : snapshots) {
    if (!snapshot.atr) continue;
    if (auto identified = dnie_core::card::identify(*snapshot.atr)) {
      return Json{{"name", snapshot.name}, {"version", version_text(*identified)}};
    }
  }
  for (const auto& snapshot : snapshots) {
    if (snapshot.atr) return Json{{"name", snapshot.name}, {"version", nullptr}};
  }
  return std::nullopt;
}

commands::CommandResult<Json> read_panel(const Sources& sources) {
  auto certificates = sources.token_certificates();
  if (!certificates) {
    return std::unexpected(commands::CommandError::create("internal", certificates.error()));
  }
  // Read once, so both certificates are judged against the same moment.
  const std::int64_t now = sources.now();

  std::vector<std::string> tokens;
  std::vector<CertificateSummary> summaries;
  for (const auto& certificate : *certificates) {
    auto summary = dnie_core::certificates::certificate_summary(certificate.certificate);
    // A certificate that cannot be summarised is dropped together with its token id, so a token
    // with nothing else counts as absent.
    if (!summary) continue;
    tokens.push_back(certificate.token_id);
    summaries.push_back(std::move(*summary));
  }
  // std::unique removes only neighbouring duplicates, hence the sort: two certificates of one
  // token leave one id. Afterwards the ids no longer line up with the summaries, which is fine
  // because summaries are used only when a single id remains.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());

  if (tokens.size() > 1) return Json{{"kind", "multipleCards"}};
  if (tokens.size() == 1) return one_token(summaries, sources, now);
  return no_token(sources);
}

Sources system_sources() {
  Sources sources;
  // The lambdas capture nothing, so the returned Sources can be kept or copied freely.
  sources.token_certificates = []() -> std::expected<std::vector<SourceCertificate>, std::string> {
    auto found = keychain_signer::token_certificates();
    if (!found) return std::unexpected(found.error().message());
    std::vector<SourceCertificate> certificates;
    certificates.reserve(found->size());
    for (auto& certificate : *found) {
      certificates.push_back({std::move(certificate.token_id), std::move(certificate.certificate)});
    }
    return certificates;
  };
  sources.snapshots = [] { return dnie_core::pcsc_card::PcscCard::snapshots(); };
  sources.extension_state = [] { return token_extension::extension_state(); };
  sources.now = [] { return commands::unix_now(); };
  return sources;
}

commands::CommandResult<Json> read_panel() { return read_panel(system_sources()); }

}  // namespace tarnveil_desktop_lib::card_panel

namespace tarnveil_desktop_lib::pin_check {

commands::CommandResult<commands::Json> read_from_card() {
  auto remaining = [] {
    auto card = dnie_core::pcsc_card::PcscCard::create();
    return card.pin_attempts();
  }();  // the card is released, and so reset, before the reply is built
  // Uses the same mapping as the card handle commands, so the page meets the same error codes on
  // both routes.
  if (!remaining) return std::unexpected(commands::CommandError::from_card_error(remaining.error()));
  return commands::pin_attempts_dto(*remaining);
}

}  // namespace tarnveil_desktop_lib::pin_check
