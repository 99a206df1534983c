// The token host as its own process over the real pcscd, the virtual DNIe and the built
// token extension, driven through the client library with the scripted pinentry: the
// items, signatures that OpenSSL accepts, when the PIN is asked, the failure codes and
// outbox records, cards leaving and coming back, and hostile clients beside a signature.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ovek/hex.hpp"
#include "ovek_system/plugin_registry.hpp"
#include "testkit/crypto.hpp"
#include "testkit/files.hpp"
#include "tokend_test/host.hpp"
#include "token_host.hpp"
#include "tokend/client.hpp"
#include "tokend/io.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace fs = std::filesystem;
namespace wire = tokend::wire;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using virtual_card::VirtualCard;

namespace {

// The holder's PIN, both certificates and the settings path come from this one shared card, so
// what a test expects can be computed here instead of being read back from the host.
const virtual_card::FullDnie& dnie() { return virtual_card::full_dnie(); }

// Token ids are this class id, a colon and the instance id. Elections in the plug-in registry name
// the extension by the same string.
constexpr const char* kClass = "com.velmora.tarnveil.token";
const std::string kAuthKey = "dnie.key.authentication";
const std::string kSignKey = "dnie.key.signing";

using testkit::digest;

// An instance id is "dnie-" followed by the first 16 lowercase hex digits, that is the first 8
// bytes, of the SHA-256 of a certificate's DER. It depends on nothing but the certificate, which
// is why a card put back in gets its old id. The tests pass the authentication certificate, or the
// signing one when the first cannot be read.
std::string instance_id(const Bytes& der) {
  return "dnie-" + ovek::hex::lower(digest(EVP_sha256(), der)).substr(0, 16);
}

struct Algorithm {
  std::string_view id;
  const EVP_MD* md;
  Bytes prefix;  // the DigestInfo before the hash
};

const std::vector<Algorithm>& algorithms() {
  // SHA-256 has to stay first: sign_cases() takes its raw case from the front entry, and the tests
  // that need just one case use index 0.
  static const std::vector<Algorithm> all = {
      {tokend::kAlgorithmPKCS1v15SHA256, EVP_sha256(),
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
      {tokend::kAlgorithmPKCS1v15SHA384, EVP_sha384(),
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
      {tokend::kAlgorithmPKCS1v15SHA512, EVP_sha512(),
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
  };
  return all;
}

// What a request carries and what the card signs (a DigestInfo), for one algorithm.
struct SignCase {
  std::string_view algorithm;
  Bytes data;
  Bytes digest_info;
};

// Gives four cases: one for each hash algorithm, whose request carries the bare hash, and a raw
// one last, whose request carries the finished DigestInfo. The raw case and the SHA-256 case
// therefore differ in what is sent but expect the same signed content.
std::vector<SignCase> sign_cases(const std::string& message) {
  std::vector<SignCase> out;
  for (const Algorithm& a : algorithms()) {
    Bytes hash = digest(a.md, message);
    Bytes info = a.prefix;
    // The hash goes straight after the prefix: for SHA-256 that is 19 + 32 = 51 bytes.
    info.insert(info.end(), hash.begin(), hash.end());
    out.push_back({a.id, hash, info});
  }
  // The raw algorithm takes the whole DigestInfo.
  out.push_back({tokend::kAlgorithmPKCS1v15Raw, out.front().digest_info, out.front().digest_info});
  return out;
}


// Returns a summary of the commands the card has received since the last call, because the log is
// cleared after it is read. Tests also call it just before an action and drop the result, so that
// the next call shows that action alone. A log that cannot be read fails the test and gives an
// empty list.
std::vector<std::string> exchanges(VirtualCard& card) {
  auto log = card.commands();
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(card.clear_log());
  return virtual_card::summarize(log.value_or(std::vector<Bytes>{}));
}

// The host process with its own runtime folder, registry, PIN script and home.
class Host : public ::testing::Test {
 protected:
  // Only prepares the folder and the environment. The host is left unstarted because the tests
  // differ in what must be in place first: the card, the registry, the outbox or the settings
  // file.
  void SetUp() override {
    dnie();  // sets OVEK_CARD_SETTINGS, which the host inherits
    host_ = std::make_unique<tokend_test::TestHost>();
    // Lets clients made in the test process, including the bare sockets of the hostile client
    // test, find the socket in this host's folder.
    host_->inherit_runtime();
    dir_ = host_->dir();
  }
  // The test body's clients and card are already gone when this runs. Dropping the TestHost also
  // puts the changed environment variables back for the next test.
  void TearDown() override { host_.reset(); }

  // A failed ASSERT returns from this helper only; the calling test goes on to its next line.
  void start_host() { ASSERT_TRUE(host_->start()); }
  // There is no client to hand back after a failure, so the whole test program is aborted, not
  // just the current test.
  tokend::Client connect() {
    auto c = host_->connect();
    if (!c) {
      ADD_FAILURE() << c.error().message;
      std::abort();
    }
    return std::move(*c);
  }
  std::vector<tokend::TokenInfo> wait_for_tokens(tokend::Client& c, std::size_t count) {
    return host_->wait_for_tokens(c, count);
  }
  // The host started over the card in the reader, a client of it, and what it shows once the
  // card's one token is there (or 10 s have passed).
  struct Served {
    // The tests unpack this as [c, tokens], which goes by the order of the members: keep the
    // client first.
    tokend::Client client;
    std::vector<tokend::TokenInfo> tokens;
  };
  // The card has to be in the reader before the call, otherwise the wait for its token runs out.
  // Callers check the size of the list themselves, since after the 10 s it may hold something
  // other than one token.
  Served serve_card() {
    start_host();
    tokend::Client c = connect();
    // The wait uses the client by reference, so it has to be finished before the client is moved
    // into the result.
    auto tokens = wait_for_tokens(c, 1);
    return {std::move(c), std::move(tokens)};
  }
  void plan(const std::string& lines) { host_->plan(lines); }
  // Reading the count also resets it. Tests call it once without using the result to start from
  // zero.
  std::size_t questions() { return host_->questions(); }
  std::vector<std::string> records() { return host_->records(); }
  void enable_outbox() { host_->enable_outbox(); }

  std::unique_ptr<tokend_test::TestHost> host_;
  fs::path dir_;
};

// Cuts the value out of a JSON record by text search; the 11 is the length of the searched text,
// up to and including the value's opening quote. In {"outcome":"wrong_pin"} the match is at 1, the
// value starts at 12 and the next quote is at 21, which gives 9 characters. A record without the
// member is returned whole, so that a failed comparison prints it.
std::string outcome(const std::string& record) {
  const auto at = record.find("\"outcome\":\"");
  if (at == std::string::npos) return record;
  const auto from = at + 11;
  return record.substr(from, record.find('"', from) - from);
}

TEST_F(Host, ACardsFourItemsAndItsIdentities) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string instance = instance_id(dnie().holder.auth_certificate);
  EXPECT_EQ(tokens[0].instance_id, instance);
  EXPECT_EQ(tokens[0].token_id, std::string(kClass) + ":" + instance);
  EXPECT_EQ(tokens[0].slot, virtual_card::kReader);

  auto items = c.items(tokens[0].token_id);
  ASSERT_TRUE(items) << items.error().message;
  using K = wire::ItemKind;
  // Each key has to name its own PIN. The two maps differ in nothing else, so a mix-up of the PINs
  // would show in the comparison below.
  const std::map<std::int32_t, wire::ObjectId> auth_pin = {{2, std::string("PIN.authentication")}};
  const std::map<std::int32_t, wire::ObjectId> sign_pin = {{2, std::string("PIN.signing")}};
  const Bytes& a = dnie().holder.auth_certificate;
  const Bytes& s = dnie().holder.sign_certificate;
  // ElementsAre checks the order as well: each certificate comes directly before its key, the
  // authentication pair before the signing pair. A key item carries the DER of the certificate it
  // belongs to.
  EXPECT_THAT(*items, ElementsAre(
      wire::Item{K::Certificate, std::string("dnie.certificate.authentication"), "DNIe authentication", a, 0, {}},
      wire::Item{K::Key, kAuthKey, "DNIe authentication", a, wire::kCanSign, auth_pin},
      wire::Item{K::Certificate, std::string("dnie.certificate.signing"), "DNIe signing", s, 0, {}},
      wire::Item{K::Key, kSignKey, "DNIe signing", s, wire::kCanSign, sign_pin}));

  auto ids = c.identities();
  ASSERT_TRUE(ids);
  // Four items make two identities, because an identity is a key joined with its certificate.
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].key_id, wire::ObjectId(kAuthKey));
  EXPECT_EQ((*ids)[0].certificate, a);
  EXPECT_EQ((*ids)[1].key_id, wire::ObjectId(kSignKey));
  EXPECT_EQ((*ids)[1].certificate_id, wire::ObjectId(std::string("dnie.certificate.signing")));
  EXPECT_EQ((*ids)[1].token_id, tokens[0].token_id);

  // The class is right and the instance unknown: the class prefix alone must not be enough to find
  // a token.
  EXPECT_TRUE(c.items(std::string(kClass) + ":dnie-0000000000000000").error().is(tokend::ErrorCode::TokenNotFound));
}

TEST_F(Host, AnUnreadableAuthenticationCertificateLeavesTheSigningPair) {
  VirtualCard card = virtual_card::start_dnie_or_fail({.unreadable_auth = true});
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  // With no authentication certificate to hash, the instance id comes from the signing
  // certificate, so the same card has a different id here than in the test above.
  EXPECT_EQ(tokens[0].instance_id, instance_id(dnie().holder.sign_certificate));
  auto items = c.items(tokens[0].token_id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].object_id, wire::ObjectId(std::string("dnie.certificate.signing")));
  EXPECT_EQ((*items)[1].object_id, wire::ObjectId(kSignKey));
}

