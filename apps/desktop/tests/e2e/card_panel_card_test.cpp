// The card tab's bodies over the real thing: pcscd with the virtual DNIe, the token host that
// the panel's keychain reading starts, the built token extension, the real pluginkit tool
// and the scripted PIN dialog.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "card_host.hpp"
#include "card_panel.hpp"
#include "dnie_core/certificates.hpp"
#include "keychain_signer/keychain_signer.hpp"
#include "testkit/process.hpp"
#include "virtual_card/client.hpp"

namespace {

using card_host::Bytes;
using commands_json = tarnveil_desktop_lib::commands::Json;
using virtual_card::VirtualCard;
namespace fs = std::filesystem;
namespace panel = tarnveil_desktop_lib::card_panel;
namespace pin_check = tarnveil_desktop_lib::pin_check;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.velmora.tarnveil.token";

testkit::Ran pluginkit(const std::vector<std::string>& args) {
  testkit::Argv argv = {PLUGINKIT};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run(argv);
}

commands_json panel_now() {
  auto p = panel::read_panel();
  if (!p) return {{"error", p.error().to_json()}};
  return *p;
}

// Polls the panel until it shows `kind` (or 30 s pass); the last answer.
commands_json panel_until(const std::string& kind) {
  commands_json last;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    last = panel_now();
    if (last.value("kind", "") == kind) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

dnie_core::certificates::CertificateSummary summary_of(const Bytes& der) {
  auto s = dnie_core::certificates::certificate_summary(der);
  if (!s) std::abort();
  return *s;
}

class CardPanelOverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
  }
  void TearDown() override {
    if (env_) env_->stop_host();  // before the card leaves: nothing holds the reader then
    card_.reset();
    env_.reset();
  }
  void start_card(virtual_card::Options options) {
    auto c = VirtualCard::start(std::move(options));
    ASSERT_TRUE(c) << c.error();
    card_.emplace(std::move(*c));
  }
  void start_dnie() { start_card(virtual_card::full_dnie_options(card_host::dnie())); }
  const virtual_card::HolderPki& holder() const { return card_host::dnie().holder; }
  fs::path registry() const { return env_->registry(); }

  std::optional<card_host::Environment> env_;
  std::optional<VirtualCard> card_;
};

