// The host process in a desktop session, over the real pcscd and the virtual DNIe: confined
// as it loads its extensions (a probe extension beside the real one meets the rules while
// the card's flows pass), the PIN dialog on the display of the client that asks, and a
// client that leaves while its dialog is open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "ovek_system/plugin_registry.hpp"
#include "sandbox.hpp"
#include "testkit/crypto.hpp"
#include "testkit/files.hpp"
#include "testkit/pki.hpp"
#include "testkit/process.hpp"
#include "tokend/client.hpp"
#include "tokend_test/host.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using virtual_card::VirtualCard;

namespace {

const virtual_card::FullDnie& dnie() { return virtual_card::full_dnie(); }

const std::string kAuthKey = "dnie.key.authentication";
const std::string kSignKey = "dnie.key.signing";

// A SHA-256 request and the DigestInfo the card signs for it.
struct Sha256Case {
  Bytes hash;
  Bytes digest_info;
};

Sha256Case sha256_case(const std::string& message) {
  Bytes hash = testkit::digest(EVP_sha256(), message);
  Bytes info = testkit::pki::sha256_digest_info(hash);
  return {std::move(hash), std::move(info)};
}

std::vector<std::string> exchanges(VirtualCard& card) {
  auto log = card.commands();
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(card.clear_log());
  return virtual_card::summarize(log.value_or(std::vector<Bytes>{}));
}

class HostForClients : public ::testing::Test {
 protected:
  void SetUp() override {
    dnie();  // sets OVEK_CARD_SETTINGS, which the host inherits
    host_ = std::make_unique<tokend_test::TestHost>("tokend-clients");
    host_->inherit_runtime();
  }
  void TearDown() override { host_.reset(); }

  tokend::Client connect() {
    auto c = host_->connect();
    if (!c) {
      ADD_FAILURE() << c.error().message;
      std::abort();
    }
    return std::move(*c);
  }
  std::string token(tokend::Client& c) {
    auto tokens = host_->wait_for_tokens(c, 1);
    EXPECT_EQ(tokens.size(), 1u);
    return tokens.empty() ? std::string() : tokens[0].token_id;
  }
  std::string pin_line() const { return "pin " + dnie().holder.pin + "\n"; }
  fs::path pinentry_file(const char* name) const { return host_->dir() / "pinentry" / name; }

  std::unique_ptr<tokend_test::TestHost> host_;
};

// A Unix socket that listens (and never answers) for as long as the object lives.
class ListeningSocket {
 public:
  explicit ListeningSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~ListeningSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(HostForClients, AnExtensionMeetsTheRulesWhileTheCardsFlowsPass) {
  const int abi = tokend_host::sandbox::landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel has no Landlock: the host runs unconfined and there is nothing to check";

  // The probe loads beside the real extension and tries what a faulty one would.
  ASSERT_TRUE(ovek_system::plugins::add(host_->registry(), SANDBOX_PROBE_APPEX));
  host_->enable_outbox();
  const fs::path secret = host_->home() / "private-notes.txt";
  testkit::write_file(secret, "the user's own\n");
  const fs::path escape = host_->home() / "planted";
  const fs::path report = host_->outbox() / "probe-report";
  ListeningSocket agent(host_->dir() / "agent.sock");  // like a session bus or a key agent
  auto& env = host_->env();
  env.set("SANDBOX_PROBE_CREATE", escape.string());
  env.set("SANDBOX_PROBE_READ", secret.string());
  env.set("SANDBOX_PROBE_SOCKET", (host_->dir() / "agent.sock").string());
  env.set("SANDBOX_PROBE_REPORT", report.string());

  VirtualCard card = virtual_card::start_dnie_or_fail();
  ASSERT_TRUE(host_->start());
  tokend::Client c = connect();
  const std::string token_id = token(c);

  const std::string probed = testkit::read_text_if_any(report);
  EXPECT_THAT(probed, HasSubstr("create EACCES\n"));
  EXPECT_THAT(probed, HasSubstr("read EACCES\n"));
  EXPECT_THAT(probed, HasSubstr("exec EACCES\n"));
  if (abi >= 4) {
    EXPECT_THAT(probed, HasSubstr("tcp EACCES\n"));
  }
  if (abi >= 9) {
    EXPECT_THAT(probed, HasSubstr("unix EACCES\n"));
  }
  EXPECT_FALSE(fs::exists(escape));

  // Under the same rules: the items, a signature with each key, a wrong PIN, a cancel and
  // the outbox's records.
  auto items = c.items(token_id);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(items->size(), 4u);
  const Sha256Case sc = sha256_case("under the rules");
  host_->plan(pin_line() + pin_line() + "pin WRONG-PIN-0001\ncancel\n");
  auto by_sign = c.sign(token_id, kSignKey, tokend::kAlgorithmPKCS1v15SHA256, sc.hash);
  ASSERT_TRUE(by_sign) << by_sign.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, sc.digest_info, *by_sign), true);
  auto by_auth = c.sign(token_id, kAuthKey, tokend::kAlgorithmPKCS1v15SHA256, sc.hash);
  ASSERT_TRUE(by_auth) << by_auth.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.auth_certificate, sc.digest_info, *by_auth), true);
  tokend::Client other = connect();
  EXPECT_EQ(other.authenticate(token_id, kAuthKey).error().code, -5);
  EXPECT_EQ(other.authenticate(token_id, kAuthKey).error().code, -4);
  std::vector<std::string> outcomes;
  for (const std::string& r : host_->records()) {
    if (r.find("\"outcome\":\"success\"") != std::string::npos) outcomes.push_back("success");
    if (r.find("\"outcome\":\"wrong_pin\"") != std::string::npos) outcomes.push_back("wrong_pin");
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"success", "wrong_pin"}));
}