TEST_F(Host, ACardThatIsNoDnieGivesNoToken) {
  virtual_card::Options o;
  o.atr = {0x3B, 0x02, 0x14, 0x50};
  o.script = "default 6D 00\n";
  auto card = VirtualCard::start(o);
  ASSERT_TRUE(card) << card.error();
  start_host();
  tokend::Client c = connect();  // cards present at the start are handled before it serves
  auto tokens = c.tokens();
  ASSERT_TRUE(tokens);
  EXPECT_THAT(*tokens, ::testing::IsEmpty());
}

// The host's token making in-process with the built extension: a DNIe offered for a slot
// other than its reader gives no token; offered for its own reader it does.
TEST(HostTokens, ADnieInAnotherReaderThanTheSlotGivesNoToken) {
  // This test does not use the fixture, so it has to get the card settings into the environment
  // itself before the extension is loaded.
  dnie();
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto extension = tk::Extension::load(tokend_test::token_appex());
  ASSERT_TRUE(extension) << extension.error();
  // Making a token needs no PIN. Should something ask all the same, it is told that the user
  // cancelled.
  struct NoDialog : tokend_host::PinDialog {
    std::expected<tk::SecretBytes, tokend_host::PinFailure> ask(const tokend_host::PinPrompt&) override {
      return std::unexpected(tokend_host::PinFailure::Canceled);
    }
  } dialog;
  // The extension and the dialog are declared before the host that works with them, so they are
  // destroyed after it.
  tokend_host::TokenHost host({{(*extension)->driver(), (*extension)->description().token_class_id}}, dialog);
  // The ATR is the same one that is accepted below; only the slot name differs. A matching ATR
  // must not be enough for a token.
  host.card_inserted("Other Reader 00 00", virtual_card::dnie_atr());
  EXPECT_THAT(host.tokens(), ::testing::IsEmpty());
  host.card_inserted(virtual_card::kReader, virtual_card::dnie_atr());
  ASSERT_EQ(host.tokens().size(), 1u);
  EXPECT_EQ(host.tokens()[0].slot, virtual_card::kReader);
  host.card_removed(virtual_card::kReader);
  EXPECT_THAT(host.tokens(), ::testing::IsEmpty());
}

