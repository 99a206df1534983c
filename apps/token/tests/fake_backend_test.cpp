// The card layer over the C interface's test double: what it passes, what it releases and
// when, how it maps codes; and the token's vocabulary and rules.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <set>
#include <thread>

#include "dnie_backend.hpp"
#include "fake_dnie.hpp"
#include "tk/algorithm.hpp"
#include "token_model.hpp"

namespace tarnveil_token {
namespace {

using fake_dnie::Bytes;

// Gives each test a fresh fake and, after the body, checks rules that hold for every use of the
// interface: all buffers returned, none returned twice or from elsewhere, all outputs zeroed
// beforehand. A test that uses this fixture gets these checks without asking.
class FakeBackend : public ::testing::Test {
 protected:
  void SetUp() override { fake_dnie::reset(); }
  void TearDown() override {
    // The observer is shared by all back ends and may capture a test's local variables by
    // reference, so it must not outlive the test.
    DnieBackend::setPinReleaseObserverForTesting(nullptr);
    EXPECT_EQ(fake_dnie::record().live_buffers, 0) << "a buffer was not handed back";
    EXPECT_EQ(fake_dnie::record().bad_frees, 0);
    EXPECT_TRUE(fake_dnie::record().outputs_zero_on_entry) << "an output structure was not zero-filled";
  }
  // The names recorded while opening are cleared, so a later calls() list starts with the test's
  // own first call. Other fields, such as handles_made, keep their values.
  std::shared_ptr<DnieBackend> open() {
    auto backend = DnieBackend::openPCSC();
    EXPECT_TRUE(backend.has_value());
    fake_dnie::record().calls.clear();
    return backend ? *backend : nullptr;
  }
  static std::vector<std::string> calls() { return fake_dnie::record().calls; }
};

// Any bytes would do, as the fake copies them without looking at their format.
const Bytes kData{0x30, 0x31, 0x32, 0x33};
// Without a second argument the expected error carries no remaining count, which is different from
// a count of 0.
constexpr DnieError err(std::int32_t code, std::optional<std::uint8_t> remaining = std::nullopt) {
  return DnieError{code, remaining};
}

// ---- opening and closing ----

TEST_F(FakeBackend, OpenMapsCodesAndANullHandle) {
  struct Row {
    std::int32_t code;
    bool without_handle;
    std::optional<DnieError> expected;
  };
  // Failure codes come through unchanged. Success with a null handle has no code of its own and is
  // expected as 12.
  const Row rows[] = {
      {0, false, std::nullopt}, {1, false, err(1)}, {11, false, err(11)}, {12, false, err(12)},
      {0, true, err(12)},  // success without a handle
  };
  for (const auto& row : rows) {
    // Each row starts from a clean script, so the code of one row cannot leak into the next.
    fake_dnie::reset();
    fake_dnie::script().open_code = row.code;
    fake_dnie::script().open_without_handle = row.without_handle;
    // Both ways of opening must treat codes and handles alike.
    for (bool mock : {false, true}) {
      auto backend = mock ? DnieBackend::openMock(std::nullopt) : DnieBackend::openPCSC();
      if (row.expected) {
        ASSERT_FALSE(backend.has_value());
        EXPECT_EQ(backend.error(), *row.expected) << row.code;
      } else {
        ASSERT_TRUE(backend.has_value());
        // The parentheses reach through the expected to the shared pointer; handle() is the raw
        // pointer that the fake made.
        EXPECT_NE((*backend)->handle(), nullptr);
      }
    }
  }
  // Nothing was made, so nothing is closed.
  EXPECT_TRUE(fake_dnie::record().closes.empty());
}

TEST_F(FakeBackend, MockScenarioNameIsPassedOrNull) {
  ASSERT_TRUE(DnieBackend::openMock(std::string("pin-1")).has_value());
  EXPECT_EQ(fake_dnie::record().scenario, "pin-1");
  EXPECT_FALSE(fake_dnie::record().scenario_was_null);
  ASSERT_TRUE(DnieBackend::openMock(std::nullopt).has_value());
  // The flag is what tells here: the fake leaves its scenario field at "pin-1" when it receives
  // null.
  EXPECT_TRUE(fake_dnie::record().scenario_was_null);
}

TEST_F(FakeBackend, CloseRunsOnceWhenTheLastOwnerLetsGo) {
  auto backend = open();
  // Ids count up from 1, so the number of handles made is also the id of the newest one.
  const int id = fake_dnie::record().handles_made;
  auto second = backend;
  std::weak_ptr<DnieBackend> weak = backend;
  backend.reset();
  // Uses count because operator[] would insert an entry for the id.
  EXPECT_EQ(fake_dnie::record().closes.count(id), 0u);
  // Succeeds because second still owns the back end; the handle must stay open until that owner
  // goes too.
  backend = weak.lock();  // a registry-style weak reference keeps nothing alive by itself
  backend.reset();
  second.reset();
  EXPECT_EQ(fake_dnie::record().closes[id], 1);
  // With the last owner gone, the weak reference yields null and not a closed back end.
  EXPECT_EQ(weak.lock(), nullptr);
}

// ---- status ----

TEST_F(FakeBackend, StatusStatesAndReaderText) {
  struct Row {
    std::uint32_t state;
    Bytes reader;
    CardState expected;
  };
  // States 0 to 2 map one to one, and a state beyond 3 is treated as an unsupported card. In the
  // reader text each bad byte is replaced separately: 0xFF, and 0xC3 without its second byte,
  // become one U+FFFD each, while the letters around them stay. An empty reader name is still a
  // ready card.
  const Row rows[] = {
      {0, {}, {CardState::noReader{}}},
      {1, {}, {CardState::noCard{}}},
      {2, {}, {CardState::unsupportedCard{}}},
      {3, {'R', 'd', 'r'}, {CardState::ready{4, "Rdr"}}},
      {3, {'R', 0xFF, 'x', 0xC3}, {CardState::ready{4, "R\xEF\xBF\xBDx\xEF\xBF\xBD"}}},  // bad UTF-8 -> U+FFFD
      {3, {}, {CardState::ready{4, ""}}},
      {4, {}, {CardState::unsupportedCard{}}},
      {0xFFFFFFFF, {}, {CardState::unsupportedCard{}}},
  };
  auto backend = open();
  for (const auto& row : rows) {
    // Cleared in each round, since the list compared below must hold this round's two calls and
    // nothing else.
    fake_dnie::record().calls.clear();
    fake_dnie::script().state = row.state;
    fake_dnie::script().reader = row.reader;
    auto state = backend->status();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, row.expected) << row.state;
    // Released whatever the state, right after the call.
    EXPECT_EQ(calls(), (std::vector<std::string>{"dnie_status", "dnie_card_status_free"}));
  }
  // The other rows use the default version 4; this one shows that the version comes from the
  // card's answer.
  fake_dnie::script().state = 3;
  fake_dnie::script().version = 3;
  fake_dnie::script().reader = {'R', 'd', 'r'};
  EXPECT_EQ(*backend->status(), (CardState{CardState::ready{3, "Rdr"}}));
}

// Each call is scripted to fail, so the fake hands out no buffer. The list at the end must then
// hold the six calls in order with no _free among them.
TEST_F(FakeBackend, FailedCallsReleaseNothing) {
  auto backend = open();
  // Status, certificate and signing get different codes, so a mixed-up error would show.
  fake_dnie::script().status_code = 4;
  fake_dnie::script().certificate_code[0] = 2;
  fake_dnie::script().sign_code = 8;
  EXPECT_EQ(backend->status().error(), err(4));
  EXPECT_EQ(backend->certificateDER(DnieKey::authentication).error(), err(2));
  EXPECT_EQ(backend->sign(DnieKey::signing, kData).error(), err(8));
  EXPECT_EQ(backend->signHash(DnieKey::signing, DnieDigest::sha256, kData).error(), err(8));
  EXPECT_EQ(backend->signRemembered(kData, 3).error(), err(8));
  EXPECT_EQ(backend->signHashRemembered(DnieDigest::sha512, kData, 3).error(), err(8));
  EXPECT_EQ(calls(), (std::vector<std::string>{"dnie_status", "dnie_certificate", "dnie_sign", "dnie_sign_hash",
                                               "dnie_sign_remembered", "dnie_sign_hash_remembered"}));
}

// ---- certificates, attempts ----

TEST_F(FakeBackend, CertificateDerIsCopiedThenReleased) {
  auto backend = open();
  // Kind 1 is the signing key; kind 0 is left unscripted for the empty case further down.
  fake_dnie::script().certificate_der[1] = {0x30, 0x03, 0x02, 0x01, 0x07};
  auto der = backend->certificateDER(DnieKey::signing);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(*der, (Bytes{0x30, 0x03, 0x02, 0x01, 0x07}));
  EXPECT_EQ(fake_dnie::record().kind, 1);
  // The bytes compared above were read after this release, so they must be the back end's own
  // copy.
  EXPECT_EQ(calls(), (std::vector<std::string>{"dnie_certificate", "dnie_certificate_free"}));
  // An empty buffer is the empty byte string.
  auto none = backend->certificateDER(DnieKey::authentication);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_dnie::record().kind, 0);
}

