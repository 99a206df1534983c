/*
 * Runs read_panel against fake sources and compares the JSON it answers. A Fake holds the
 * certificates, the reader list, the extension state and any keychain failure, and exposes them
 * through callbacks, with the clock fixed at kNow. Certificates are real DER built for each case
 * with dates relative to that clock. The cases with a token check holder, reader and validity;
 * those without one check the reason given for the missing token.
 */
#include "card_panel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "dnie_core/certificates.hpp"
#include "testkit/pki.hpp"

namespace {

using namespace tarnveil_desktop_lib;
using commands::Json;
using dnie_core::card::ReaderSnapshot;
using Bytes = std::vector<std::uint8_t>;

// Seconds since 1970. Every validity date in the tests is an offset from this value, so the
// results do not depend on the day they run.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// A holder certificate: nonRepudiation makes it the signing one, digitalSignature alone the
// authentication one.
Bytes certificate(const char* name, bool signing, std::int64_t not_before, std::int64_t not_after) {
  namespace kit = testkit::pki;
  // Static, so one RSA key is generated on the first call and used for all certificates;
  // generating one for each would slow the tests.
  static const kit::Pkey key = kit::rsa_key(2048);
  const kit::Cert x = kit::certificate(
      {.subject = {{"CN", name}},
       .issuer = kit::Name{{"CN", "AC DNIE 004"}},
       .serial = 7,
       .not_before = kit::Time::at(static_cast<std::time_t>(not_before)),
       .not_after = kit::Time::at(static_cast<std::time_t>(not_after)),
       .extensions = {kit::key_usage(signing ? "nonRepudiation" : "digitalSignature")}},
      key.get());
  return kit::der(x.get());
}

Bytes dnie_atr() {
  auto atr = dnie_core::card::dnie_atr();
  return Bytes(atr.begin(), atr.end());
}

// The defaults describe a machine with no certificates, no readers and extension state 0; each
// test changes only what its case needs.
struct Fake {
  std::vector<card_panel::SourceCertificate> certificates;
  std::optional<std::string> keychain_error;
  // An absent list makes the listing fail, while an empty list is a successful listing with no
  // readers. The panel answers differently in the two cases.
  std::optional<std::vector<ReaderSnapshot>> snapshots = std::vector<ReaderSnapshot>{};
  std::uint8_t state = 0;
  int extension_probes = 0;

  // The callbacks capture this object and read its fields when called, so the Fake must outlive
  // the returned sources.
  card_panel::Sources sources() {
    card_panel::Sources s;
    s.token_certificates = [this]() -> std::expected<std::vector<card_panel::SourceCertificate>, std::string> {
      if (keychain_error) return std::unexpected(*keychain_error);
      return certificates;
    };
    s.snapshots = [this]() -> dnie_core::Result<std::vector<ReaderSnapshot>> {
      if (!snapshots) return std::unexpected(dnie_core::Error::NoReader);
      return *snapshots;
    };
    s.extension_state = [this] {
      // Counts the calls, so tests can check whether the panel asked for the state at all.
      ++extension_probes;
      return state;
    };
    s.now = [] { return kNow; };
    return s;
  }
  // Folds success and error into one JSON string, so a test can compare either with a single
  // expectation.
  std::string panel() {
    auto reply = card_panel::read_panel(sources());
    return reply ? reply->dump() : reply.error().to_json().dump();
  }
};

// Takes the expected name from the library's own summary, so the tests do not repeat how it forms
// a name. The result is dereferenced unchecked: pass only certificates that can be read.
std::string holder_of(const Bytes& der) {
  return dnie_core::certificates::certificate_summary(der)->name;
}

TEST(CardPanel, ReadyWithBothCertificatesAndTheDnieReader) {
  Fake fake;
  auto auth = certificate("ANA GARCIA", false, kNow - 100 * kDay, kNow + 400 * kDay);
  auto sign = certificate("ANA GARCIA", true, kNow - 100 * kDay, kNow + 400 * kDay);
  fake.certificates = {{"com.velmora.tarnveil.token:A1", auth}, {"com.velmora.tarnveil.token:A1", sign}};
  // The other card comes first, so the panel must pick the reader by its ATR and not by its
  // position.
  fake.snapshots = std::vector<ReaderSnapshot>{{"Other", Bytes{0x3B, 0x00}}, {"Reader 2", dnie_atr()}};
  // Both certificates share these members because they have the same dates. 100 days before kNow
  // is 1800000000 - 8640000 = 1791360000, and 400 days after it is 1834560000.
  const std::string cert = R"("issuer":"AC DNIE 004","notBefore":1791360000,"notAfter":1834560000,)"
                           R"("validity":"valid","daysLeft":400})";
  EXPECT_EQ(fake.panel(), R"({"kind":"ready","holder":{"name":")" + holder_of(auth) +
                              R"("},"reader":{"name":"Reader 2","version":"v4"},"authentication":{)" +
                              cert + R"(,"signing":{)" + cert + "}");
  EXPECT_EQ(fake.extension_probes, 0);  // the probe only runs without a token
}

