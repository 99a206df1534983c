// The driver, token, session and PIN operation over the fake C interface, with the outbox
// in a temporary home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dnie_token.hpp"
#include "fake_dnie.hpp"
#include "test_support.hpp"

namespace tarnveil_token {
namespace {

using fake_dnie::Bytes;
using token_test::TempHome;
namespace alg = tk::algorithm;

// The reader name that the fake reports. A card must carry exactly this slot name, or the driver
// refuses to create a token.
const std::string kSlot = "Fake Reader";

// Drives the code from the top: the driver makes a token, the token makes sessions, and a session
// signs or begins a PIN operation. Tests set the card's answers in fake_dnie::script() and read
// back what reached the C interface from fake_dnie::record(). Both are shared by the whole
// process, so they must be reset before each test.
class FakeToken : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates keep the same bytes in all tests. The registered
  // lookup lets the unarchiver turn a stored class name back into a type.
  static void SetUpTestSuite() {
    auth_der_ = fake_dnie::make_certificate("auth");
    sign_der_ = fake_dnie::make_certificate("sign");
    tk::register_class_lookup(&lookup);
  }
  static const tk::ClassInfo* lookup(const char* name) { return extensionClass(name); }

  // Also called directly inside table loops, so it must leave a clean state however often it runs.
  // The reset has to come first, or it would wipe the two certificates scripted after it. Key 0 is
  // authentication and key 1 is signing.
  void SetUp() override {
    fake_dnie::reset();
    fake_dnie::script().certificate_der = {{0, auth_der_}, {1, sign_der_}};
    driver_ = std::make_shared<TokenDriver>();
  }

  // Hands back the error instead of failing the test, for cases that expect a refusal. The helper
  // token() below is for tests that need success.
  std::expected<std::shared_ptr<tk::SmartCardToken>, tk::Error> create(const std::string& slot = kSlot) {
    return driver_->create_token(std::make_shared<tk::SmartCard>(slot));
  }
  std::shared_ptr<tk::SmartCardToken> token() {
    auto t = create();
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }
  static std::shared_ptr<tk::TokenSession> session(const std::shared_ptr<tk::SmartCardToken>& token) {
    auto s = token->create_session();
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }
  // The cast gives null when the session returns another kind of operation, so a caller can check
  // the type by checking the pointer.
  static std::shared_ptr<DniePINAuthOperation> begin(const std::shared_ptr<tk::TokenSession>& s,
                                                     const tk::Constraint& constraint) {
    auto op = s->begin_auth(tk::TokenOperation::SignData, constraint);
    EXPECT_TRUE(op.has_value());
    return op ? std::dynamic_pointer_cast<DniePINAuthOperation>(*op) : nullptr;
  }
  static void set_pin(tk::TokenSmartCardPINAuthOperation& op, std::string_view pin) {
    op.set_pin(tk::SecretBytes(pin.data(), pin.size()));
  }
  // Returns a copy, so a list already fetched does not change when the record is cleared or
  // further calls arrive.
  static std::vector<std::string> calls() { return fake_dnie::record().calls; }