TEST_F(FakeBackend, PinAttempts) {
  auto backend = open();
  // Zero attempts is an ordinary value at this level; ensurePINAvailable is what turns it into an
  // error.
  for (std::uint8_t n : {0, 1, 3}) {
    fake_dnie::script().attempts = n;
    EXPECT_EQ(backend->pinAttempts().value(), n);
  }
  fake_dnie::script().attempts_code = 1;
  EXPECT_EQ(backend->pinAttempts().error(), err(1));
}

// ---- verification ----

TEST_F(FakeBackend, VerifyMapsCodesAndRemaining) {
  struct Row {
    std::int32_t code;
    std::uint8_t attempts;
    std::optional<DnieError> expected;
  };
  // The remaining count is expected only with codes 6 and 7. The rows for 5, 4, 8, 11 and 12
  // script 3 attempts, but the fake does not write them, and the error must carry no count at all.
  // Code 7 with 0 keeps its 0 and does not lose it as "no count".
  const Row rows[] = {
      {0, 3, std::nullopt}, {6, 2, err(6, 2)}, {6, 1, err(6, 1)}, {7, 0, err(7, 0)},
      {5, 3, err(5)},       {4, 3, err(4)},    {8, 3, err(8)},    {11, 3, err(11)}, {12, 3, err(12)},
  };
  const Bytes pin{'a', 'b', 'c', '1', '2', '3', '4', '5'};
  auto backend = open();
  for (const auto& row : rows) {
    // The overload with an owner must map codes exactly as the one without; only the C function
    // called differs.
    for (bool remember : {false, true}) {
      fake_dnie::script().verify_code = row.code;
      fake_dnie::script().verify_attempts = row.attempts;
      fake_dnie::record().calls.clear();
      auto result = remember ? backend->verifyPIN(pin, 42) : backend->verifyPIN(pin);
      if (row.expected) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *row.expected) << row.code << " remember " << remember;
      } else {
        EXPECT_TRUE(result.has_value());
      }
      EXPECT_EQ(fake_dnie::record().pin, pin);
      // The output pointer must be passed on every call, as the code is not known beforehand.
      EXPECT_TRUE(fake_dnie::record().attempts_out_given);
      EXPECT_EQ(calls(), std::vector<std::string>{remember ? "dnie_verify_pin_remember" : "dnie_verify_pin"});
      // Only this variant has an owner. Without the condition, a round with false would compare a
      // number left over from an earlier one.
      if (remember) {
        EXPECT_EQ(fake_dnie::record().remember_owner, 42u);
      }
    }
  }
}

