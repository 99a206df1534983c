/*
 * Pins down the exact text that leaves the events code: timestamps, event names, outcome names and
 * the JSON of single captures and whole batches. Most tests are tables of an input and its
 * expected text, walked by a loop that names the failing row. Captures are compared as dumped
 * strings, so a renamed, added or missing member shows up as a difference. The reading direction
 * is covered too, with sign error codes and authentication outcomes turned back into enum values.
 */
#include "tarnveil_metrics/events.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnveil_desktop_lib::metrics::events;

namespace {

// Taking nlohmann::json fixes the order of members in the text, because its objects keep their
// keys sorted; the expected strings below are written in that order.
std::string dump(const nlohmann::json& j) { return j.dump(); }

// The two contexts differ in os_major_version alone. They live at namespace scope because the
// table in ExactBytes holds references to them.
const Context kWithOs{.app_version = "0.2.0", .os_major_version = "12", .os = "linux"};
const Context kWithoutOs{.app_version = "0.2.0", .os_major_version = std::nullopt, .os = "linux"};
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

// Times are seconds since 1970, and those before it must round down to the earlier day. For -86401
// that is day -2 and second 86399, hence 1969-12-30T23:59:59Z; division that rounds towards zero
// would give day -1 and a negative second. Years are padded to four digits, grow beyond four after
// 9999 and take a minus sign below 0000. The last two rows are the limits of a 64-bit time.
TEST(UtcText, Times) {
  struct Case {
    std::int64_t time;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-86401, "1969-12-30T23:59:59Z"},
      {68169600, "1972-02-29T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {1767225599, "2025-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.time), c.text) << c.time;
}

// Compares whole captures byte for byte. With no OS version the "os_version" member is left out
// rather than written as null. "first_attempt" appears for signatures alone, and "outcome" for
// signatures and browser authentication. "$" sorts before letters, which puts the two "$" members
// at the front of "properties".
TEST(Capture, ExactBytes) {
  struct Case {
    const char* what;
    Event event;
    const Context& context;
    std::int64_t time;
    std::string json;
  } cases[] = {
      {"app opened, no OS version", AppOpened{}, kWithoutOs, 0,
       R"({"distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"app_opened",)"
       R"("properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"0.2.0","os":"linux"},)"
       R"("timestamp":"1970-01-01T00:00:00Z"})"},
      {"app installed", AppInstalled{}, kWithOs, -1,
       R"({"distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"app_installed",)"
       R"("properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"0.2.0","os":"linux","os_version":"12"},)"
       R"("timestamp":"1969-12-31T23:59:59Z"})"},
      {"retried signature with a document error", PdfSignature{false, SignOutcome::DocumentError}, kWithOs,
       68169600,
       R"({"distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"pdf_signature",)"
       R"("properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"0.2.0",)"
       R"("first_attempt":false,"os":"linux","os_version":"12","outcome":"document_error"},)"
       R"("timestamp":"1972-02-29T00:00:00Z"})"},
      {"first signature", PdfSignature{true, SignOutcome::Success}, kWithoutOs, 86399,
       R"({"distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"pdf_signature",)"
       R"("properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"0.2.0",)"
       R"("first_attempt":true,"os":"linux","outcome":"success"},)"
       R"("timestamp":"1970-01-01T23:59:59Z"})"},
      {"browser authentication", BrowserAuthentication{AuthOutcome::PinBlocked}, kWithOs, -86400,
       R"({"distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"browser_authentication",)"
       R"("properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"0.2.0",)"
       R"("os":"linux","os_version":"12","outcome":"pin_blocked"},)"
       R"("timestamp":"1969-12-31T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(capture(c.event, c.context, kId, c.time)), c.json) << c.what;
}

TEST(Capture, EveryOutcomeText) {
  // Signature outcomes are checked in the writing direction here; the texts are not read back, as
  // error codes go through from_code instead.
  const std::pair<SignOutcome, const char*> sign[] = {
      {SignOutcome::Success, "success"},           {SignOutcome::Cancelled, "cancelled"},
      {SignOutcome::NoIdentity, "no_identity"},    {SignOutcome::DocumentError, "document_error"},
      {SignOutcome::SigningError, "signing_error"}, {SignOutcome::Other, "other"}};
  for (auto [o, t] : sign) {
    EXPECT_EQ(capture(PdfSignature{true, o}, kWithOs, kId, 0)["properties"]["outcome"], t);
  }
  const std::pair<AuthOutcome, const char*> auth[] = {{AuthOutcome::Success, "success"},
                                                      {AuthOutcome::WrongPin, "wrong_pin"},
                                                      {AuthOutcome::PinBlocked, "pin_blocked"},
                                                      {AuthOutcome::CardError, "card_error"}};
  for (auto [o, t] : auth) {
    EXPECT_EQ(capture(BrowserAuthentication{o}, kWithOs, kId, 0)["properties"]["outcome"], t);
    // Reads the text just written back to the same enum value, so writer and reader cannot drift
    // apart. A result that holds an error compares unequal to an outcome.
    EXPECT_EQ(auth_outcome_from_json(t), o);
  }
}