TEST_F(Host, AnExtensionElectedToBeIgnoredIsNotLoaded) {
  ASSERT_EQ(ovek_system::plugins::elect(dir_ / "plugins.json", kClass, ovek_system::plugins::Election::Ignore), 1u);
  VirtualCard card = virtual_card::start_dnie_or_fail();
  start_host();
  tokend::Client c = connect();  // the card present at the start was seen before it serves
  auto tokens = c.tokens();
  ASSERT_TRUE(tokens);
  EXPECT_THAT(*tokens, ::testing::IsEmpty());
  // The reader must still be listed, with an empty token id. That tells a host without a token for
  // this card from one that does not see the reader.
  auto slots = c.slots();
  ASSERT_TRUE(slots);
  EXPECT_THAT(*slots, Contains(tokend::SlotInfo{virtual_card::kReader, ""}));

  // Elected for use again, the next host has the token as soon as it serves.
  host_->stop();
  ASSERT_EQ(ovek_system::plugins::elect(dir_ / "plugins.json", kClass, ovek_system::plugins::Election::Use), 1u);
  start_host();
  // The first client's connection belongs to the host that was stopped, so the new host needs a
  // new client.
  tokend::Client again = connect();
  tokens = again.tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 1u);
}

TEST_F(Host, EachKeySignsWithEachAlgorithmAndThePinIsAskedAsTheKeyRequires) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token = tokens[0].token_id;
  const std::string pin = "pin " + dnie().holder.pin + "\n";
  std::string plan_text;
  // Six PINs are expected to be used: four for the signing key, one for the authentication key and
  // one for the second connection. The two spare lines let a question too many show up as a wrong
  // count instead of a dialog without an answer.
  for (int i = 0; i < 8; ++i) plan_text += pin;
  plan(plan_text);
  questions();

  // The signing key: a PIN for every signature.
  for (const SignCase& sc : sign_cases("signed with the signing key")) {
    auto signature = c.sign(token, kSignKey, sc.algorithm, sc.data);
    ASSERT_TRUE(signature) << sc.algorithm << ": " << signature.error().code;
    // The signature is checked against the DigestInfo and not against the request's data, so the
    // raw case and the hash cases go through the same check.
    EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, sc.digest_info, *signature), true)
        << sc.algorithm;
    EXPECT_EQ(questions(), 1u) << sc.algorithm;
  }
  // The authentication key: once for the connection, for as long as the card library keeps it.
  std::size_t asked = 0;
  for (const SignCase& sc : sign_cases("signed with the authentication key")) {
    auto signature = c.sign(token, kAuthKey, sc.algorithm, sc.data);
    ASSERT_TRUE(signature) << sc.algorithm << ": " << signature.error().code;
    EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.auth_certificate, sc.digest_info, *signature), true)
        << sc.algorithm;
    // Summed over the four signatures, since what counts is the total for the connection.
    asked += questions();
  }
  EXPECT_EQ(asked, 1u);
  // Another connection is another PIN owner: it is asked again, once.
  tokend::Client other = connect();
  for (int i = 0; i < 2; ++i) {
    const SignCase sc = sign_cases("other")[0];
    auto signature = other.sign(token, kAuthKey, sc.algorithm, sc.data);
    ASSERT_TRUE(signature) << signature.error().code;
  }
  EXPECT_EQ(questions(), 1u);

  // Requests the token refuses never reach the dialog.
  EXPECT_TRUE(c.sign(token, std::string("dnie.certificate.signing"), tokend::kAlgorithmPKCS1v15Raw, Bytes(51))
                  .error()
                  .is(tokend::ErrorCode::ObjectNotFound));
  // Twenty bytes is the right length for a SHA-1 hash, so the algorithm is what gets refused here
  // and not the size of the data.
  EXPECT_TRUE(c.sign(token, kSignKey, "algid:sign:RSA:digest-PKCS1v15:SHA1", Bytes(20))
                  .error()
                  .is(tokend::ErrorCode::BadParameter));
  EXPECT_EQ(questions(), 0u);
}