// The back end passes the library a copy of the PIN and must wipe that copy whatever the call
// returns. The observer sees the copy at its release, and the fake sees it during the call, so
// comparing the two shows when it was wiped.
TEST_F(FakeBackend, PinCopyReadsZeroOnEveryPath) {
  std::vector<Bytes> seen;
  std::vector<const std::uint8_t*> seen_at;
  DnieBackend::setPinReleaseObserverForTesting([&](std::span<const std::uint8_t> copy) {
    // The contents are copied out because the buffer may be gone after the callback; the address
    // is kept for comparison only.
    seen.emplace_back(copy.begin(), copy.end());
    seen_at.push_back(copy.data());
  });
  const Bytes pin{'s', 'e', 'c', 'r', 'e', 't', '9', '9'};
  auto backend = open();
  // Success and each kind of failure, since every return path has to wipe.
  for (std::int32_t code : {0, 5, 6, 7, 4, 11, 12}) {
    for (bool remember : {false, true}) {
      seen.clear();
      seen_at.clear();
      fake_dnie::script().verify_code = code;
      (void)(remember ? backend->verifyPIN(pin, 9) : backend->verifyPIN(pin));
      // Fatal, because the checks below read the first element. It also shows that there was
      // exactly one copy and one release.
      ASSERT_EQ(seen.size(), 1u);
      // The very buffer the library was given, all zeros, its length unchanged.
      EXPECT_EQ(seen_at[0], fake_dnie::record().pin_pointer);
      // As many zeros as the PIN has bytes: a buffer that was shortened instead of wiped would
      // fail.
      EXPECT_EQ(seen[0], Bytes(pin.size(), 0)) << "code " << code;
      // The fake took these bytes during the call, so the real PIN reached the library and the
      // wipe came afterwards.
      EXPECT_EQ(fake_dnie::record().pin, pin);
    }
  }
  // An empty PIN is passed as an empty buffer.
  fake_dnie::script().verify_code = 5;
  // No special case for an empty PIN: the call is still made and its code comes back.
  EXPECT_EQ(backend->verifyPIN({}).error(), err(5));
  EXPECT_TRUE(fake_dnie::record().pin.empty());
}

