// sign_pdf from the request to the written file, over a fake keychain whose key signs with
// OpenSSL and scripted dialogs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <functional>

#include "keychain_test_util.hpp"
#include "signing.hpp"
#include "testkit/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace kc = ovek_keychain;
using namespace tarnveil_desktop_lib;
using namespace keychain_test;

// Each dialog is answered by a function the test sets. It must be set before the dialog is
// reached, since calling an empty std::function throws. Save requests are stored before the answer
// is given, so an empty list proves that the save dialog was never opened.
struct ScriptedDialogs final : shell::FileDialogs {
  std::function<std::optional<fs::path>(const shell::OpenRequest&)> on_open;
  std::function<std::optional<fs::path>(const shell::SaveRequest&)> on_save;
  std::vector<shell::SaveRequest> saves;
  std::optional<fs::path> pick_file(const shell::OpenRequest& r) override { return on_open(r); }
  std::optional<fs::path> save_file(const shell::SaveRequest& r) override {
    saves.push_back(r);
    return on_save(r);
  }
};

// Builds a one-page A4 document whose cross-reference offsets are measured while the text grows.
// The first object starts right after the nine-byte header line, so its entry reads 0000000009.
std::vector<std::uint8_t> small_pdf() {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> at;
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"};
  for (int i = 0; i < 3; ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (auto a : at) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, a space and the line feed.
    snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return {out.begin(), out.end()};
}

// Every test starts with one card in the keychain, a source PDF on disk and a valid request, then
// changes just what its case needs. The dialogs get no default answer.
class SignFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pki& pki = pki_as_card_issuer();
    signing_der_ = signing_certificate(pki, "ANA GARCIA (FIRMA)");
    source_ = dir_.file("Contrato.pdf");
    testkit::write_file(source_, ovek::ByteView(small_pdf()));
    services_.dialogs = &dialogs_;
    // A fixed clock, so that the signedAt value in the reply can be compared exactly.
    services_.now = [] { return std::int64_t{1'800'000'000}; };
    // The lambda captures the fixture and reads keychain_ at each call. A test can therefore
    // replace the keychain, even in the middle of a signing, and the next search sees the new one.
    services_.signing_identities = [this] {
      ++searches_;
      if (before_search_) before_search_();
      return keychain_signer::signing_identities(*keychain_);
    };
    add_card(kCardA);
    request_.path = source_.string();
    request_.page = 1;
    request_.rect = {40, 40, 240, 60};
    request_.suggested_name = "Contrato-firmado.pdf";
    request_.labels = {"Firmado por", "Fecha"};
  }
  // Each card carries the same certificate and signs with the same key; only the token and the
  // label built from it differ.
  void add_card(const char* token) {
    backend_->add(identity(signing_der_, token, std::string("sign-") + token),
                  openssl_signer(pki_as_card_issuer().signer.key.get()));
  }
  // Reduces a reply to one word: the error code for a failure, "null" for a success without a
  // value, which is how a dismissed dialog is reported, and "signed" for a value of whatever kind.
  std::string outcome(const signing::MaybeJson& reply) {
    if (!reply) return reply.error().code();
    return *reply ? "signed" : "null";
  }

  TempDir dir_{"sign-flow"};
  Bytes signing_der_;
  fs::path source_;
  ScriptedDialogs dialogs_;
  std::shared_ptr<kc::FakeBackend> backend_ = std::make_shared<kc::FakeBackend>();
  std::shared_ptr<kc::Keychain> keychain_ = std::make_shared<kc::Keychain>(backend_);
  signing::Services services_;
  signing::LastSignedPdf last_;
  signing::SignPdfRequest request_;
  int searches_ = 0;
  std::function<void()> before_search_;
};

TEST_F(SignFlow, SignsIntoTheChosenFileAndRemembersIt) {
  auto target = dir_.file("Contrato-firmado.pdf");
  dialogs_.on_save = [&](const shell::SaveRequest&) { return target; };
  auto reply = signing::sign_pdf(services_, last_, request_);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((**reply)["path"], target.string());
  EXPECT_EQ((**reply)["name"], "Contrato-firmado.pdf");
  // Only the last component of the folder is reported, not its full path.
  EXPECT_EQ((**reply)["folder"], dir_.path().filename().string());
  EXPECT_EQ((**reply)["signedAt"], 1'800'000'000);
  EXPECT_FALSE((**reply)["signer"].is_null());
  ASSERT_EQ(dialogs_.saves.size(), 1u);
  EXPECT_EQ(dialogs_.saves[0].proposed_name, "Contrato-firmado.pdf");
  EXPECT_EQ(dialogs_.saves[0].start_folder, source_.parent_path());
  ASSERT_TRUE(dialogs_.saves[0].filter.has_value());
  EXPECT_EQ(dialogs_.saves[0].filter->name, "PDF");
  EXPECT_EQ(*last_.lock(), target);
  // The signed copy is the source followed by an incremental update; the source is untouched.
  const std::string original = testkit::read_text_if_any(source_);
  const std::string signed_copy = testkit::read_text_if_any(target);
  EXPECT_EQ(signed_copy.substr(0, original.size()), original);
  EXPECT_NE(signed_copy.find("/ByteRange"), std::string::npos);
  EXPECT_EQ(searches_, 2);  // before and after the save dialog
  // The identity is looked up twice, but the key is used once, so the user would meet a single PIN
  // prompt.
  EXPECT_EQ(backend_->sign_calls().size(), 1u);
}

TEST_F(SignFlow, CancelsAndRefusals) {
  dialogs_.on_save = [](const shell::SaveRequest&) { return std::nullopt; };
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "null");
  // A dismissed dialog must leave the remembered path empty, or a later open would act on a file
  // that was not signed.
  EXPECT_FALSE(last_.lock()->has_value());

  // Choosing the source itself is refused, because the signed copy would replace the original.
  dialogs_.on_save = [&](const shell::SaveRequest&) { return source_; };
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "sameFile");

  dialogs_.on_open = [](const shell::OpenRequest&) { return std::nullopt; };
  EXPECT_EQ(outcome(signing::pick_pdf(services_)), "null");
  dialogs_.on_open = [&](const shell::OpenRequest&) { return source_; };
  auto picked = signing::pick_pdf(services_);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((**picked)["pages"].size(), 1u);
  // The dialog may return a path that is gone by the time it is read; that is a read error and not
  // a cancel.
  dialogs_.on_open = [&](const shell::OpenRequest&) { return dir_.file("missing.pdf"); };
  EXPECT_EQ(outcome(signing::pick_pdf(services_)), "fileRead");
}