TEST_F(HostForClients, ThePinDialogOpensOnTheDisplayOfTheClientThatAsks) {
  std::string display_number;
  testkit::Child xvfb = testkit::Child::start_reading_line(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, display_number);
  ASSERT_TRUE(xvfb.running() && !display_number.empty()) << "Xvfb did not start";
  const std::string live = ":" + display_number;
  // The host keeps the display of the session it was started in, which has gone since.
  int unused = std::stoi(display_number) + 1;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::string gone = ":" + std::to_string(unused);
  auto& env = host_->env();
  env.set("DISPLAY", gone);
  env.set("LANG", "C.UTF-8");
  VirtualCard card = virtual_card::start_dnie_or_fail();
  ASSERT_TRUE(host_->start());

  // This client's display is the live one, its locale Spanish.
  env.set("DISPLAY", live);
  env.set("LANG", "es_ES.UTF-8");
  tokend::Client c = connect();
  const std::string token_id = token(c);
  const Sha256Case sc = sha256_case("on my display");
  host_->plan(pin_line() + pin_line());
  auto signature = c.sign(token_id, kSignKey, tokend::kAlgorithmPKCS1v15SHA256, sc.hash);
  ASSERT_TRUE(signature) << signature.error().code;
  std::string seen = testkit::read_text_if_any(pinentry_file("environment"));
  EXPECT_THAT(seen, HasSubstr("DISPLAY=" + live + "\n"));
  EXPECT_THAT(seen, HasSubstr("LANG=es_ES.UTF-8\n"));
  EXPECT_THAT(seen, HasSubstr("display live\n"));

  // A client with no display and no locale of its own gets the host's.
  env.unset("DISPLAY");
  env.unset("LANG");
  tokend::Client bare = connect();
  ASSERT_TRUE(bare.sign(token_id, kSignKey, tokend::kAlgorithmPKCS1v15SHA256, sc.hash));
  seen = testkit::read_text_if_any(pinentry_file("environment"));
  EXPECT_THAT(seen, HasSubstr("DISPLAY=" + gone + "\n"));
  EXPECT_THAT(seen, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(seen, HasSubstr("display dead\n"));
}

TEST_F(HostForClients, AClientThatLeavesDuringItsDialogGetsNoSignatureAndNoRecord) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  host_->enable_outbox();
  ASSERT_TRUE(host_->start());
  tokend::Client c = connect();
  const std::string token_id = token(c);
  const Sha256Case sc = sha256_case("nobody waits for this");

  for (const std::string& key : {kAuthKey, kSignKey}) {
    // The user answers the dialog 3 s after it opened; the client has gone by then.
    host_->plan("wait 3 " + pin_line());
    host_->questions();
    exchanges(card);
    tokend::Client leaving = connect();
    auto asked = std::async(std::launch::async, [&] {
      return leaving.sign(token_id, key, tokend::kAlgorithmPKCS1v15SHA256, sc.hash);
    });
    for (int i = 0; i < 100 && host_->questions() == 0; ++i) std::this_thread::sleep_for(20ms);
    leaving.shutdown();
    EXPECT_FALSE(asked.get()) << key;
    std::this_thread::sleep_for(3500ms);  // past the moment the user would have answered

    EXPECT_THAT(testkit::read_text_if_any(pinentry_file("log")), Not(HasSubstr("ANSWERED"))) << key;
    const auto sent = exchanges(card);
    EXPECT_THAT(sent, Not(Contains("VERIFY+PIN"))) << key;
    EXPECT_THAT(sent, Not(Contains("PSO"))) << key;
    EXPECT_THAT(host_->records(), ::testing::IsEmpty()) << key;
  }

  // The host goes on serving the others.
  host_->plan(pin_line());
  auto signature = c.sign(token_id, kSignKey, tokend::kAlgorithmPKCS1v15SHA256, sc.hash);
  ASSERT_TRUE(signature) << signature.error().code;
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, sc.digest_info, *signature), true);
}

}  // namespace