// ---- signatures ----

TEST_F(FakeBackend, SignCallsPassTheirArgumentsAndCopyTheSignature) {
  // One signing call and the trace it must leave in the record.
  struct Row {
    const char* function;
    std::function<std::expected<Bytes, DnieError>(const DnieBackend&)> call;
    std::int32_t kind;
    std::uint32_t alg;
    std::uint64_t owner;
  };
  // The values -1, 99 and 0 are the defaults of a fresh record and mean that the function has no
  // such argument. For example, dnie_sign takes a kind but no digest type, so alg stays 99, and
  // the remembered calls take no kind, so it stays -1. The owner ~0ull would not survive a
  // narrowing to fewer than 64 bits.
  const Row rows[] = {
      {"dnie_sign", [](const DnieBackend& b) { return b.sign(DnieKey::signing, kData); }, 1, 99, 0},
      {"dnie_sign", [](const DnieBackend& b) { return b.sign(DnieKey::authentication, kData); }, 0, 99, 0},
      {"dnie_sign_hash", [](const DnieBackend& b) { return b.signHash(DnieKey::signing, DnieDigest::sha384, kData); },
       1, 1, 0},
      {"dnie_sign_remembered", [](const DnieBackend& b) { return b.signRemembered(kData, 77); }, -1, 99, 77},
      {"dnie_sign_hash_remembered",
       [](const DnieBackend& b) { return b.signHashRemembered(DnieDigest::sha512, kData, ~0ull); }, -1, 2, ~0ull},
  };
  auto backend = open();
  for (const auto& row : rows) {
    // Restores those defaults for each row. No buffer is out at this point, so the live count may
    // start again from 0.
    fake_dnie::record() = fake_dnie::Record{};
    // The last byte changes with alg, so a signature left from a row with another digest type
    // would not match.
    fake_dnie::script().signature = {0xDE, 0xAD, static_cast<std::uint8_t>(row.alg)};
    auto signature = row.call(*backend);
    ASSERT_TRUE(signature.has_value()) << row.function;
    EXPECT_EQ(*signature, fake_dnie::script().signature);
    // Exactly one release, after the call. The signature compared above was read after that
    // release, so it must be a copy.
    EXPECT_EQ(calls(), (std::vector<std::string>{row.function, "dnie_buffer_free"}));
    EXPECT_EQ(fake_dnie::record().data, kData);
    EXPECT_EQ(fake_dnie::record().kind, row.kind);
    EXPECT_EQ(fake_dnie::record().alg, row.alg);
    EXPECT_EQ(fake_dnie::record().owner, row.owner);
  }
  // An empty signature comes back empty.
  fake_dnie::script().signature.clear();
  // The fake gives a null pointer here, which must become an empty vector and not an error.
  EXPECT_TRUE(backend->sign(DnieKey::signing, kData)->empty());
}