TEST_F(CardPanelOverHost, ReadyWithTheHolderReaderAndBothCertificatesWhileTheHostPublishesTheToken) {
  start_dnie();
  const commands_json p = panel_until("ready");
  ASSERT_EQ(p.value("kind", ""), "ready") << p.dump();
  EXPECT_TRUE(env_->host_pid());  // the panel's reading started the host

  const auto auth = summary_of(holder().auth_certificate);
  const auto sign = summary_of(holder().sign_certificate);
  const std::int64_t now = tarnveil_desktop_lib::commands::unix_now();
  EXPECT_EQ(p["holder"], (commands_json{{"name", auth.name}}));
  EXPECT_EQ(p["reader"], (commands_json{{"name", virtual_card::kReader}, {"version", "v4"}})) << p.dump();
  for (const auto& [key, s] : {std::pair{"authentication", auth}, std::pair{"signing", sign}}) {
    const commands_json& c = p[key];
    ASSERT_TRUE(c.is_object()) << key << ": " << p.dump();
    EXPECT_EQ(c["issuer"], s.issuer) << key;
    EXPECT_EQ(c["notBefore"], s.not_before) << key;
    EXPECT_EQ(c["notAfter"], s.not_after) << key;
    EXPECT_EQ(c["validity"], "valid") << key;
    const std::int64_t days = c["daysLeft"].get<std::int64_t>();
    EXPECT_LE(std::abs(days - (s.not_after - now) / 86'400), 1) << key;
  }
  // Key order of the DTO as the page reads it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "holder", "reader", "authentication", "signing"}));
  EXPECT_EQ(env_->questions(), 0u);  // nothing asked of the user
}

TEST_F(CardPanelOverHost, TheOtherReaderStatesReadingNoCardAndUnsupported) {
  // A card that answers with a DNIe's ATR but no DNIe behind it: the host never publishes a
  // token, so the panel keeps saying the card is being read.
  virtual_card::Options silent;
  silent.script = "default 6D 00\n";
  start_card(silent);
  commands_json p;
  for (int i = 0; i < 10; ++i) {
    p = panel_now();
    ASSERT_EQ(p, (commands_json{{"kind", "reading"}, {"reader", {{"name", virtual_card::kReader}, {"version", "v4"}}}}))
        << i << ": " << p.dump();
    std::this_thread::sleep_for(200ms);
  }

  ASSERT_TRUE(card_->remove());
  p = panel_until("noCard");
  EXPECT_EQ(p, (commands_json{{"kind", "noCard"}, {"reader", {{"name", virtual_card::kReader}, {"version", nullptr}}}}))
      << p.dump();

  ASSERT_TRUE(card_->set_atr({0x3B, 0x02, 0x14, 0x50}));
  ASSERT_TRUE(card_->insert());
  p = panel_until("unsupportedCard");
  EXPECT_EQ(p, (commands_json{{"kind", "unsupportedCard"}})) << p.dump();
}

// The half that runs in a child process against a pcscd with no reader at all (the
// PC/SC client reads its socket's name once per process).
TEST_F(CardPanelOverHost, DISABLED_NoReaderHalf) {
  const commands_json p = panel_now();
  EXPECT_EQ(p, (commands_json{{"kind", "noReader"}})) << p.dump();
}

TEST_F(CardPanelOverHost, NoReaderWhenThePcscServiceHasNone) {
  // A pcscd of its own, in a mount namespace of its own so that it may have a run folder of
  // its own, with an empty reader configuration; its socket reached through /proc.
  const fs::path dir = env_->dir() / "pcscd";
  fs::create_directories(dir / "conf");
  const std::string script = "mount -t tmpfs none /run/pcscd && exec pcscd --foreground -c '" +
                             (dir / "conf").string() + "'";
  testkit::Child daemon = testkit::Child::start(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, std::nullopt,
      testkit::Child::Output::Discarded);
  const fs::path socket = fs::path("/proc") / std::to_string(daemon.pid()) / "root/run/pcscd/pcscd.comm";
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(25ms);
  const bool up = fs::exists(socket);

  testkit::Ran half;
  if (up) {
    half = testkit::run_test_alone("CardPanelOverHost.DISABLED_NoReaderHalf",
                                   {"PCSCLITE_CSOCK_NAME=" + socket.string()});
  }
  daemon.stop();
  ASSERT_TRUE(up) << "the reader-less pcscd did not start";
  EXPECT_EQ(half.status, 0) << "the child's half failed:\n" << half.output;
}

TEST_F(CardPanelOverHost, ExtensionUnavailableNotInstalledAndDisabledThroughThePluginkitTool) {
  start_dnie();
  ASSERT_EQ(panel_until("ready").value("kind", ""), "ready");

  // Disabled: the election through the tool; the host started afresh does not load it.
  ASSERT_EQ(pluginkit({"-e", "ignore", "-i", kIdentifier}).status, 0);
  env_->stop_host();
  commands_json p = panel_now();
  EXPECT_EQ(p, (commands_json{{"kind", "extensionUnavailable"}, {"reason", "disabled"}})) << p.dump();

  ASSERT_EQ(pluginkit({"-e", "use", "-i", kIdentifier}).status, 0);
  env_->stop_host();
  EXPECT_EQ(panel_until("ready").value("kind", ""), "ready");

  // Not installed: a registry in which nothing was ever registered.
  const fs::path empty = env_->dir() / "empty-plugins.json";
  env_->env().set("OVEK_PLUGIN_REGISTRY", empty.string());
  env_->stop_host();
  p = panel_now();
  EXPECT_EQ(p, (commands_json{{"kind", "extensionUnavailable"}, {"reason", "notInstalled"}})) << p.dump();
  EXPECT_EQ(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).output, "");

  // Registered there through the tool, it is in use again.
  ASSERT_EQ(pluginkit({"-a", tokend_test::token_appex().string()}).status, 0);
  env_->stop_host();
  EXPECT_EQ(panel_until("ready").value("kind", ""), "ready");
  env_->env().set("OVEK_PLUGIN_REGISTRY", registry().string());
}

TEST_F(CardPanelOverHost, ThePinCheckSpendsNoAttemptAndTheHostReopensItsSessionAfterTheReset) {
  start_dnie();
  ASSERT_EQ(panel_until("ready").value("kind", ""), "ready");
  const commands_json three = {{"remaining", 3}, {"max", 3}, {"blocked", false}};
  const commands_json two = {{"remaining", 2}, {"max", 3}, {"blocked", false}};

  auto check = [] {
    auto r = pin_check::read_from_card();
    return r ? *r : commands_json{{"error", r.error().to_json()}};
  };
  EXPECT_EQ(check(), three);
  EXPECT_EQ(check(), three);  // asking spends nothing
  EXPECT_EQ(env_->questions(), 0u);

  // A wrong PIN through the host.
  auto identities = keychain_signer::signing_identities();
  ASSERT_TRUE(identities) << identities.error();
  ASSERT_EQ(identities->size(), 1u);
  keychain_signer::KeychainSigner signer(std::move(identities->front()));
  const Bytes digest(32, 0x42);
  env_->plan("pin WRONG-PIN-0001\n");
  EXPECT_FALSE(signer.sign_sha256(digest));
  EXPECT_EQ(env_->questions(), 1u);

  const auto resets_before = card_->resets();
  ASSERT_TRUE(resets_before);
  EXPECT_EQ(check(), two);
  EXPECT_EQ(check(), two);
  const auto resets_after = card_->resets();
  ASSERT_TRUE(resets_after);
  EXPECT_GT(*resets_after, *resets_before);  // the check let go of the card with a reset

  // The host's session on the reset card opens again: the right PIN signs, and the counter is
  // back to three.
  env_->plan("pin " + holder().pin + "\n");
  auto good = signer.sign_sha256(digest);
  EXPECT_TRUE(good);
  EXPECT_EQ(env_->questions(), 1u);
  EXPECT_EQ(check(), three);
  EXPECT_EQ(panel_now().value("kind", ""), "ready");
}

}  // namespace