  static inline Bytes auth_der_, sign_der_;
  std::shared_ptr<TokenDriver> driver_;
};

// The same 32 bytes serve for every algorithm here. The fake answers with a scripted signature,
// and the tests compare just the bytes that were handed on.
const Bytes kHash(32, 0xAB);

// ---- driver and token ----

TEST_F(FakeToken, TokenPublishesFourItems) {
  auto t = token();
  ASSERT_TRUE(t);
  // The identity comes from the authentication certificate alone, although the card also holds a
  // signing certificate.
  EXPECT_EQ(t->instance_id(), TokenObjects::instanceID({TokenCertificate{DnieKey::authentication, auth_der_, nullptr}}));
  EXPECT_EQ(t->token_driver(), driver_);
  EXPECT_EQ(t->smart_card()->slot_name(), kSlot);
  const auto items = t->keychain_contents()->items();
  ASSERT_EQ(items.size(), 4u);
  // These three arrays run in step with the items: a certificate followed by its key, first for
  // authentication and then for signing. A null constraint marks a certificate, which needs no
  // PIN.
  const char* ids[] = {"dnie.certificate.authentication", "dnie.key.authentication", "dnie.certificate.signing",
                       "dnie.key.signing"};
  const char* labels[] = {"DNIe authentication", "DNIe authentication", "DNIe signing", "DNIe signing"};
  const char* constraints[] = {nullptr, "PIN.authentication", nullptr, "PIN.signing"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i]->object_id(), tk::ObjectID(std::string(ids[i])));
    EXPECT_EQ(items[i]->label(), labels[i]);
    const Bytes& der = i < 2 ? auth_der_ : sign_der_;
    // The cast decides which branch checks the item, and the null test on the constraint then
    // proves that the kind fits the position. A key in a certificate's place would fail there.
    if (auto key = std::dynamic_pointer_cast<tk::TokenKeychainKey>(items[i])) {
      ASSERT_NE(constraints[i], nullptr);
      EXPECT_TRUE(key->can_sign);
      EXPECT_FALSE(key->can_decrypt);
      EXPECT_FALSE(key->can_perform_key_exchange);
      EXPECT_FALSE(key->suitable_for_login);
      EXPECT_EQ(key->constraints, (std::map<int, tk::Constraint>{{2, std::string(constraints[i])}}));
      EXPECT_EQ(key->certificate()->der(), der);
    } else {
      auto cert = std::dynamic_pointer_cast<tk::TokenKeychainCertificate>(items[i]);
      ASSERT_TRUE(cert);
      EXPECT_EQ(constraints[i], nullptr);
      EXPECT_EQ(cert->certificate()->der(), der);
    }
  }
  // The framework's look-ups find the same items.
  EXPECT_EQ(t->keychain_contents()->key(std::string("dnie.key.signing")), items[3]);
  // The object exists but is a certificate, and a look-up for keys must not return it.
  EXPECT_EQ(t->keychain_contents()->key(std::string("dnie.certificate.signing")), nullptr);
}

TEST_F(FakeToken, RefusalsCloseTheBackend) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string slot;
    tk::Error expected;
  };
  // Slot names are compared with case. A missing or unsuitable card gives TokenNotFound, while
  // status code 1 gives CommunicationError and status code 3 counts as an unsuitable card. The
  // certificate row fails both keys, because one readable certificate is enough for a token.
  const Row rows[] = {
      {"other slot", [] {}, "Other Reader", tk::ErrorCode::TokenNotFound},
      {"slot differs in case", [] {}, "fake reader", tk::ErrorCode::TokenNotFound},
      {"no reader", [] { fake_dnie::script().state = DNIE_STATE_NO_READER; }, kSlot, tk::ErrorCode::TokenNotFound},
      {"no card", [] { fake_dnie::script().state = DNIE_STATE_NO_CARD; }, kSlot, tk::ErrorCode::TokenNotFound},
      {"not a DNIe", [] { fake_dnie::script().state = DNIE_STATE_UNSUPPORTED; }, kSlot, tk::ErrorCode::TokenNotFound},
      {"no certificate", [] { fake_dnie::script().certificate_code = {{0, 2}, {1, 2}}; }, kSlot,
       tk::ErrorCode::TokenNotFound},
      {"status fails", [] { fake_dnie::script().status_code = 1; }, kSlot, tk::ErrorCode::CommunicationError},
      {"status unsupported", [] { fake_dnie::script().status_code = 3; }, kSlot, tk::ErrorCode::TokenNotFound},
  };
  for (const auto& row : rows) {
    // Gives each row a fresh fake and driver. Without it the scripted faults of earlier rows would
    // add up, and the handle number checked below would no longer be 1.
    SetUp();
    row.arrange();
    auto t = create(row.slot);
    ASSERT_FALSE(t.has_value()) << row.what;
    EXPECT_EQ(t.error(), row.expected) << row.what;
    // The first handle after a reset has number 1. If it was not closed, the map yields 0 here and
    // the check fails, so both a leaked handle and a double close show up.
    EXPECT_EQ(fake_dnie::record().closes[1], 1) << row.what;
    EXPECT_EQ(BackendRegistry::current(), nullptr) << row.what;
  }
  SetUp();
  // Here opening itself fails, so there is no handle to close and just the error is checked.
  fake_dnie::script().open_code = 12;
  EXPECT_EQ(create().error(), tk::Error(tk::ErrorCode::CommunicationError));
}