// forgetPIN has no result, so the failing code 11 has nowhere to go. Owner 0 is passed on like any
// other; PINOwners never issues it, but the back end does not filter it.
TEST_F(FakeBackend, ForgetIgnoresItsCode) {
  auto backend = open();
  fake_dnie::script().forget_code = 11;
  backend->forgetPIN(0);
  backend->forgetPIN(5);
  EXPECT_EQ(fake_dnie::record().forgotten, (std::vector<std::uint64_t>{0, 5}));
}

// ---- vocabulary ----

TEST(TokenObjectsTest, FixedTexts) {
  // The texts are written out in full, so changing any of these identifiers fails here.
  EXPECT_EQ(TokenObjects::certificateID(DnieKey::authentication), "dnie.certificate.authentication");
  EXPECT_EQ(TokenObjects::certificateID(DnieKey::signing), "dnie.certificate.signing");
  EXPECT_EQ(TokenObjects::keyID(DnieKey::authentication), "dnie.key.authentication");
  EXPECT_EQ(TokenObjects::keyID(DnieKey::signing), "dnie.key.signing");
  EXPECT_EQ(TokenObjects::label(DnieKey::authentication), "DNIe authentication");
  EXPECT_EQ(TokenObjects::label(DnieKey::signing), "DNIe signing");
  EXPECT_EQ(TokenObjects::pinConstraint(DnieKey::authentication), "PIN.authentication");
  EXPECT_EQ(TokenObjects::pinConstraint(DnieKey::signing), "PIN.signing");
}