TEST(SignOutcomeFromCode, Table) {
  // Codes match exactly, by case and length: "cancelled" is Cancelled, but "Cancelled" falls to
  // Other, as does "invalidPlacement " with its trailing space. The outcome text "success" is no
  // error code and also gives Other. Several codes share one outcome, so a new code needs its own
  // row or it counts as Other.
  const std::pair<const char*, SignOutcome> cases[] = {
      {"cancelled", SignOutcome::Cancelled},
      {"Cancelled", SignOutcome::Other},
      {"", SignOutcome::Other},
      {"wrongPin", SignOutcome::Other},
      {"internal", SignOutcome::Other},
      {"success", SignOutcome::Other},
      {"fileRead", SignOutcome::DocumentError},
      {"sameFile", SignOutcome::DocumentError},
      {"fileWrite", SignOutcome::DocumentError},
      {"invalidPdf", SignOutcome::DocumentError},
      {"unsupportedPdf", SignOutcome::DocumentError},
      {"invalidPlacement", SignOutcome::DocumentError},
      {"invalidPlacement ", SignOutcome::Other},
      {"notImplemented", SignOutcome::NoIdentity},
      {"noSigningIdentity", SignOutcome::NoIdentity},
      {"multipleSigningIdentities", SignOutcome::NoIdentity},
      {"signingFailed", SignOutcome::SigningError},
      {"tsaUnavailable", SignOutcome::SigningError},
      {"timestampRejected", SignOutcome::SigningError},
  };
  // The quotes in the message make an empty code or a trailing space visible when a row fails.
  for (auto [code, outcome] : cases) EXPECT_EQ(from_code(code), outcome) << '"' << code << '"';
}

TEST(AuthOutcomeReading, Strict) {
  EXPECT_EQ(auth_outcome_from_json("pin_blocked"), AuthOutcome::PinBlocked);
  // Near misses in case, separator or spacing are refused, and so are values that are not strings.
  for (const nlohmann::json& bad : {nlohmann::json("WRONG_PIN"), nlohmann::json("wrong-pin"),
                                    nlohmann::json("Wrong_Pin"), nlohmann::json("wrong_pin "),
                                    nlohmann::json(""), nlohmann::json(1), nlohmann::json(nullptr)}) {
    auto r = auth_outcome_from_json(bad);
    // ASSERT stops the test here, because error() must not be called on a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << bad.dump();
    // Values of the wrong type must list the accepted names in their message as well, not just
    // unknown strings.
    EXPECT_NE(r.error().find("`success`, `wrong_pin`, `pin_blocked`, `card_error`"), std::string::npos)
        << r.error();
  }
  EXPECT_EQ(auth_outcome_from_json("WRONG_PIN").error(),
            "unknown variant `WRONG_PIN`, expected one of `success`, `wrong_pin`, `pin_blocked`, `card_error`");
}

TEST(BatchBody, MembersAndOrder) {
  // An empty batch still carries its "batch" member, as an empty array.
  EXPECT_EQ(dump(batch_body("phc_key", {})), R"({"api_key":"phc_key","batch":[]})");
  // Both captures share context, id and time, so they differ in the event name alone and a swapped
  // order would show.
  auto a = capture(AppInstalled{}, kWithoutOs, kId, 5);
  auto b = capture(AppOpened{}, kWithoutOs, kId, 5);
  auto body = batch_body("phc_key", {a, b});
  // The expected text is put together from the two dumps, which shows that captures enter the
  // batch unchanged and in the order given.
  EXPECT_EQ(dump(body), R"({"api_key":"phc_key","batch":[)" + dump(a) + "," + dump(b) + "]}");
}

// These are the same texts that captures carry in their "event" member.
TEST(EventNames, Table) {
  EXPECT_EQ(name(AppInstalled{}), "app_installed");
  EXPECT_EQ(name(AppOpened{}), "app_opened");
  EXPECT_EQ(name(PdfSignature{true, SignOutcome::Other}), "pdf_signature");
  EXPECT_EQ(name(BrowserAuthentication{AuthOutcome::Success}), "browser_authentication");
}