TEST_F(SignFlow, IdentitiesAreCheckedBeforeTheSaveDialog) {
  // This dialog would answer if asked, so the empty list of saves below shows that the refusal
  // came first.
  dialogs_.on_save = [&](const shell::SaveRequest&) { return dir_.file("out.pdf"); };
  // With the card from SetUp this makes two identities, although both hold the same certificate:
  // they count by token.
  add_card(kCardB);
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "multipleSigningIdentities");
  EXPECT_TRUE(dialogs_.saves.empty());

  // A fresh backend holds no cards. Both pointers are replaced because the keychain was built
  // around the old backend.
  backend_ = std::make_shared<kc::FakeBackend>();
  keychain_ = std::make_shared<kc::Keychain>(backend_);
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "noSigningIdentity");
  EXPECT_TRUE(dialogs_.saves.empty());

  // A listing that fails must not be mistaken for an empty one, so the code differs from
  // noSigningIdentity.
  backend_->fail_listing(kc::kErrSecServiceNotAvailable);
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "signingFailed");
}

// The first search finds the card and lets the dialog open; the answer to the dialog then swaps
// the keychain, so the second search finds nothing. Without that second search the signing would
// go on with an identity that is no longer there.
TEST_F(SignFlow, ACardTakenOutWhileTheDialogIsOpen) {
  dialogs_.on_save = [&](const shell::SaveRequest&) {
    backend_ = std::make_shared<kc::FakeBackend>();  // the token went away
    keychain_ = std::make_shared<kc::Keychain>(backend_);
    return dir_.file("out.pdf");
  };
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "noSigningIdentity");
  EXPECT_FALSE(fs::exists(dir_.file("out.pdf")));
}

TEST_F(SignFlow, ACancelledPinDialogIsCancelled) {
  // Starts from an empty backend, since the card added in SetUp would be a second identity and the
  // signing would stop before the PIN. The new entry has a signer that fails as a dismissed PIN
  // dialog does.
  backend_ = std::make_shared<kc::FakeBackend>();
  keychain_ = std::make_shared<kc::Keychain>(backend_);
  backend_->add(identity(signing_der_, kCardA, "sign"), [](std::string_view, kc::ByteView) {
    return std::expected<kc::Bytes, kc::Error>(
        std::unexpected(kc::Error(kc::kTKErrorDomain, kc::kTKErrorCodeCanceledByUser)));
  });
  dialogs_.on_save = [&](const shell::SaveRequest&) { return dir_.file("out.pdf"); };
  // A cancel at the PIN is an error with its own code, unlike a cancel in the save dialog, which
  // gives a null reply.
  EXPECT_EQ(outcome(signing::sign_pdf(services_, last_, request_)), "cancelled");
  EXPECT_FALSE(fs::exists(dir_.file("out.pdf")));
}

TEST_F(SignFlow, AFailedWriteKeepsTheExistingDestination) {
  auto destination = dir_.file("existing.pdf");
  testkit::write_file(destination, "keep me");
  dialogs_.on_save = [&](const shell::SaveRequest&) { return destination; };
  // A file-size limit stands in for a full disk (it binds root too): the signed copy, some
  // 70 KB, cannot be written.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with EFBIG instead, whose text is the "File too large" expected below.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges.
  rlimit small{4096, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto reply = signing::sign_pdf(services_, last_, request_);
  // Limit and signal handler are restored before the first assertion, because a fatal one returns
  // from the test and would leave both in force for the tests after it.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  ASSERT_FALSE(reply.has_value());
  EXPECT_STREQ(reply.error().code(), "fileWrite");
  EXPECT_EQ(reply.error().message(), "File too large");
  EXPECT_EQ(testkit::read_text_if_any(destination), "keep me");
  EXPECT_FALSE(last_.lock()->has_value());
  // No dot file, such as a partly written temporary, may remain beside the destination.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

}  // namespace