TEST_F(Host, WrongPinBlockedCardCancelAndAFailedDialog) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  // Enabled before the host starts, so that the empty records() below mean that nothing was
  // written, not that the outbox was off.
  enable_outbox();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token = tokens[0].token_id;
  // Taken as a copy because the vector is a temporary: a reference to its first element would
  // dangle after this line.
  const SignCase sc = sign_cases("m")[0];

  // Cancelled or failed dialogs send no PIN to the card.
  for (const char* step : {"cancel", "fail", "error"}) {
    plan(std::string(step) + "\n");
    // Drops the commands logged so far, so that the list read after the signature holds that
    // attempt alone.
    exchanges(card);
    auto r = c.sign(token, kAuthKey, sc.algorithm, sc.data);
    ASSERT_FALSE(r) << step;
    // Only a real cancel gives -4. A dialog that fails or reports an error gives -5, the same code
    // as a wrong PIN further down.
    EXPECT_EQ(r.error().code, std::string(step) == "cancel" ? -4 : -5) << step;
    const auto sent = exchanges(card);
    EXPECT_THAT(sent, Not(Contains("VERIFY+PIN"))) << step;
    EXPECT_THAT(sent, Not(Contains("PSO"))) << step;
  }
  EXPECT_THAT(records(), ::testing::IsEmpty());

  // A PIN outside the format's length is asked again before anything reaches the card.
  plan("pin SHORT\npin " + dnie().holder.pin + "\n");
  questions();
  exchanges(card);
  ASSERT_TRUE(c.sign(token, kSignKey, sc.algorithm, sc.data));
  EXPECT_EQ(questions(), 2u);
  const auto sent = exchanges(card);
  // Two questions but one PIN sent: the length is checked before the card is involved, so the
  // short entry does not use up a try.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "VERIFY+PIN"), 1);
  // The count above already used up the log, so empty text here means that no dialog has run
  // since.
  EXPECT_THAT(testkit::read_text_if_any(dir_ / "pinentry" / "log"), ::testing::IsEmpty());

  // A wrong PIN: authentication failed; a record only for the authentication key.
  plan("pin WRONG-PIN-0001\n");
  // This PIN is long enough to pass the length check that turned SHORT away, so it does reach the
  // card.
  auto wrong = c.sign(token, kSignKey, sc.algorithm, sc.data);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, -5);
  EXPECT_THAT(records(), ::testing::IsEmpty());
  plan("pin WRONG-PIN-0002\n");
  // The correct PIN given earlier for the signing key does not carry over to this key: the dialog
  // asks again and gets the wrong one.
  wrong = c.sign(token, kAuthKey, sc.algorithm, sc.data);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, -5);
  auto r = records();
  // Exactly one record, although two wrong PINs were entered: the signing key's failure added
  // none.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(outcome(r[0]), "wrong_pin");
}

