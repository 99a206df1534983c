/*
 * Checks the JSON that the card commands answer, with a mock card in place of a reader. handle_of
 * turns a scenario name into a CardHandle that owns its card, and card_status, pin_attempts and
 * card_certificates are then called on that handle. Replies and errors are mostly compared as
 * dumped text, which also fixes the order of their members. The remaining cases cover the mapping
 * of card errors, a handle whose lock was broken and the instant at which a certificate expires.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dnie_core/mock.hpp"

namespace {

using namespace tarnveil_desktop_lib::commands;
using dnie_core::Error;
using dnie_core::mock::MockCard;

CardHandle handle_of(std::string_view scenario) {
  auto card = MockCard::from_scenario(scenario);
  // A failed expectation does not stop the helper and the card is dereferenced next, so the name
  // must be one that MockCard knows.
  EXPECT_TRUE(card.has_value()) << scenario;
  return CardHandle(std::make_unique<MockCard>(std::move(*card)));
}

TEST(CommandError, CardErrorsMapToTheirCodesAndOnlyWrongPinCarriesRemaining) {
  struct Row {
    Error error;
    const char* json;
  };
  // `remaining` appears only for a wrong PIN, and a count of 0 is still written rather than left
  // out. The row that ends in `(PAD)` needs the j delimiter, because its `)"` would close a plain
  // raw string.
  const Row rows[] = {
      {Error::NoReader, R"({"code":"noReader","message":"no smart card reader found"})"},
      {Error::NoCard, R"({"code":"noCard","message":"no card in the reader"})"},
      {Error::UnsupportedCard,
       R"({"code":"unsupportedCard","message":"the inserted card is not a supported DNIe"})"},
      {Error::ChannelLost,
       R"({"code":"secureChannelLost","message":"the secure channel with the card was lost"})"},
      {Error::InvalidPinFormat,
       R"({"code":"invalidPin","message":"the PIN must be 8 to 16 printable ASCII characters"})"},
      {Error::WrongPin(2), R"({"code":"wrongPin","message":"wrong PIN; 2 attempts left","remaining":2})"},
      {Error::WrongPin(0), R"({"code":"wrongPin","message":"wrong PIN; 0 attempts left","remaining":0})"},
      {Error::PinBlocked,
       R"j({"code":"pinBlocked","message":"the PIN is blocked; it must be unblocked at an update point (PAD)"})j"},
      {Error::PinNotVerified,
       R"({"code":"pinNotVerified","message":"the PIN must be verified before signing"})"},
      {Error::InvalidDigestInfo("bad length"),
       R"({"code":"invalidDigestInfo","message":"invalid DigestInfo: bad length"})"},
      {Error::NotImplemented("decipher"),
       R"({"code":"notImplemented","message":"not implemented yet: decipher"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CommandError::from_card_error(row.error).to_json().dump(), row.json);
  }
  // Errors that do not start from a card error are built from a code and a message, and carry no
  // `remaining`.
  EXPECT_EQ(CommandError::create("sameFile", "the signed copy would overwrite the original").to_json().dump(),
            R"j({"code":"sameFile","message":"the signed copy would overwrite the original"})j");
}

TEST(CardHandleCommands, AnswerFromTheMockCard) {
  auto handle = handle_of("ready");
  auto status = card_status(handle);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(),
            R"j({"readers":[{"name":"Tarnveil Mock Reader","cardPresent":true}],)j"
            R"j("card":{"kind":"ready","reader":"Tarnveil Mock Reader","version":"v4"}})j");

  auto attempts = pin_attempts(handle);
  ASSERT_TRUE(attempts.has_value());
  EXPECT_EQ(attempts->dump(), R"j({"remaining":3,"max":3,"blocked":false})j");

  auto certificates = card_certificates(handle);
  ASSERT_TRUE(certificates.has_value());
  EXPECT_EQ((*certificates)["authentication"]["kind"], "authentication");
  EXPECT_EQ((*certificates)["signing"]["kind"], "signing");
  EXPECT_FALSE((*certificates)["signing"]["expired"].get<bool>());
  std::vector<std::string> keys;
  // Collects the member names in the order they are stored, so a missing, extra or moved member
  // fails the comparison.
  for (const auto& [key, value] : (*certificates)["signing"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "subject", "issuer", "serialNumber", "notBefore",
                                            "notAfter", "expired"}));
}

TEST(CardHandleCommands, CardStatesAndErrorsOfTheScenarios) {
  // A null member skips that check for the row; it does not assert a failure.
  struct Row {
    const char* scenario;
    const char* card;            // card_status "card", or nullptr when it fails
    const char* attempts;        // pin_attempts reply or error
  };
  // An absent card or reader is a normal answer for card_status, which reports it as a kind, but
  // an error for pin_attempts. A blocked PIN is again a successful reply, with 0 remaining.
  const Row rows[] = {
      {"v3", R"j({"kind":"ready","reader":"Tarnveil Mock Reader","version":"v3"})j",
       R"({"remaining":3,"max":3,"blocked":false})"},
      {"pin-1", nullptr, R"({"remaining":1,"max":3,"blocked":false})"},
      {"blocked", nullptr, R"({"remaining":0,"max":3,"blocked":true})"},
      {"no-card", R"j({"kind":"noCard"})j", R"({"code":"noCard","message":"no card in the reader"})"},
      {"no-reader", R"j({"kind":"noReader"})j",
       R"({"code":"noReader","message":"no smart card reader found"})"},
      {"unsupported", R"j({"kind":"unsupportedCard"})j", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    // Each row gets a new handle, so no state passes from one scenario to the next.
    auto handle = handle_of(row.scenario);
    if (row.card) {
      auto status = card_status(handle);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ((*status)["card"].dump(), row.card);
    }
    if (row.attempts) {
      auto attempts = pin_attempts(handle);
      EXPECT_EQ(attempts ? attempts->dump() : attempts.error().to_json().dump(), row.attempts);
    }
  }
}

TEST(CardHandleCommands, ABrokenLockAnswersInternalWithoutTouchingTheCard) {
  auto handle = handle_of("ready");
  try {
    // The lock needs a name: a temporary would be released at the end of this statement. Held this
    // way, it is released while the exception unwinds, which is what marks the handle as broken.
    auto held = handle.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  const char* expected = R"j({"code":"internal","message":"the card state is unavailable"})j";
  // Each command must refuse, although the `ready` card behind the handle would answer all three.
  EXPECT_EQ(card_status(handle).error().to_json().dump(), expected);
  EXPECT_EQ(pin_attempts(handle).error().to_json().dump(), expected);
  EXPECT_EQ(card_certificates(handle).error().to_json().dump(), expected);
}

TEST(CertificateDto, ExpiredOnlyStrictlyAfterNotAfter) {
  dnie_core::types::Certificate certificate;
  certificate.not_after = 1'000;
  // The second equal to notAfter still counts as valid: with notAfter 1000, 1001 is expired and
  // 1000 is not.
  EXPECT_TRUE(certificate_dto(certificate, 1'001)["expired"].get<bool>());
  EXPECT_FALSE(certificate_dto(certificate, 1'000)["expired"].get<bool>());
  // A clock before 1970 reads as 0: nothing with a positive notAfter is expired.
  EXPECT_FALSE(certificate_dto(certificate, 0)["expired"].get<bool>());
  // A lower bound only, to show that the real clock is read and not the 0 fallback. It needs a
  // machine whose clock is roughly right.
  EXPECT_GT(unix_now(), 1'700'000'000);
}

}  // namespace