TEST_F(FakeToken, UnreadableAuthenticationCertificateGivesTwoItems) {
  // Fails key 0 alone. The signing certificate stays readable, so the token is still made, with
  // that certificate and its key.
  fake_dnie::script().certificate_code = {{0, 4}};
  auto t = token();
  ASSERT_TRUE(t);
  const auto items = t->keychain_contents()->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->object_id(), tk::ObjectID(std::string("dnie.certificate.signing")));
  EXPECT_EQ(items[1]->object_id(), tk::ObjectID(std::string("dnie.key.signing")));
  // With no authentication certificate to use, the identity falls back to the signing one.
  EXPECT_EQ(t->instance_id(), TokenObjects::instanceID({TokenCertificate{DnieKey::signing, sign_der_, nullptr}}));
}

TEST_F(FakeToken, TokenAndSessionsShareOneHandleClosedOnce) {
  auto t = token();
  auto s1 = session(t);
  auto s2 = session(t);
  EXPECT_NE(BackendRegistry::current(), nullptr);
  // The token goes first, yet the handle stays open, because both sessions still share it.
  t.reset();
  s1.reset();
  EXPECT_TRUE(fake_dnie::record().closes.empty());
  s2.reset();
  // The map goes from handle number to times closed. Comparing the whole map also proves that the
  // sessions opened no handle of their own.
  EXPECT_EQ(fake_dnie::record().closes, (std::map<int, int>{{1, 1}}));
  EXPECT_EQ(BackendRegistry::current(), nullptr);
}

// ---- supports ----

TEST_F(FakeToken, SupportsTable) {
  // The token pointer is a temporary that ends with this statement. The session keeps what it
  // needs alive, so it can be used alone.
  auto s = session(token());
  struct Row {
    tk::TokenOperation operation;
    tk::ObjectID key;
    std::string_view algorithm;
    bool expected;
  };
  const tk::ObjectID auth = std::string("dnie.key.authentication"), sign = std::string("dnie.key.signing");
  // Three things must hold together: the operation is SignData, the object is one of the two key
  // names, and the algorithm is a PKCS#1 v1.5 digest form, either raw or SHA-256, SHA-384 or
  // SHA-512. The false rows break one or more of these, such as a numeric object ID or a digest
  // form with SHA-1.
  const Row rows[] = {
      {tk::TokenOperation::SignData, sign, alg::kRSASignatureDigestPKCS1v15SHA256, true},
      {tk::TokenOperation::SignData, sign, alg::kRSASignatureDigestPKCS1v15SHA384, true},
      {tk::TokenOperation::SignData, auth, alg::kRSASignatureDigestPKCS1v15SHA512, true},
      {tk::TokenOperation::SignData, auth, alg::kRSASignatureDigestPKCS1v15Raw, true},
      {tk::TokenOperation::SignData, sign, alg::kRSASignatureDigestPKCS1v15Raw, true},
      {tk::TokenOperation::DecryptData, sign, alg::kRSAEncryptionPKCS1, false},
      {tk::TokenOperation::DecryptData, auth, alg::kRSASignatureDigestPKCS1v15SHA256, false},
      {tk::TokenOperation::PerformKeyExchange, auth, alg::kRSASignatureDigestPKCS1v15SHA256, false},
      {tk::TokenOperation::ReadData, auth, alg::kRSASignatureDigestPKCS1v15SHA256, false},
      {tk::TokenOperation::SignData, std::string("dnie.certificate.signing"), alg::kRSASignatureDigestPKCS1v15SHA256,
       false},
      {tk::TokenOperation::SignData, std::int64_t{2}, alg::kRSASignatureDigestPKCS1v15SHA256, false},
      {tk::TokenOperation::SignData, sign, alg::kRSASignatureDigestPKCS1v15SHA1, false},
      {tk::TokenOperation::SignData, sign, alg::kRSASignatureDigestPSSSHA256, false},
      {tk::TokenOperation::SignData, auth, alg::kRSASignatureMessagePKCS1v15SHA256, false},
  };
  // Creating the token already called the fake. Clearing the list leaves just the calls made by
  // supports.
  fake_dnie::record().calls.clear();
  for (const auto& row : rows) {
    EXPECT_EQ(s->supports(row.operation, row.key, tk::KeyAlgorithm(row.algorithm)), row.expected)
        << static_cast<int>(row.operation) << " " << row.algorithm;
  }
  EXPECT_TRUE(calls().empty()) << "supports asks the card nothing";
}