TEST_F(Host, AuthenticatingAheadOfTheSignature) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token = tokens[0].token_id;
  plan("pin WRONG-PIN-0003\ncancel\npin " + dnie().holder.pin + "\n");
  questions();
  // Each call uses one line of the plan: the wrong PIN gives -5, the cancel -4, and the third call
  // succeeds. A wrong PIN ends its call instead of opening the dialog again, otherwise "cancel"
  // would be used up here.
  EXPECT_EQ(c.authenticate(token, kAuthKey).error().code, -5);
  EXPECT_EQ(c.authenticate(token, kAuthKey).error().code, -4);
  ASSERT_TRUE(c.authenticate(token, kAuthKey));
  EXPECT_EQ(questions(), 3u);
  const SignCase sc = sign_cases("after the login")[0];
  auto signature = c.sign(token, kAuthKey, sc.algorithm, sc.data);
  ASSERT_TRUE(signature) << signature.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.auth_certificate, sc.digest_info, *signature), true);
  // The login is remembered for this connection, so the signature after it asks nothing.
  EXPECT_EQ(questions(), 0u);
  EXPECT_TRUE(c.authenticate(token, std::string("dnie.key.nothing")).error().is(tokend::ErrorCode::ObjectNotFound));
}

TEST_F(Host, ABlockedCardFailsBeforeTheDialog) {
  VirtualCard card = virtual_card::start_dnie_or_fail({.tries = 0});
  enable_outbox();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  // The plan holds the correct PIN, so a dialog opened by mistake would be answered and counted
  // instead of failing for another reason.
  plan("pin " + dnie().holder.pin + "\n");
  questions();
  const SignCase sc = sign_cases("m")[0];
  auto r = c.sign(tokens[0].token_id, kAuthKey, sc.algorithm, sc.data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -5);
  EXPECT_EQ(questions(), 0u);
  auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(outcome(rec[0]), "pin_blocked");
  // The signing key fails the same way and writes nothing.
  r = c.sign(tokens[0].token_id, kSignKey, sc.algorithm, sc.data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -5);
  // Still the one record written for the authentication key.
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(Host, ARemovedCardTakesItsItemsAndComesBackWithTheSameInstance) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token = tokens[0].token_id;
  // A remembered authentication PIN before the card leaves.
  plan("pin " + dnie().holder.pin + "\npin " + dnie().holder.pin + "\n");
  const SignCase sc = sign_cases("m")[0];
  ASSERT_TRUE(c.sign(token, kAuthKey, sc.algorithm, sc.data));
  // Drops the question asked for the first signature, so that the count at the end covers the
  // reinserted card alone.
  questions();

  auto slots = c.slots();
  ASSERT_TRUE(slots);
  EXPECT_THAT(*slots, Contains(tokend::SlotInfo{virtual_card::kReader, token}));

  ASSERT_TRUE(card.remove());
  EXPECT_THAT(wait_for_tokens(c, 0), ::testing::IsEmpty());
  slots = c.slots();
  ASSERT_TRUE(slots);
  // The reader stays in the list after the card has left; only its token id becomes empty.
  EXPECT_THAT(*slots, Contains(tokend::SlotInfo{virtual_card::kReader, ""}));
  EXPECT_TRUE(c.items(token).error().is(tokend::ErrorCode::TokenNotFound));
  EXPECT_TRUE(c.identities()->empty());
  EXPECT_TRUE(c.sign(token, kAuthKey, sc.algorithm, sc.data).error().is(tokend::ErrorCode::TokenNotFound));

  ASSERT_TRUE(card.insert());
  tokens = wait_for_tokens(c, 1);
  ASSERT_EQ(tokens.size(), 1u);
  // The old id is valid again because it comes from the certificate and not from the insertion.
  EXPECT_EQ(tokens[0].token_id, token);
  auto items = c.items(token);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 4u);
  // A new token, a new session: the PIN is asked again.
  ASSERT_TRUE(c.sign(token, kAuthKey, sc.algorithm, sc.data));
  EXPECT_EQ(questions(), 1u);
}

