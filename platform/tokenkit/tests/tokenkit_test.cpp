// The framework's own behaviour: certificates from DER, secret buffers, keyed archiving,
// PIN formats, keychain look-ups and the default answers without a delegate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "testkit/pki.hpp"
#include "tk/tokenkit.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes make_certificate() {
  const auto key = testkit::pki::ec_key("P-256");
  const auto cert = testkit::pki::certificate({.serial = 0, .not_before = 0L, .not_after = 60L}, key.get());
  return testkit::pki::der(cert.get());
}

// Parsing must consume the input exactly: one whole certificate, with nothing before, after or
// missing.
TEST(Certificate, ExactlyOneCertificate) {
  const Bytes der = make_certificate();
  // Each change works on a fresh copy of the DER, so one alteration never carries over into the
  // next check.
  auto with = [&](auto change) {
    Bytes b = der;
    change(b);
    return tk::Certificate::create_with_data(b);
  };
  ASSERT_NE(tk::Certificate::create_with_data(der), nullptr);
  EXPECT_EQ(tk::Certificate::create_with_data(der)->der(), der);
  EXPECT_EQ(with([](Bytes& b) { b.push_back(0); }), nullptr) << "trailing byte";
  EXPECT_EQ(with([&](Bytes& b) { b.insert(b.end(), der.begin(), der.end()); }), nullptr) << "two certificates";
  EXPECT_EQ(with([](Bytes& b) { b.pop_back(); }), nullptr) << "truncated";
  // 0x31 is the DER tag of a SET where a certificate starts with 0x30, a SEQUENCE; the rest of the
  // bytes stay valid.
  EXPECT_EQ(with([](Bytes& b) { b[0] = 0x31; }), nullptr) << "not a SEQUENCE";
  EXPECT_EQ(tk::Certificate::create_with_data({}), nullptr);
  // A well-formed but empty SEQUENCE: tag 0x30, length 0. Good framing alone is not enough.
  EXPECT_EQ(tk::Certificate::create_with_data(Bytes{0x30, 0x00}), nullptr);
}

// Follows one 8-byte secret through a: move construction into b, move assignment into c, then an
// explicit wipe.
TEST(SecretBytes, MovesAndWipes) {
  tk::SecretBytes a("12345678", 8);
  EXPECT_EQ(a.size(), 8u);
  tk::SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined to be empty
  EXPECT_EQ(std::string(b.bytes().begin(), b.bytes().end()), "12345678");
  // c starts with two bytes of its own, so the assignment has to replace a live buffer; its size
  // then goes from 2 to 8.
  tk::SecretBytes c(Bytes{1, 2});
  c = std::move(b);
  EXPECT_EQ(c.size(), 8u);
  c.wipe();
  EXPECT_TRUE(c.empty());
  // A buffer made from a size alone must read as zeros; index 2 is the last of its three bytes.
  EXPECT_EQ(tk::SecretBytes(3).bytes()[2], 0);
}

// A minimal archivable class: it adds one value of each of three types to what its base class
// archives, so both levels are exercised together.
class TestOperation final : public tk::TokenSmartCardPINAuthOperation {
 public:
  std::string_view class_name() const override { return "TestOperation"; }
  void encode_with_coder(tk::KeyedArchiver& coder) const override {
    // The base values must be written too, because decode() starts with the base class's
    // init_with_coder and gives up when that fails.
    TokenSmartCardPINAuthOperation::encode_with_coder(coder);
    coder.encode_int64("n", n);
    coder.encode_bool("b", true);
    coder.encode_string("s", "text");
  }
  static std::shared_ptr<tk::Object> decode(const tk::KeyedUnarchiver& coder) {
    auto op = std::make_shared<TestOperation>();
    // Returning null here is how a refusal by the base class reaches the unarchiver, which then
    // reports an error.
    if (!op->init_with_coder(coder)) return nullptr;
    op->n = coder.decode_int64("n").value_or(0);
    op->b = coder.decode_bool("b").value_or(false);
    op->s = coder.decode_string("s").value_or("");
    // Deliberately reads the integer "n" as a bool. The optional is kept as it is, without
    // value_or, so the test can tell "none" from false.
    op->n_as_bool = coder.decode_bool("n");
    return op;
  }
  std::int64_t n = 0;
  bool b = false;
  std::string s;
  std::optional<bool> n_as_bool;
};