// ---- sign ----

TEST_F(FakeToken, SignRoutesAndRecords) {
  TempHome home;
  auto s = session(token());
  // The number under which this session's PIN is remembered. It has to reach the fake again
  // whenever the authentication key signs.
  const auto owner = std::dynamic_pointer_cast<DnieTokenSession>(s)->pinOwner();
  struct Row {
    const char* key;
    std::string_view algorithm;
    std::int32_t code;
    const char* function;
    std::optional<tk::Error> error;
    std::vector<std::string> outcomes;
  };
  // The key picks the family of functions: signing uses the plain ones and records no outcome,
  // authentication uses the remembered ones and does record. The algorithm picks the rest: raw
  // data goes to dnie_sign, a named digest to dnie_sign_hash. Code 8 asks for a PIN and is no
  // failure yet, so even the authentication key records nothing for it.
  const Row rows[] = {
      {"dnie.key.signing", alg::kRSASignatureDigestPKCS1v15SHA256, 0, "dnie_sign_hash", std::nullopt, {}},
      {"dnie.key.signing", alg::kRSASignatureDigestPKCS1v15Raw, 0, "dnie_sign", std::nullopt, {}},
      {"dnie.key.signing", alg::kRSASignatureDigestPKCS1v15SHA512, 8, "dnie_sign_hash",
       tk::ErrorCode::AuthenticationNeeded, {}},
      {"dnie.key.signing", alg::kRSASignatureDigestPKCS1v15SHA512, 6, "dnie_sign_hash",
       tk::ErrorCode::AuthenticationFailed, {}},
      {"dnie.key.authentication", alg::kRSASignatureDigestPKCS1v15SHA384, 0, "dnie_sign_hash_remembered",
       std::nullopt, {"success"}},
      {"dnie.key.authentication", alg::kRSASignatureDigestPKCS1v15Raw, 0, "dnie_sign_remembered", std::nullopt,
       {"success"}},
      {"dnie.key.authentication", alg::kRSASignatureDigestPKCS1v15Raw, 8, "dnie_sign_remembered",
       tk::ErrorCode::AuthenticationNeeded, {}},
      {"dnie.key.authentication", alg::kRSASignatureDigestPKCS1v15Raw, 1, "dnie_sign_remembered",
       tk::ErrorCode::CommunicationError, {"card_error"}},
      {"dnie.key.authentication", alg::kRSASignatureDigestPKCS1v15Raw, 9, "dnie_sign_remembered",
       tk::ErrorCode::BadParameter, {"card_error"}},
  };
  for (const auto& row : rows) {
    for (const auto& f : home.records()) std::filesystem::remove(f);
    // Clears what the fake has noted but leaves the script alone, so the scripted certificates and
    // signature stay in place. The first call in the list is then the one made by this row.
    fake_dnie::record() = fake_dnie::Record{};
    fake_dnie::script().sign_code = row.code;
    auto signature = s->sign(kHash, std::string(row.key), tk::KeyAlgorithm(row.algorithm));
    if (row.error) {
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(signature.error(), *row.error) << row.key << " " << row.code;
    } else {
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(*signature, fake_dnie::script().signature);
    }
    EXPECT_EQ(calls().front(), row.function);
    EXPECT_EQ(fake_dnie::record().data, kHash);
    if (std::string_view(row.function).ends_with("remembered")) {
      EXPECT_EQ(fake_dnie::record().owner, owner);
    }
    EXPECT_EQ(home.outcomes(), row.outcomes) << row.key << " " << row.code;
  }
}