TEST_F(Host, HostileClientsDoNotDisturbASignatureUnderWay) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  auto [c, tokens] = serve_card();
  ASSERT_EQ(tokens.size(), 1u);
  // The dialog takes a while, so the hostile clients come while the signature is running.
  plan("wait 1.5 pin " + dnie().holder.pin + "\n");
  const SignCase sc = sign_cases("under way")[0];
  // From here until running.get() the client c is in use on the other thread, so this thread works
  // through connections of its own. If an assertion leaves the test early, the future's destructor
  // waits for the task before c and tokens are destroyed.
  auto running = std::async(std::launch::async, [&] { return c.sign(tokens[0].token_id, kSignKey, sc.algorithm, sc.data); });

  // Goes past the client library to send bytes that it would not produce. The socket is returned
  // open, and the loop at the end closes it.
  auto raw = [&](const Bytes& bytes) {
    tokend::ConnectOptions o;
    o.start_host = false;
    auto folder = tokend::runtime_folder();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (*folder / tokend::kSocketName).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tokend::io::write_all(fd, bytes);
    return fd;
  };
  const int garbage = raw(Bytes{'h', 'e', 'l', 'l', 'o', '\n', 0, 1, 2, 3});
  const int huge = raw(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  // The test keeps this connection open and sends nothing more, so the reply read below can come
  // only if the host stops waiting for the rest by itself.
  const int half = raw(Bytes{0, 0, 0, 40, 5, 0, 0, 0});  // and then nothing more
  // With the three bad connections still open and the signature not yet collected, a well-behaved
  // client must be served as usual.
  tokend::Client bystander = connect();
  EXPECT_EQ(bystander.tokens()->size(), 1u);

  auto signature = running.get();
  ASSERT_TRUE(signature) << signature.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, sc.digest_info, *signature), true);
  for (int fd : {garbage, huge, half}) {
    auto reply = tokend::io::read_frame(fd, 5s, 5s);
    ASSERT_TRUE(reply);
    // Each bad connection gets a proper error reply with code -8, not just a closed socket.
    EXPECT_EQ(wire::parse_tokens_reply(*reply), std::unexpected(-8));
    close(fd);
  }
  EXPECT_EQ(bystander.tokens()->size(), 1u);
}

