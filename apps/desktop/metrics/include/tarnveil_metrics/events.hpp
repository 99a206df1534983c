#pragma once
// The usage events the desktop program reports, and their JSON form for the analytics
// service's batch interface. No state and no input or output here.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnveil_desktop_lib::metrics::events {

// The result of one signing attempt.
enum class SignOutcome { Success, Cancelled, NoIdentity, DocumentError, SigningError, Other };

// The result of one PIN authentication made through the token extension.
enum class AuthOutcome { Success, WrongPin, PinBlocked, CardError };

std::string_view text(SignOutcome outcome) noexcept;
std::string_view text(AuthOutcome outcome) noexcept;

// The outcome for a failed signing command from its error code; never Success.
SignOutcome from_code(std::string_view code) noexcept;

// Reads an AuthOutcome from a JSON value: exactly one of the four texts, case-sensitive.
// The error is the reader's message naming the accepted texts.
std::expected<AuthOutcome, std::string> auth_outcome_from_json(const nlohmann::json& value);

struct AppInstalled {
  bool operator==(const AppInstalled&) const = default;
};
struct AppOpened {
  bool operator==(const AppOpened&) const = default;
};
struct PdfSignature {
  bool first_attempt;
  SignOutcome outcome;
  bool operator==(const PdfSignature&) const = default;
};
struct BrowserAuthentication {
  AuthOutcome outcome;
  bool operator==(const BrowserAuthentication&) const = default;
};

using Event = std::variant<AppInstalled, AppOpened, PdfSignature, BrowserAuthentication>;

// An event with the time it arose: signed Unix seconds, UTC.
using TimedEvent = std::pair<Event, std::int64_t>;

// "app_installed", "app_opened", "pdf_signature" or "browser_authentication".
std::string_view name(const Event& event) noexcept;

// The running application as every event describes it; fixed after start-up.
struct Context {
  std::string app_version;                    // major.minor.patch
  std::optional<std::string> os_major_version;  // digits only; none when unknown
  std::string os = "linux";
};

// Unix seconds as YYYY-MM-DDTHH:MM:SSZ (proleptic Gregorian, any signed 64-bit time).
std::string utc_text(std::int64_t time);

// One event in the capture form: {"distinct_id","event","properties","timestamp"}, every
// object's members in ascending byte order.
nlohmann::json capture(const Event& event, const Context& context, std::string_view distinct_id,
                       std::int64_t time);

// The body of one upload: {"api_key": project_key, "batch": events in the given order}.
nlohmann::json batch_body(std::string_view project_key, std::vector<nlohmann::json> events);

}  // namespace tarnveil_desktop_lib::metrics::events

namespace nlohmann {
template <>
struct adl_serializer<tarnveil_desktop_lib::metrics::events::SignOutcome> {
  static void to_json(json& j, tarnveil_desktop_lib::metrics::events::SignOutcome o) {
    j = std::string(tarnveil_desktop_lib::metrics::events::text(o));
  }
};
template <>
struct adl_serializer<tarnveil_desktop_lib::metrics::events::AuthOutcome> {
  static void to_json(json& j, tarnveil_desktop_lib::metrics::events::AuthOutcome o) {
    j = std::string(tarnveil_desktop_lib::metrics::events::text(o));
  }
};
}  // namespace nlohmann