TEST_F(FakeToken, SignRefusesUnknownKeysAndAlgorithmsWithoutACall) {
  TempHome home;
  auto s = session(token());
  fake_dnie::record().calls.clear();
  // A certificate name is a valid object of this token but not a key, so it is reported as not
  // found. The second case has a proper key and an unsuitable algorithm, which gives BadParameter.
  EXPECT_EQ(s->sign(kHash, std::string("dnie.certificate.authentication"),
                    tk::KeyAlgorithm(alg::kRSASignatureDigestPKCS1v15SHA256))
                .error(),
            tk::Error(tk::ErrorCode::ObjectNotFound));
  EXPECT_EQ(s->sign(kHash, std::string("dnie.key.authentication"), tk::KeyAlgorithm(alg::kRSASignatureDigestPKCS1v15SHA1))
                .error(),
            tk::Error(tk::ErrorCode::BadParameter));
  EXPECT_TRUE(calls().empty());
  // The refused algorithm was asked of the authentication key, but no attempt reached the card, so
  // there is no outcome to record.
  EXPECT_TRUE(home.records().empty());
}

// ---- beginAuth ----

TEST_F(FakeToken, BeginAuthOwnersAndBlockedCard) {
  TempHome home;
  auto s = session(token());
  const auto owner = std::dynamic_pointer_cast<DnieTokenSession>(s)->pinOwner();
  // Zero is the owner of operations whose PIN is not remembered, so a session must not receive it.
  ASSERT_NE(owner, 0u);

  auto auth = begin(s, std::string("PIN.authentication"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->pinOwner(), owner);
  // PINs have 8 to 16 characters.
  EXPECT_EQ(auth->pin_format(), (tk::PINFormat{tk::PINCharset::Alphanumeric, tk::PINEncoding::ASCII, 8, 16}));
  // With neither a card nor a command template, the operation has to send the PIN itself, which
  // finish does through the C interface.
  EXPECT_EQ(auth->smart_card(), nullptr);
  EXPECT_FALSE(auth->apdu_template().has_value());
  // Just the text "PIN.authentication" carries the session's owner. Other texts and numeric
  // constraints still give an operation, with owner 0.
  EXPECT_EQ(begin(s, std::string("PIN.signing"))->pinOwner(), 0u);
  EXPECT_EQ(begin(s, std::string("PIN.other"))->pinOwner(), 0u);  // not refused
  EXPECT_EQ(begin(s, std::int64_t{5})->pinOwner(), 0u);

  // With no attempts left the refusal comes before a PIN is asked for. Both constraints fail in
  // the same way, but the outcome is recorded for authentication alone.
  fake_dnie::script().attempts = 0;
  EXPECT_EQ(s->begin_auth(tk::TokenOperation::SignData, std::string("PIN.signing")).error(),
            tk::Error(tk::ErrorCode::AuthenticationFailed));
  EXPECT_TRUE(home.records().empty());
  EXPECT_EQ(s->begin_auth(tk::TokenOperation::SignData, std::string("PIN.authentication")).error(),
            tk::Error(tk::ErrorCode::AuthenticationFailed));
  EXPECT_EQ(home.outcomes(), std::vector<std::string>{"pin_blocked"});

  // Now the query for the attempts fails. The scripted count is still 0, so the error code has to
  // be looked at before the count, or this would be reported as a blocked PIN.
  fake_dnie::script().attempts_code = 2;
  EXPECT_EQ(s->begin_auth(tk::TokenOperation::SignData, std::string("PIN.authentication")).error(),
            tk::Error(tk::ErrorCode::CommunicationError));
  // The earlier record is still in the folder, so both outcomes are expected, sorted because the
  // listing order is not fixed.
  auto outcomes = home.outcomes();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"card_error", "pin_blocked"}));
}

// ---- finish ----