// Whether the process has ended (a zombie that no one reaps counts as ended).
bool ended(pid_t pid) {
  // Signal 0 sends nothing and only checks whether the process can be signalled; any failure
  // counts as ended.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testkit::read_text_if_any("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the last one is searched
  // for. The state letter is two characters after it: in "123 (tokend) Z" the parenthesis is at 11
  // and the Z at 13. If the process disappears between the two checks, the text is empty and the
  // answer is false until the next call.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(Host, AfterItsIdleTimeTheHostLeavesAndTheNextClientStartsOneThatServesTheCard) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  // Here the client library starts the host, so the settings have to be in this process's
  // environment for the new process to inherit.
  host_->inherit_settings();
  host_->env().set("OVEK_TOKEND_IDLE_EXIT", "2");
  tokend::ConnectOptions o;
  o.connect_timeout = 20s;
  o.reply_timeout = 60s;
  const SignCase sc = sign_cases("before and after an idle exit")[0];
  // One PIN for each of the two hosts.
  plan("pin " + dnie().holder.pin + "\npin " + dnie().holder.pin + "\n");
  questions();

  pid_t first_pid = 0;
  {
    auto first = tokend::Client::connect(o);  // starts the host
    ASSERT_TRUE(first) << first.error().message;
    // Kept outside the block because the client is destroyed at its end, and that disconnect is
    // what lets the idle time begin.
    first_pid = static_cast<pid_t>(first->host_pid());
    auto tokens = wait_for_tokens(*first, 1);
    ASSERT_EQ(tokens.size(), 1u);
    ASSERT_TRUE(first->sign(tokens[0].token_id, kAuthKey, sc.algorithm, sc.data));
    EXPECT_EQ(questions(), 1u);
    // A client that stays connected keeps the host, however quiet it is.
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(first->tokens());
    EXPECT_FALSE(ended(first_pid));
  }
  // The last client gone, the host leaves after its idle time, socket and all.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ended(first_pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ended(first_pid));
  // The socket file has to go as well, so that the next client finds no host there and starts one.
  EXPECT_FALSE(fs::exists(host_->socket()));

  auto next = tokend::Client::connect(o);  // starts another one
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(static_cast<pid_t>(next->host_pid()), first_pid);
  auto tokens = wait_for_tokens(*next, 1);
  ASSERT_EQ(tokens.size(), 1u);
  auto signature = next->sign(tokens[0].token_id, kAuthKey, sc.algorithm, sc.data);
  ASSERT_TRUE(signature) << signature.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.auth_certificate, sc.digest_info, *signature), true);
  // The PIN the first host remembered went with it.
  EXPECT_EQ(questions(), 1u);
}

// pluginkit as the desktop program runs it, on this host's registry.
testkit::Ran pluginkit(const fs::path& registry, const std::vector<std::string>& args) {
  testkit::Argv argv = {PLUGINKIT_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run(argv, testkit::environment_with({"OVEK_PLUGIN_REGISTRY=" + registry.string()}));
}

TEST_F(Host, AHostStartedBeforeTheExtensionIsRegisteredServesItsTokenOncePluginkitRegistersIt) {
  const fs::path registry = host_->registry();
  const std::string appex = tokend_test::token_appex().string();
  // TestHost has already registered the extension. It is taken out before the start, so that the
  // host begins with an empty registry.
  ASSERT_EQ(ovek_system::plugins::remove(registry, appex), 1u);
  VirtualCard card = virtual_card::start_dnie_or_fail();
  start_host();
  tokend::Client c = connect();
  // Compared at the end, to show that one and the same process took up each registry change
  // without a restart.
  const auto pid = c.host_pid();
  ASSERT_THAT(c.tokens().value_or(std::vector<tokend::TokenInfo>{{"?", "?", "?"}}), ::testing::IsEmpty());
  EXPECT_THAT(*c.slots(), Contains(tokend::SlotInfo{virtual_card::kReader, ""}));

  // Registered: the next request already sees the card's token, and it signs.
  ASSERT_EQ(pluginkit(registry, {"-a", appex}).status, 0);
  // Asked once, without waiting: the change has to be visible to the very next request.
  auto tokens = c.tokens();
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  const std::string token = (*tokens)[0].token_id;
  EXPECT_EQ((*tokens)[0].instance_id, instance_id(dnie().holder.auth_certificate));
  EXPECT_EQ(c.items(token)->size(), 4u);
  plan("pin " + dnie().holder.pin + "\n");
  const SignCase sc = sign_cases("registered after the start")[0];
  auto signature = c.sign(token, kSignKey, sc.algorithm, sc.data);
  ASSERT_TRUE(signature) << signature.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, sc.digest_info, *signature), true);

  // Elected to be ignored, used again, removed: each takes effect at once.
  ASSERT_EQ(pluginkit(registry, {"-e", "ignore", "-i", kClass}).status, 0);
  EXPECT_THAT(*c.tokens(), ::testing::IsEmpty());
  EXPECT_TRUE(c.items(token).error().is(tokend::ErrorCode::TokenNotFound));
  ASSERT_EQ(pluginkit(registry, {"-e", "use", "-i", kClass}).status, 0);
  tokens = c.tokens();
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].token_id, token);
  ASSERT_EQ(pluginkit(registry, {"-r", appex}).status, 0);
  EXPECT_THAT(*c.tokens(), ::testing::IsEmpty());
  // A card that arrives now gets no token either.
  ASSERT_TRUE(card.remove());
  ASSERT_TRUE(card.insert());
  // Nothing observable is expected to happen, so there is no condition to wait for; the pause
  // gives the host time to handle the card.
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(*c.tokens(), ::testing::IsEmpty());
  EXPECT_EQ(c.host_pid(), pid);
  EXPECT_EQ(host_->host_pid(), std::optional<pid_t>(static_cast<pid_t>(pid)));
}

