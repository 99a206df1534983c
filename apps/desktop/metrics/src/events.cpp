/*
 * Turns usage events into the JSON the analytics service takes, and maps outcomes to and from
 * their texts. capture builds one event object from name, the fields of the variant's alternative,
 * the shared context and utc_text; batch_body then wraps finished captures with the project key.
 * Outcome values become JSON strings through the header's adl_serializer specialisations, which
 * call text. Nothing here keeps state, so a result depends on the arguments alone.
 */
#include "tarnveil_metrics/events.hpp"

#include <array>
#include <cstdio>

namespace tarnveil_desktop_lib::metrics::events {
namespace {

// Indexed by the numeric value of AuthOutcome, so the order must match the enumerators: WrongPin
// is 1 and gives "wrong_pin". text and auth_outcome_from_json both rely on this; reordering one
// side alone would silently swap outcomes.
constexpr std::array<std::string_view, 4> kAuthTexts = {"success", "wrong_pin", "pin_blocked",
                                                        "card_error"};

// Joins several lambdas into one visitor for std::visit. Without a catch-all lambda, a new
// alternative in Event fails to compile until each visitor handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view text(SignOutcome outcome) noexcept {
  switch (outcome) {
    case SignOutcome::Success: return "success";
    case SignOutcome::Cancelled: return "cancelled";
    case SignOutcome::NoIdentity: return "no_identity";
    case SignOutcome::DocumentError: return "document_error";
    case SignOutcome::SigningError: return "signing_error";
    case SignOutcome::Other: break;
  }
  return "other";
}

std::string_view text(AuthOutcome outcome) noexcept {
  return kAuthTexts[static_cast<std::size_t>(outcome)];
}

// Codes are compared whole and case-sensitively, so "sameFile" gives DocumentError while an empty
// or unlisted code, even "success", falls through to Other.
SignOutcome from_code(std::string_view code) noexcept {
  if (code == "cancelled") return SignOutcome::Cancelled;
  for (std::string_view c : {"fileRead", "sameFile", "fileWrite", "invalidPdf", "unsupportedPdf",
                             "invalidPlacement"}) {
    if (code == c) return SignOutcome::DocumentError;
  }
  for (std::string_view c : {"notImplemented", "noSigningIdentity", "multipleSigningIdentities"}) {
    if (code == c) return SignOutcome::NoIdentity;
  }
  for (std::string_view c : {"signingFailed", "tsaUnavailable", "timestampRejected"}) {
    if (code == c) return SignOutcome::SigningError;
  }
  return SignOutcome::Other;
}

std::expected<AuthOutcome, std::string> auth_outcome_from_json(const nlohmann::json& value) {
  constexpr const char* kExpected =
      "expected one of `success`, `wrong_pin`, `pin_blocked`, `card_error`";
  if (!value.is_string()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", " + kExpected);
  }
  // Borrows the string inside value instead of copying it; the is_string check above must come
  // first, since get_ref throws on another type.
  const auto& s = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kAuthTexts.size(); ++i) {
    if (s == kAuthTexts[i]) return static_cast<AuthOutcome>(i);
  }
  return std::unexpected("unknown variant `" + s + "`, " + kExpected);
}

std::string_view name(const Event& event) noexcept {
  return std::visit(Overloaded{
                        [](const AppInstalled&) { return std::string_view("app_installed"); },
                        [](const AppOpened&) { return std::string_view("app_opened"); },
                        [](const PdfSignature&) { return std::string_view("pdf_signature"); },
                        [](const BrowserAuthentication&) {
                          return std::string_view("browser_authentication");
                        },
                    },
                    event);
}

// Splits the time into whole days and seconds of the day, then turns the days into a date by
// integer arithmetic alone, without the time zone or the C library's calendar.
std::string utc_text(std::int64_t time) {
  std::int64_t days = time / 86400;
  std::int64_t secs = time % 86400;
  // Division truncates toward zero, so times before 1970 need moving to the previous day: -1 gives
  // days 0 and secs -1, corrected to day -1 and 86399, which prints as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Days to a civil date in 400-year eras counted from 0000-03-01.
  const std::int64_t z = days + 719468;
  // Rounds down for negative z as well: z = -1 gives era -1, which leaves doe at 146096, the last
  // day of that era, so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would give a year
  // 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts a leap day at the end of the year. For time 0, doy is
  // 306 and mp is 10, so the month is January, and the year line adds 1 to 1969.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char out[64];
  // At least four digits of year, after the sign of a year before 0000.
  std::snprintf(out, sizeof out, "%s%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year < 0 ? "-" : "",
                static_cast<long long>(year < 0 ? -year : year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return out;
}

// nlohmann::json keeps object members in a std::map, ordered by std::string's comparison:
// ascending byte order, as the service's form wants.
nlohmann::json capture(const Event& event, const Context& context, std::string_view distinct_id,
                       std::int64_t time) {
  nlohmann::json properties = nlohmann::json::object();
  std::visit(Overloaded{
                 [](const AppInstalled&) {},
                 [](const AppOpened&) {},
                 [&](const PdfSignature& e) {
                   properties["outcome"] = e.outcome;
                   properties["first_attempt"] = e.first_attempt;
                 },
                 [&](const BrowserAuthentication& e) { properties["outcome"] = e.outcome; },
             },
             event);
  properties["app_version"] = context.app_version;
  properties["os"] = context.os;
  // An unknown version leaves the member out altogether rather than sending null.
  if (context.os_major_version) properties["os_version"] = *context.os_major_version;
  properties["$process_person_profile"] = false;
  properties["$geoip_disable"] = true;

  nlohmann::json out = nlohmann::json::object();
  out["event"] = std::string(name(event));
  out["distinct_id"] = std::string(distinct_id);
  out["timestamp"] = utc_text(time);
  out["properties"] = std::move(properties);
  return out;
}

nlohmann::json batch_body(std::string_view project_key, std::vector<nlohmann::json> events) {
  nlohmann::json out = nlohmann::json::object();
  out["api_key"] = std::string(project_key);
  // Made an array explicitly, so that an empty list of events still gives [] and not null.
  out["batch"] = nlohmann::json::array();
  for (auto& e : events) out["batch"].push_back(std::move(e));
  return out;
}

}  // namespace tarnveil_desktop_lib::metrics::events