TEST_F(FakeToken, FinishVerifiesAndRecords) {
  TempHome home;
  auto t = token();
  auto s = session(t);
  const auto owner = std::dynamic_pointer_cast<DnieTokenSession>(s)->pinOwner();
  struct Row {
    const char* constraint;
    std::int32_t code;
    const char* function;
    std::optional<tk::Error> error;
    std::vector<std::string> outcomes;
  };
  // A correct authentication PIN records nothing here, since "success" is written when the key
  // signs; recording it in both places would count one login twice. Codes 5, 6 and 7 all give
  // AuthenticationFailed and differ only in the outcome, while code 4 is a card error.
  const Row rows[] = {
      {"PIN.signing", 0, "dnie_verify_pin", std::nullopt, {}},
      {"PIN.signing", 6, "dnie_verify_pin", tk::ErrorCode::AuthenticationFailed, {}},
      {"PIN.authentication", 0, "dnie_verify_pin_remember", std::nullopt, {}},
      {"PIN.authentication", 6, "dnie_verify_pin_remember", tk::ErrorCode::AuthenticationFailed, {"wrong_pin"}},
      {"PIN.authentication", 5, "dnie_verify_pin_remember", tk::ErrorCode::AuthenticationFailed, {"wrong_pin"}},
      {"PIN.authentication", 7, "dnie_verify_pin_remember", tk::ErrorCode::AuthenticationFailed, {"pin_blocked"}},
      {"PIN.authentication", 4, "dnie_verify_pin_remember", tk::ErrorCode::CommunicationError, {"card_error"}},
  };
  for (const auto& row : rows) {
    for (const auto& f : home.records()) std::filesystem::remove(f);
    // The operation begins before the record is cleared, because begin_auth asks the card for the
    // attempts left. After the clearing, the single verify call is the whole list.
    auto op = begin(s, std::string(row.constraint));
    fake_dnie::record() = fake_dnie::Record{};
    fake_dnie::script().verify_code = row.code;
    set_pin(*op, "ABCdef123");
    auto done = op->finish();
    EXPECT_EQ(done.has_value(), !row.error) << row.constraint << " " << row.code;
    if (row.error) {
      EXPECT_EQ(done.error(), *row.error);
    }
    EXPECT_FALSE(op->has_pin()) << "finish leaves no PIN behind";
    EXPECT_EQ(calls(), std::vector<std::string>{row.function});
    // The PIN arrives as its nine ASCII bytes, without padding or a final zero.
    EXPECT_EQ(fake_dnie::record().pin, (Bytes{'A', 'B', 'C', 'd', 'e', 'f', '1', '2', '3'}));
    // Turning one side into a string compares the characters; two char pointers would be compared
    // by address.
    if (row.function == std::string("dnie_verify_pin_remember")) {
      // The PIN is stored under the owner that the session later signs with. With another number
      // the remembered PIN would not be found.
      EXPECT_EQ(fake_dnie::record().remember_owner, owner);
    }
    EXPECT_EQ(home.outcomes(), row.outcomes) << row.constraint << " " << row.code;
  }
}

TEST_F(FakeToken, FinishWithoutPINOrCurrentBackend) {
  TempHome home;
  auto t = token();
  auto s = session(t);
  auto op = begin(s, std::string("PIN.authentication"));
  fake_dnie::record().calls.clear();
  EXPECT_EQ(op->finish().error(), tk::Error(tk::ErrorCode::AuthenticationFailed));  // no PIN

  // The last token goes away: no current back end.
  set_pin(*op, "ABCdef123");
  // The operation is still held here, yet the registry becomes empty, so an operation does not
  // keep the card open. It looks up the current back end when finish runs.
  s.reset();
  t.reset();
  EXPECT_EQ(BackendRegistry::current(), nullptr);
  EXPECT_EQ(op->finish().error(), tk::Error(tk::ErrorCode::AuthenticationFailed));
  // The PIN is wiped even though no card was there to receive it.
  EXPECT_FALSE(op->has_pin());
  // Covers everything since the list was cleared: releasing the session and token may forget and
  // close, but neither failed finish may verify a PIN.
  for (const auto& c : calls()) EXPECT_TRUE(c == "dnie_forget_pin" || c == "dnie_close") << c;
  EXPECT_TRUE(home.records().empty());
}

TEST_F(FakeToken, FinishUsesTheMostRecentToken) {
  auto first = token();
  auto s = session(first);
  auto op = begin(s, std::string("PIN.signing"));
  // The operation came from a session of the first token. Since finish asks the registry for the
  // back end, the PIN goes to the handle opened last, even while the first one is still in use.
  auto second = token();  // a second handle (id 2) becomes current
  fake_dnie::record().calls.clear();
  set_pin(*op, "ABCdef123");
  ASSERT_TRUE(op->finish().has_value());
  EXPECT_EQ(BackendRegistry::current(), std::dynamic_pointer_cast<DnieToken>(second)->backend());
}

// ---- archiving ----