TEST_F(Host, ACardSettingsFileWithABadMemberLeavesTheCardUnsupportedAndTheHostSaysWhyOnce) {
  std::string text = testkit::read_text(dnie().settings_path);
  const std::string member = "\"ifd_chr\"";
  // Has to hold before the replacement: with npos as its position, replace() would throw.
  ASSERT_NE(text.find(member), std::string::npos);
  text.replace(text.find(member), member.size(), "\"ifd_chr_\"");
  const fs::path bad = dir_ / "card-settings.json";
  testkit::write_file(bad, text);
  // Readable by the owner alone, so that the first run logs the bad member and not the warning
  // about other readers as well.
  ASSERT_EQ(::chmod(bad.c_str(), 0600), 0);
  VirtualCard card = virtual_card::start_dnie_or_fail();
  host_->env().set("OVEK_CARD_SETTINGS", bad.string());
  const fs::path log = dir_ / "host.log";
  // The host's environment is put together here, so the path of the bad file has to be set before
  // this line. The second host below reuses the same list.
  std::vector<std::string> env = testkit::environment_with(host_->settings());
  // The shell is there to send the host's error output to a file: $0 is the host program and $1
  // the log. Because of exec the host takes the shell's place, so stop() reaches the host itself.
  testkit::Child running = testkit::Child::start(
      {"/bin/sh", "-c", "exec \"$0\" --frame-timeout-ms 1000 2>\"$1\"", tokend_test::host_program().string(),
       log.string()},
      env);
  ASSERT_TRUE(running.running());
  {
    tokend::Client c = connect();
    EXPECT_THAT(*c.tokens(), ::testing::IsEmpty());  // the card present at the start was tried
    // Putting the card back and connecting a second client give the host further occasions to
    // repeat the message, which must still appear just once.
    ASSERT_TRUE(card.remove());
    ASSERT_TRUE(card.insert());
    std::this_thread::sleep_for(1500ms);
    tokend::Client other = connect();
    EXPECT_THAT(*other.tokens(), ::testing::IsEmpty());
    EXPECT_THAT(*c.slots(), Contains(tokend::SlotInfo{virtual_card::kReader, ""}));
  }
  // Stopped before the log is read, so that the count covers what the host wrote up to its end.
  running.stop();
  const std::string said = testkit::read_text_if_any(log);
  const std::string reason = bad.string() + ": terminals.user[0]: ifd_chr is missing";
  std::size_t times = 0;
  for (auto at = said.find(reason); at != std::string::npos; at = said.find(reason, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << said;
  EXPECT_THAT(said, Not(::testing::HasSubstr("can be read by users other")));

  // A file others may read gets one warning of its own.
  ASSERT_EQ(::chmod(bad.c_str(), 0644), 0);
  testkit::Child again = testkit::Child::start(
      {"/bin/sh", "-c", "exec \"$0\" --frame-timeout-ms 1000 2>\"$1\"", tokend_test::host_program().string(),
       (dir_ / "again.log").string()},
      env);
  ASSERT_TRUE(again.running());
  // A request that is answered shows that the host was up and serving before it is stopped and its
  // log read.
  EXPECT_TRUE(connect().tokens());
  again.stop();
  const std::string warned = testkit::read_text_if_any(dir_ / "again.log");
  std::size_t warnings = 0;
  for (auto at = warned.find("can be read by users other than its owner"); at != std::string::npos;
       at = warned.find("can be read by users other than its owner", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << warned;
}

}  // namespace