const tk::ClassInfo kTestClass{"TestOperation", nullptr, &TestOperation::decode};
// Answers for one name and returns null for others, which lets find_class go on to the next
// look-up.
const tk::ClassInfo* test_lookup(const char* name) {
  return std::string_view(name) == "TestOperation" ? &kTestClass : nullptr;
}

// Views the text's bytes without copying them; the string outlives the call, so the span stays
// valid throughout.
std::expected<std::shared_ptr<tk::Object>, tk::Error> unarchive(const std::string& text) {
  return tk::KeyedUnarchiver::unarchive(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Archives an operation, restores it by class name, and compares both the derived values and the
// base class's PIN format.
TEST(Coder, RoundTripThroughTheClassLookup) {
  // Registration lasts for the whole process. Each test that needs the look-up registers it
  // itself, so it also passes when run alone.
  tk::register_class_lookup(&test_lookup);
  tk::register_class_lookup(&test_lookup);  // again is harmless
  EXPECT_EQ(tk::find_class("TestOperation"), &kTestClass);
  EXPECT_EQ(tk::find_class("Nothing"), nullptr);

  TestOperation op;
  // The lowest 64-bit value shows that the sign and the full range survive the text form.
  op.n = INT64_MIN;
  op.set_pin_format({tk::PINCharset::UpperAlphanumeric, tk::PINEncoding::UTF8, 6, 12});
  // The PIN has to be set for the later checks to mean anything: its text must be absent from the
  // archive, and the restored operation must have none.
  op.set_pin(tk::SecretBytes("secret-pin", 10));
  const auto bytes = tk::KeyedArchiver::archive(op);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret"), std::string::npos) << "the PIN is not archived";
  auto back = tk::KeyedUnarchiver::unarchive(bytes);
  ASSERT_TRUE(back.has_value());
  auto restored = std::dynamic_pointer_cast<TestOperation>(*back);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->n, INT64_MIN);
  EXPECT_TRUE(restored->b);
  EXPECT_EQ(restored->s, "text");
  EXPECT_FALSE(restored->n_as_bool.has_value()) << "a value of another type is none";
  EXPECT_EQ(restored->pin_format(), op.pin_format());
  EXPECT_FALSE(restored->has_pin());
}

// Each row differs from an accepted archive in some way, and each must give the same CorruptedData
// error.
TEST(Coder, RefusesMalformedArchives) {
  tk::register_class_lookup(&test_lookup);
  const std::string format = R"("tk.pinFormat.charset":{"int64":0},"tk.pinFormat.encoding":{"int64":0},)"
                             R"("tk.pinFormat.minPINLength":{"int64":4},"tk.pinFormat.maxPINLength":{"int64":8})";
  // The baseline must be accepted first; otherwise the rows built from the same format text could
  // fail for an unrelated reason. In those rows, 18446744073709551615 is 2^64 - 1, too large for
  // an int64, and another value carries two types at once.
  ASSERT_TRUE(unarchive(R"({"class":"TestOperation","values":{)" + format + "}}").has_value());
  const std::string rows[] = {
      "",
      "[]",
      "{",
      R"({"class":"TestOperation"})",
      R"({"class":"Unknown","values":{)" + format + "}}",
      R"({"class":7,"values":{}})",
      R"({"class":"TestOperation","values":{)" + format + R"(,"x":{"int64":18446744073709551615}}})",
      R"({"class":"TestOperation","values":{)" + format + R"(,"x":{"float":1}}})",
      R"({"class":"TestOperation","values":{)" + format + R"(,"x":{"int64":1,"bool":true}}})",
      R"({"class":"TestOperation","values":{}})",  // the base class refuses
      R"({"class":"TestOperation","values":{)" + format + R"(},"extra":1})",
  };
  for (const auto& text : rows) {
    auto result = unarchive(text);
    // ASSERT stops the test before error() is called on a result that holds a value, which would
    // be undefined behaviour.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), tk::Error(tk::ErrorCode::CorruptedData));
  }
}

// Both length limits are inclusive: with 8 to 16 allowed, 8 and 16 characters fit while 7 and 17
// do not.
TEST(PINFormat, Fits) {
  const tk::PINFormat alnum{tk::PINCharset::Alphanumeric, tk::PINEncoding::ASCII, 8, 16};
  auto fits = [](const tk::PINFormat& f, std::string pin) {
    return tk::pin_fits_format(f, std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  };
  EXPECT_TRUE(fits(alnum, "abcDEF12"));
  EXPECT_TRUE(fits(alnum, std::string(16, 'x')));
  EXPECT_FALSE(fits(alnum, "abcDEF1"));
  EXPECT_FALSE(fits(alnum, std::string(17, 'x')));
  // Nine characters is a valid length, so only the space can cause the refusal. The next two rows
  // likewise have a valid length of 4 and fail on one letter each.
  EXPECT_FALSE(fits(alnum, "abc DEF12"));
  EXPECT_FALSE(fits({tk::PINCharset::Numeric, tk::PINEncoding::ASCII, 4, 8}, "12a4"));
  EXPECT_FALSE(fits({tk::PINCharset::UpperAlphanumeric, tk::PINEncoding::ASCII, 4, 8}, "ABc4"));
}

// A key and a certificate may share an object ID, because each look-up considers only its own kind
// of item.
TEST(Keychain, ItemsAndLookups) {
  auto cert = tk::Certificate::create_with_data(make_certificate());
  EXPECT_EQ(tk::TokenKeychainKey::create(nullptr, std::string("k")), nullptr);
  EXPECT_EQ(tk::TokenKeychainCertificate::create(nullptr, std::string("c")), nullptr);
  auto key = tk::TokenKeychainKey::create(cert, std::string("same"));
  auto certificate = tk::TokenKeychainCertificate::create(cert, std::string("same"));
  tk::TokenKeychainContents contents;
  contents.fill({certificate, key});
  EXPECT_EQ(contents.key(std::string("same")), key);
  EXPECT_EQ(contents.certificate(std::string("same")), certificate);
  // An integer ID that no item carries yields null, not an error.
  EXPECT_EQ(contents.key(std::int64_t{1}), nullptr);
  EXPECT_EQ(contents.items().size(), 2u);
}

// Adds nothing to the base driver, and no delegate is ever set on it.
class BareDriver final : public tk::SmartCardTokenDriver {};

// Walks driver, token and session with no delegate anywhere. The token and session are constructed
// directly, since the create calls being tested can only fail here.
TEST(Defaults, WithoutDelegates) {
  auto driver = std::make_shared<BareDriver>();
  EXPECT_EQ(driver->create_token(std::make_shared<tk::SmartCard>("r")).error(), tk::Error(tk::ErrorCode::NotImplemented));
  auto token = std::make_shared<tk::SmartCardToken>(std::make_shared<tk::SmartCard>("r"), std::nullopt, "id", driver);
  EXPECT_EQ(token->create_session().error(), tk::Error(tk::ErrorCode::NotImplemented));
  auto session = std::make_shared<tk::SmartCardTokenSession>(token);
  // The card is still reachable without a delegate, because the session takes it from its token.
  EXPECT_EQ(session->smart_card()->slot_name(), "r");
  const tk::KeyAlgorithm alg(tk::algorithm::kRSASignatureDigestPKCS1v15SHA256);
  EXPECT_FALSE(session->supports(tk::TokenOperation::SignData, std::string("k"), alg));
  EXPECT_EQ(session->sign(Bytes{1}, std::string("k"), alg).error(), tk::Error(tk::ErrorCode::NotImplemented));
  EXPECT_EQ(session->begin_auth(tk::TokenOperation::SignData, std::string("c")).error(),
            tk::Error(tk::ErrorCode::NotImplemented));
  // The base operation's finish() succeeds by default, unlike the delegate-backed calls above.
  EXPECT_TRUE(tk::TokenAuthOperation().finish().has_value());
  EXPECT_EQ(tk::error_code_name(-9), "AuthenticationNeeded");
  EXPECT_EQ(tk::error_code_name(5), "Unknown");
}

}  // namespace