TEST(CardPanel, TokenCasesTable) {
  auto auth = certificate("LUIS PEREZ", false, kNow - kDay, kNow + 400 * kDay);
  auto sign = certificate("LUIS PEREZ", true, kNow - kDay, kNow + 400 * kDay);
  Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  struct Row {
    const char* name;
    std::vector<card_panel::SourceCertificate> certificates;
    std::optional<std::vector<ReaderSnapshot>> snapshots;
    std::string expected_prefix;
  };
  // Two token names mean two cards, even when both hold only an authentication certificate. A
  // token whose sole certificate cannot be read does not count, so `t:A` beside the garbage is
  // still ready. A failed reader listing leaves the reader null without failing the panel.
  std::vector<Row> rows = {
      {"two tokens", {{"t:A", auth}, {"t:B", sign}}, std::vector<ReaderSnapshot>{}, R"({"kind":"multipleCards"})"},
      {"two tokens, one unusable for signing", {{"t:A", auth}, {"t:B", auth}}, std::vector<ReaderSnapshot>{},
       R"({"kind":"multipleCards"})"},
      {"an unreadable certificate is dropped", {{"t:A", sign}, {"t:B", garbage}}, std::vector<ReaderSnapshot>{},
       R"({"kind":"ready","holder":{"name":")" + holder_of(sign) + R"("},"reader":null,"authentication":null,)"},
      {"reader listing fails", {{"t:A", sign}}, std::nullopt,
       R"({"kind":"ready","holder":{"name":")" + holder_of(sign) + R"("},"reader":null,"authentication":null,)"},
      {"a card that is not a DNIe", {{"t:A", auth}},
       std::vector<ReaderSnapshot>{{"R0", std::nullopt}, {"R1", Bytes{0x3B, 0x01}}},
       R"({"kind":"ready","holder":{"name":")" + holder_of(auth) + R"("},"reader":{"name":"R1","version":null},)"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fake fake;
    fake.certificates = row.certificates;
    fake.snapshots = row.snapshots;
    auto panel = fake.panel();
    // Only the start is compared, because these rows are about the kind, the holder and the
    // reader, not the certificate details after them.
    EXPECT_EQ(panel.substr(0, row.expected_prefix.size()), row.expected_prefix) << panel;
  }
}

TEST(CardPanel, ValidityBoundaries) {
  struct Row {
    std::int64_t not_before, not_after;
    const char* validity;
    std::int64_t days_left;
  };
  // Both ends are inclusive: notBefore equal to now is valid, and notAfter equal to now is not yet
  // expired. The 30-day limit is measured in seconds, so one second more is `valid` although
  // daysLeft is still 30. daysLeft drops part days, so a day less one second gives 0, and it never
  // goes below 0 here.
  const Row rows[] = {
      {kNow + 1, kNow + 400 * kDay, "notYetValid", 400},
      {kNow, kNow + 400 * kDay, "valid", 400},
      {kNow - kDay, kNow + 30 * kDay, "expiringSoon", 30},
      {kNow - kDay, kNow + 30 * kDay + 1, "valid", 30},
      {kNow - kDay, kNow, "expiringSoon", 0},
      {kNow - 2 * kDay, kNow - 1, "expired", 0},
      {kNow - 400 * kDay, kNow - kDay, "expired", 0},
      {kNow - kDay, kNow + kDay - 1, "expiringSoon", 0},
  };
  for (const auto& row : rows) {
    Fake fake;
    fake.certificates = {{"t:A", certificate("X", true, row.not_before, row.not_after)}};
    auto reply = card_panel::read_panel(fake.sources());
    ASSERT_TRUE(reply.has_value());
    // Placed after the assertion because it dereferences the reply.
    SCOPED_TRACE(reply->dump());
    EXPECT_EQ((*reply)["signing"]["validity"], row.validity);
    EXPECT_EQ((*reply)["signing"]["daysLeft"], row.days_left);
  }
}

TEST(CardPanel, NoTokenExplainsWhy) {
  const auto dnie = dnie_atr();
  struct Row {
    const char* name;
    std::uint8_t state;
    std::optional<std::vector<ReaderSnapshot>> snapshots;
    const char* json;
  };
  // The extension state is decided first: not installed wins even with a DNIe in a reader. With
  // state 0 the readers explain the rest, and an empty reader does not hide a DNIe in the next
  // one.
  const std::vector<Row> rows = {
      {"not installed, even with a DNIe", 1, std::vector<ReaderSnapshot>{{"R", dnie}},
       R"({"kind":"extensionUnavailable","reason":"notInstalled"})"},
      {"disabled", 2, std::vector<ReaderSnapshot>{}, R"({"kind":"extensionUnavailable","reason":"disabled"})"},
      {"listing fails", 0, std::nullopt, R"({"kind":"noCard","reader":null})"},
      {"no reader", 0, std::vector<ReaderSnapshot>{}, R"({"kind":"noReader"})"},
      {"empty reader", 0, std::vector<ReaderSnapshot>{{"R", std::nullopt}},
       R"({"kind":"noCard","reader":{"name":"R","version":null}})"},
      {"another card", 0, std::vector<ReaderSnapshot>{{"R", Bytes{0x3B, 0x02, 0x14, 0x50}}},
       R"({"kind":"unsupportedCard"})"},
      {"a DNIe still being read", 0, std::vector<ReaderSnapshot>{{"R0", std::nullopt}, {"R1", dnie}},
       R"({"kind":"reading","reader":{"name":"R1","version":"v4"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fake fake;
    fake.state = row.state;
    fake.snapshots = row.snapshots;
    EXPECT_EQ(fake.panel(), row.json);
    // Without a token the state is read exactly once for each panel.
    EXPECT_EQ(fake.extension_probes, 1);
  }
}

TEST(CardPanel, AKeychainFailureIsInternalWithItsText) {
  Fake fake;
  fake.keychain_error = "keychain error -25291: not available";
  // The source's text must reach the message unchanged, under the code `internal`.
  EXPECT_EQ(fake.panel(), R"({"code":"internal","message":"keychain error -25291: not available"})");
}

TEST(CardPanel, OnlyTheSigningCertificateGivesTheHolderFromIt) {
  Fake fake;
  auto sign = certificate("EVA ROS", true, kNow - kDay, kNow + 400 * kDay);
  fake.certificates = {{"t:A", sign}};
  auto reply = card_panel::read_panel(fake.sources());
  ASSERT_TRUE(reply.has_value());
  // With no authentication certificate the holder's name has to come from the signing one, and the
  // missing one is an explicit null.
  EXPECT_EQ((*reply)["holder"]["name"], holder_of(sign));
  EXPECT_TRUE((*reply)["authentication"].is_null());
  EXPECT_FALSE((*reply)["signing"].is_null());
}

}  // namespace