TEST(TokenObjectsTest, LookupsByObject) {
  struct Row {
    tk::ObjectID object;
    std::optional<DnieKey> by_key_id;
    std::optional<DnieKey> by_constraint;
  };
  // Matching is exact: a wrong case, a trailing space or the empty string finds nothing, and
  // neither does a label or a certificate identifier. Numeric identifiers match nothing, even 1,
  // the value of DnieKey::signing. Key names and PIN constraints are separate sets, so no row is
  // found by both lookups.
  const Row rows[] = {
      {std::string("dnie.key.signing"), DnieKey::signing, std::nullopt},
      {std::string("dnie.key.authentication"), DnieKey::authentication, std::nullopt},
      {std::string("dnie.certificate.signing"), std::nullopt, std::nullopt},
      {std::string("DNIe signing"), std::nullopt, std::nullopt},
      {std::string("DNIE.KEY.SIGNING"), std::nullopt, std::nullopt},
      {std::string("dnie.key.signing "), std::nullopt, std::nullopt},
      {std::string(""), std::nullopt, std::nullopt},
      {std::int64_t{1}, std::nullopt, std::nullopt},
      {std::int64_t{2}, std::nullopt, std::nullopt},
      {std::string("PIN.signing"), std::nullopt, DnieKey::signing},
      {std::string("PIN.authentication"), std::nullopt, DnieKey::authentication},
      {std::string("pin.signing"), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // The index tells in the message whether the object held a string or a number.
    EXPECT_EQ(TokenObjects::keyForKeyObjectID(row.object), row.by_key_id) << row.object.index();
    EXPECT_EQ(TokenObjects::keyForConstraint(row.object), row.by_constraint);
  }
}

TEST(TokenObjectsTest, InstanceIdentifier) {
  // The parsed certificate may be null because instanceID reads only der.
  auto cert = [](DnieKey key, std::string text) {
    return TokenCertificate{key, Bytes(text.begin(), text.end()), nullptr};
  };
  struct Row {
    std::vector<TokenCertificate> list;
    const char* expected;
  };
  // Only the first entry counts: "abc" gives the same identifier alone or followed by "x", while
  // putting "x" first changes it. Which key the entry belongs to makes no difference.
  const Row rows[] = {
      {{}, "dnie-e3b0c44298fc1c14"},                                           // SHA-256 of no bytes
      {{cert(DnieKey::signing, "abc")}, "dnie-ba7816bf8f01cfea"},              // only the signing one
      {{cert(DnieKey::authentication, "abc"), cert(DnieKey::signing, "x")}, "dnie-ba7816bf8f01cfea"},
      {{cert(DnieKey::authentication, "x"), cert(DnieKey::signing, "abc")}, "dnie-2d711642b726b044"},
  };
  for (const auto& row : rows) {
    const auto id = TokenObjects::instanceID(row.list);
    EXPECT_EQ(id, row.expected);
    // Five characters of prefix and 16 digits.
    EXPECT_EQ(id.size(), 21u);
  }
}

TEST(TokenAlgorithmsTest, ListAndRoutes) {
  namespace a = tk::algorithm;
  // Compares vectors, so the order is checked as well as the contents.
  EXPECT_EQ(TokenAlgorithms::signatureAlgorithms(),
            (std::vector<std::string_view>{a::kRSASignatureDigestPKCS1v15SHA256, a::kRSASignatureDigestPKCS1v15SHA384,
                                           a::kRSASignatureDigestPKCS1v15SHA512, a::kRSASignatureDigestPKCS1v15Raw}));
  struct Row {
    std::string_view algorithm;
    std::optional<SignRoute> route;
  };
  // The four listed algorithms have a route. The others are refused although they are RSA
  // algorithms with names of their own: shorter digests, signing a whole message instead of a
  // digest, PSS padding and encryption. The empty name is refused as well.
  const Row rows[] = {
      {a::kRSASignatureDigestPKCS1v15SHA256, SignRoute{SignRoute::hash{DnieDigest::sha256}}},
      {a::kRSASignatureDigestPKCS1v15SHA384, SignRoute{SignRoute::hash{DnieDigest::sha384}}},
      {a::kRSASignatureDigestPKCS1v15SHA512, SignRoute{SignRoute::hash{DnieDigest::sha512}}},
      {a::kRSASignatureDigestPKCS1v15Raw, SignRoute{SignRoute::digestInfo{}}},
      {a::kRSASignatureDigestPKCS1v15SHA1, std::nullopt},
      {a::kRSASignatureDigestPKCS1v15SHA224, std::nullopt},
      {a::kRSASignatureMessagePKCS1v15SHA256, std::nullopt},
      {a::kRSASignatureDigestPSSSHA256, std::nullopt},
      {a::kRSAEncryptionPKCS1, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(TokenAlgorithms::route(row.algorithm), row.route) << row.algorithm;
}

TEST(TokenErrorsTest, CodesByDnieCode) {
  // Each pair is a card-layer code and the token code it must become. The last three, 0, 13 and
  // -1, lie outside the known codes and fall to -2 like the communication errors.
  const std::pair<std::int32_t, std::int32_t> rows[] = {
      {1, -2}, {2, -2}, {3, -7}, {4, -2}, {5, -5},  {6, -5},  {7, -5}, {8, -9},
      {9, -8}, {10, -1}, {11, -8}, {12, -2}, {0, -2}, {13, -2}, {-1, -2},
  };
  for (auto [dnie, token] : rows) {
    EXPECT_EQ(TokenErrors::code(DnieError{dnie, std::nullopt}), token) << dnie;
    EXPECT_EQ(TokenErrors::code(DnieError{dnie, std::uint8_t{2}}), token) << "remaining changes nothing";
  }
}

TEST(TokenErrorsTest, TokenErrorConversion) {
  EXPECT_EQ(TokenErrors::tokenError(DnieError{6, std::uint8_t{2}}), tk::Error(tk::ErrorCode::AuthenticationFailed));
  EXPECT_EQ(TokenErrors::tokenError(DnieError{1, std::nullopt}), tk::Error(tk::ErrorCode::CommunicationError));
  // An error that is already a token error passes through unchanged, even with an arbitrary number
  // such as 1234.
  EXPECT_EQ(TokenErrors::tokenError(tk::Error(tk::ErrorCode::CanceledByUser)), tk::Error(tk::ErrorCode::CanceledByUser));
  EXPECT_EQ(TokenErrors::tokenError(tk::Error(1234)), tk::Error(1234));
  EXPECT_EQ(tk::Error::domain(), "CryptoTokenKit");
}

TEST(TokenRulesTest, SlotHoldsDnie) {
  struct Row {
    CardState state;
    const char* slot;
    bool expected;
  };
  // The version does not matter, but the slot name must equal the reader name in full: another
  // case, a trailing space or a mere prefix is not enough. A reader name in which a bad byte was
  // replaced by U+FFFD does not equal the raw name with 0xFF. Two empty names are equal and
  // therefore match. Without a ready card the name is not considered.
  const Row rows[] = {
      {{CardState::ready{4, "Reader A"}}, "Reader A", true},
      {{CardState::ready{3, "Reader A"}}, "Reader A", true},
      {{CardState::ready{4, "Reader A"}}, "reader a", false},
      {{CardState::ready{4, "Reader A"}}, "Reader A ", false},
      {{CardState::ready{4, "Reader A"}}, "Reader", false},
      {{CardState::ready{4, "Reader B"}}, "Reader A", false},
      {{CardState::ready{4, "R\xEF\xBF\xBD"}}, "R\xFF", false},
      {{CardState::ready{4, ""}}, "", true},
      {{CardState::noReader{}}, "Reader A", false},
      {{CardState::noCard{}}, "Reader A", false},
      {{CardState::unsupportedCard{}}, "Reader A", false},
  };
  for (const auto& row : rows) EXPECT_EQ(TokenRules::slotHoldsDnie(row.state, row.slot), row.expected) << row.slot;
}

TEST_F(FakeBackend, EnsurePINAvailable) {
  auto backend = open();
  fake_dnie::script().attempts = 0;
  // The error is built by the rule itself: the call succeeded with 0 attempts, and the result is
  // code 7 with 0 remaining.
  EXPECT_EQ(TokenRules::ensurePINAvailable(*backend).error(), err(7, 0));
  for (std::uint8_t n : {1, 2, 3}) {
    fake_dnie::script().attempts = n;
    EXPECT_TRUE(TokenRules::ensurePINAvailable(*backend).has_value());
  }
  // When the counter cannot be read, the card's own code 2 must come through. The script still
  // says 3 attempts, so a rule that ignored the failure would succeed here.
  fake_dnie::script().attempts_code = 2;
  EXPECT_EQ(TokenRules::ensurePINAvailable(*backend).error(), err(2));
}

TEST_F(FakeBackend, ContentsSkipWhatCannotBeRead) {
  const Bytes auth = fake_dnie::make_certificate("auth");
  const Bytes sign = fake_dnie::make_certificate("sign");
  Bytes trailing = sign;
  // One extra byte after a complete certificate, used below to show that the parse must consume
  // the whole input.
  trailing.push_back(0x00);
  struct Row {
    std::optional<Bytes> auth, sign;  // none: the call fails
    std::vector<DnieKey> expected;
  };
  // Each key is judged alone, so a bad entry removes only itself and the rest keep their order.
  // Empty bytes, which the back end returns as success, are dropped by the parse, as are {0x30,
  // 0x00} and the certificate with a trailing byte.
  const Row rows[] = {
      {auth, sign, {DnieKey::authentication, DnieKey::signing}},
      {std::nullopt, sign, {DnieKey::signing}},
      {auth, std::nullopt, {DnieKey::authentication}},
      {Bytes{0x30, 0x00}, sign, {DnieKey::signing}},  // not a certificate
      {auth, trailing, {DnieKey::authentication}},    // a certificate and one byte more
      {Bytes{}, Bytes{}, {}},
      {std::nullopt, std::nullopt, {}},
  };
  auto backend = open();
  for (const auto& row : rows) {
    // A missing value becomes code 2 for that kind. Both maps are replaced in every round, so
    // nothing stays from the row before.
    fake_dnie::script().certificate_code = {{0, row.auth ? 0 : 2}, {1, row.sign ? 0 : 2}};
    fake_dnie::script().certificate_der = {{0, row.auth.value_or(Bytes{})}, {1, row.sign.value_or(Bytes{})}};
    auto list = TokenContents::certificates(*backend);
    std::vector<DnieKey> keys;
    for (const auto& c : list) {
      keys.push_back(c.key);
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(c.certificate, nullptr);
      EXPECT_EQ(c.certificate->der(), c.der);
      // Compared with the original certificates, so a list that swapped the two keys would fail.
      EXPECT_EQ(c.der, c.key == DnieKey::authentication ? auth : sign);
    }
    EXPECT_EQ(keys, row.expected);
  }
}

TEST_F(FakeBackend, SignerRoutes) {
  struct Row {
    DnieKey key;
    SignRoute route;
    const char* function;
    std::uint64_t owner_seen;
  };
  // The owner 31 is passed in every row, but the calls for the signing key have no owner argument,
  // so the record keeps its default 0. For the authentication key the owner must arrive.
  const Row rows[] = {
      {DnieKey::signing, {SignRoute::digestInfo{}}, "dnie_sign", 0},
      {DnieKey::signing, {SignRoute::hash{DnieDigest::sha384}}, "dnie_sign_hash", 0},
      {DnieKey::authentication, {SignRoute::digestInfo{}}, "dnie_sign_remembered", 31},
      {DnieKey::authentication, {SignRoute::hash{DnieDigest::sha256}}, "dnie_sign_hash_remembered", 31},
  };
  auto backend = open();
  for (const auto& row : rows) {
    fake_dnie::record() = fake_dnie::Record{};
    auto signature = TokenSigner::sign(*backend, row.key, row.route, kData, 31);
    ASSERT_TRUE(signature.has_value());
    // The first name is the signing call; the release of the buffer follows it.
    EXPECT_EQ(calls().front(), row.function);
    EXPECT_EQ(fake_dnie::record().owner, row.owner_seen);
    // Only the calls for the signing key pass a kind; the remembered ones leave it at -1.
    if (row.key == DnieKey::signing) {
      EXPECT_EQ(fake_dnie::record().kind, 1);
    }
  }
  fake_dnie::script().sign_code = 8;
  // The signer adds no mapping of its own: code 8 from the card layer comes back as it is.
  EXPECT_EQ(TokenSigner::sign(*backend, DnieKey::authentication, {SignRoute::digestInfo{}}, kData, 31).error(), err(8));
}

TEST(PINOwnersTest, NeverZeroAndWraps) {
  PINOwners::setLastForTesting(0);
  EXPECT_EQ(PINOwners::next(), 1u);
  EXPECT_EQ(PINOwners::next(), 2u);
  // Set to 2^64 - 2, so the next number is the largest one and the one after it would be 0.
  PINOwners::setLastForTesting(~std::uint64_t{0} - 1);
  EXPECT_EQ(PINOwners::next(), ~std::uint64_t{0});
  EXPECT_EQ(PINOwners::next(), 1u);  // 2^64 - 1 is followed by 1, not 0
}

TEST(PINOwnersTest, DistinctAcrossThreads) {
  PINOwners::setLastForTesting(100);
  // Sized before the threads start and not resized later, so the references they hold stay valid.
  // Each thread writes only to its own list, which needs no lock.
  std::vector<std::vector<std::uint64_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(PINOwners::next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  // A set drops duplicates, so 8 times 1000 entries means that no number was issued twice.
  // Together with the first, 101, and the last, 8100, it also shows that none was skipped.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 101u);
  EXPECT_EQ(*all.rbegin(), 8100u);
}

TEST(BackendRegistryTest, HoldsOnlyWeakly) {
  // This test does not use the fixture, so it resets the fake itself.
  fake_dnie::reset();
  auto backend = *DnieBackend::openPCSC();
  // Registering must not add an owner; otherwise the reset below would leave the back end alive
  // and its handle open.
  BackendRegistry::setCurrent(backend);
  EXPECT_EQ(BackendRegistry::current(), backend);
  backend.reset();
  EXPECT_EQ(BackendRegistry::current(), nullptr);
  // The handle was closed once while the registry still referred to the back end.
  EXPECT_EQ(fake_dnie::record().closes[fake_dnie::record().handles_made], 1);
}

}  // namespace
}  // namespace tarnveil_token