TEST_F(FakeToken, ArchiveRoundTripKeepsAllOwnerBits) {
  // The owner is unsigned but is archived as a signed 64-bit number. The last two values have the
  // top bit set and must come back bit for bit: 1 << 63 is stored as the lowest int64, and all
  // ones as -1.
  for (std::uint64_t owner : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    DniePINAuthOperation op(owner);
    const auto bytes = tk::KeyedArchiver::archive(op);
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(json["class"], "DniePINAuthOperation");
    EXPECT_EQ(json["values"]["tarnveil.pinOwner"]["int64"].get<std::int64_t>(), static_cast<std::int64_t>(owner));
    if (owner == ~std::uint64_t{0}) {
      EXPECT_EQ(json["values"]["tarnveil.pinOwner"]["int64"].get<std::int64_t>(), -1);
    }
    auto back = tk::KeyedUnarchiver::unarchive(bytes);
    ASSERT_TRUE(back.has_value());
    auto restored = std::dynamic_pointer_cast<DniePINAuthOperation>(*back);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->pinOwner(), owner);
    EXPECT_EQ(restored->pin_format(), op.pin_format());
    EXPECT_FALSE(restored->has_pin());
  }
}

TEST_F(FakeToken, ArchiveWithoutOwnerOrWithBadBaseValues) {
  DniePINAuthOperation op(7);
  // A valid archive is the base, and each case below changes one thing in its own copy, so a
  // refusal can be traced to that change.
  auto json = nlohmann::json::parse(tk::KeyedArchiver::archive(op));
  // The span just points into text, so the string has to stay alive until unarchive has returned.
  auto round = [](const nlohmann::json& j) {
    const std::string text = j.dump();
    return tk::KeyedUnarchiver::unarchive(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  auto no_owner = json;
  // A missing owner is not an error: it reads as 0, so the restored operation verifies without
  // remembering the PIN.
  no_owner["values"].erase("tarnveil.pinOwner");
  auto back = round(no_owner);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<DniePINAuthOperation>(*back)->pinOwner(), 0u);

  auto bad_format = json;
  // The minimum length is 8, so a maximum of 2 leaves no valid length. The base values are checked
  // and refused, unlike the missing owner above.
  bad_format["values"]["tk.pinFormat.maxPINLength"]["int64"] = 2;  // below the minimum
  EXPECT_EQ(round(bad_format).error(), tk::Error(tk::ErrorCode::CorruptedData));
  auto no_format = json;
  no_format["values"].erase("tk.pinFormat.charset");
  EXPECT_EQ(round(no_format).error(), tk::Error(tk::ErrorCode::CorruptedData));
  auto other_class = json;
  other_class["class"] = "TarnveilTokenDriver";  // has no archiving initialiser
  EXPECT_EQ(round(other_class).error(), tk::Error(tk::ErrorCode::CorruptedData));
}

// ---- release ----

TEST_F(FakeToken, ReleasedSessionForgetsOnlyItsOwnPIN) {
  auto t = token();
  auto s1 = session(t);
  auto s2 = session(t);
  const auto o1 = std::dynamic_pointer_cast<DnieTokenSession>(s1)->pinOwner();
  const auto o2 = std::dynamic_pointer_cast<DnieTokenSession>(s2)->pinOwner();
  EXPECT_NE(o1, o2);
  // The token and the other session still hold the handle, so this shows that ending a session
  // forgets its PIN without waiting for the card to be closed.
  s1.reset();
  EXPECT_EQ(fake_dnie::record().forgotten, std::vector<std::uint64_t>{o1});
  // The other session still signs with its own owner.
  fake_dnie::record().calls.clear();
  ASSERT_TRUE(s2->sign(kHash, std::string("dnie.key.authentication"),
                       tk::KeyAlgorithm(alg::kRSASignatureDigestPKCS1v15SHA256))
                  .has_value());
  EXPECT_EQ(fake_dnie::record().owner, o2);
  s2.reset();
  // Just the list of calls was cleared above, so the forgotten owners add up in the order of
  // release. The token is still alive, so the second entry too comes from the session and not from
  // closing.
  EXPECT_EQ(fake_dnie::record().forgotten, (std::vector<std::uint64_t>{o1, o2}));
}

}  // namespace
}  // namespace tarnveil_token
