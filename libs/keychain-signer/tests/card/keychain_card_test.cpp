// The keychain signer over the real thing: pcscd with the virtual DNIe, the token host that
// the keychain starts, the built token extension and the scripted PIN dialog. The searches
// see the card's identities, a PDF signed with the card passes pdfsig with the settings'
// issuing CA in its chain, a cancelled dialog and a wrong PIN come back as the desktop needs
// them, and the keychain is the PIN owner of the authentication key.

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include <ctime>

#include "card_host.hpp"
#include "keychain_signer/keychain_signer.hpp"
#include "ovek/hex.hpp"
#include "ovek_keychain/backend.hpp"
#include "pades/sign_pdf.hpp"
#include "pdf_test_util.hpp"
#include "signing_test_util.hpp"
#include "testkit/pki.hpp"
#include "virtual_card/client.hpp"

namespace {

namespace kc = ovek_keychain;
using card_host::Bytes;
using card_host::fs::path;
using virtual_card::VirtualCard;

constexpr const char* kClass = "com.velmora.tarnveil.token";

// The token ID the extension gives a card: its authentication certificate's SHA-256, 16 digits.
std::string token_id_of(const Bytes& auth_certificate) {
  const auto digest = signing_test::digest(EVP_sha256(), auth_certificate);
  return std::string(kClass) + ":dnie-" + ovek::hex::lower(digest).substr(0, 16);
}

std::string common_name(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return {};
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  X509_free(cert);
  return buf;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class KeychainCard : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    auto c = VirtualCard::start(virtual_card::full_dnie_options(card_host::dnie()));
    ASSERT_TRUE(c) << c.error();
    card_.emplace(std::move(*c));
  }
  void TearDown() override {
    keychain_.reset();
    if (env_) env_->stop_host();  // before the card leaves: nothing holds the reader then
    card_.reset();
    env_.reset();
  }

  // A keychain of its own over the host (a PIN owner of its own).
  const kc::Keychain& keychain() {
    if (!keychain_) keychain_.emplace(kc::token_host_backend());
    return *keychain_;
  }

  const virtual_card::HolderPki& holder() const { return card_host::dnie().holder; }
  std::string pin_line() const { return "pin " + holder().pin + "\n"; }

  keychain_signer::KeychainSigner only_signing_identity() {
    auto ids = keychain_signer::signing_identities(keychain());
    if (!ids || ids->size() != 1) {
      ADD_FAILURE() << "not one signing identity";
      std::abort();
    }
    return keychain_signer::KeychainSigner(std::move(ids->front()));
  }

  std::optional<card_host::Environment> env_;
  std::optional<VirtualCard> card_;
  std::optional<kc::Keychain> keychain_;
};

TEST_F(KeychainCard, TheSearchesStartTheHostAndSeeTheCardsIdentities) {
  ASSERT_FALSE(env_->host_pid());  // nothing serves yet: the keychain starts the host
  const std::string token = token_id_of(holder().auth_certificate);

  auto certificates = keychain_signer::token_certificates(keychain());
  ASSERT_TRUE(certificates) << certificates.error();
  EXPECT_TRUE(env_->host_pid());
  ASSERT_EQ(certificates->size(), 2u);
  EXPECT_EQ((*certificates)[0].token_id, token);
  EXPECT_EQ((*certificates)[0].certificate, holder().auth_certificate);
  EXPECT_EQ((*certificates)[1].token_id, token);
  EXPECT_EQ((*certificates)[1].certificate, holder().sign_certificate);

  auto signing = keychain_signer::signing_identities(keychain());
  ASSERT_TRUE(signing) << signing.error();
  ASSERT_EQ(signing->size(), 1u);
  EXPECT_EQ((*signing)[0].certificate, holder().sign_certificate);
  EXPECT_EQ((*signing)[0].token_id, token);
  auto attributes = (*signing)[0].key.copy_attributes();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(std::get<std::string>(attributes->at(kc::kSecAttrTokenID)), token);
  EXPECT_EQ(std::get<std::string>(attributes->at(kc::kSecAttrLabel)), "DNIe signing");

  // Searching asks nothing of the user.
  EXPECT_EQ(env_->questions(), 0u);
}

TEST_F(KeychainCard, APdfSignedWithTheCardIsValidForPdfsigWithTheIssuerInItsChain) {
  pades_test::TempDir dir("keychain-card-pdfsig");
  // An NSS database that trusts the virtual card's root.
  {
    const Bytes& root = holder().root_certificate;
    const unsigned char* p = root.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.size()));
    ASSERT_NE(cert, nullptr);
    FILE* f = std::fopen(dir.file("ca.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
  }
  card_host::fs::create_directory(dir.file("nss"));
  signing_test::make_nss_db(dir.file("nss"), dir.path(), /*import_signer=*/false);

  keychain_signer::KeychainSigner signer = only_signing_identity();
  env_->plan(pin_line());
  env_->questions();
  pades::SignOptions options;
  options.signing_time = static_cast<std::int64_t>(std::time(nullptr));
  options.rect = {36, 36, 220, 60};
  options.page = 1;
  const std::string pdf = pdf_test::signable_corpus()[0].pdf;
  auto out = pades::sign_pdf(signing_test::view_of(pdf), signer, nullptr, options);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(env_->questions(), 1u);

  pades_test::write_file(dir.file("signed.pdf"), *out);
  const auto r = signing_test::run("pdfsig -nssdir sql:" + dir.file("nss").string() + " " +
                                   pades_test::quoted(dir.file("signed.pdf")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Signer Certificate Common Name: " + common_name(holder().sign_certificate)))
      << r.output;
  EXPECT_TRUE(has(r.output, "Signature Validation: Signature is Valid.")) << r.output;
  EXPECT_TRUE(has(r.output, "Certificate Validation: Certificate is Trusted.")) << r.output;
  EXPECT_FALSE(has(r.output, "Signature #2")) << r.output;

  // The SignedData holds the card's signing certificate as the signer's and the settings'
  // issuing CA beside it, nothing else.
  const auto in_file = signing_test::signature_in(*out, 0);
  auto cms = signing_test::parse_cms(in_file.cms);
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  ASSERT_NE(certs, nullptr);
  std::vector<Bytes> held;
  for (int i = 0; i < sk_X509_num(certs); ++i) held.push_back(signing_test::der_of(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  EXPECT_EQ(held.size(), 2u);
  EXPECT_NE(std::find(held.begin(), held.end(), holder().sign_certificate), held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), holder().ca_certificate), held.end());
  const unsigned char* p = holder().sign_certificate.data();
  X509* sign_cert = d2i_X509(nullptr, &p, static_cast<long>(holder().sign_certificate.size()));
  ASSERT_NE(sign_cert, nullptr);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, sign_cert), 0);
  X509_free(sign_cert);
}

TEST_F(KeychainCard, ACancelledDialogIsCancelledAndAWrongPinAKeychainErrorWithTheHostsCode) {
  keychain_signer::KeychainSigner signer = only_signing_identity();
  const Bytes digest(32, 0x5C);
  auto error_of = [](const std::expected<Bytes, pades::BoxedError>& r) -> const keychain_signer::Error* {
    return r ? nullptr : dynamic_cast<const keychain_signer::Error*>(r.error().get());
  };

  env_->plan("cancel\n");
  auto cancelled = signer.sign_sha256(digest);
  const keychain_signer::Error* e = error_of(cancelled);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, keychain_signer::Error::Cancelled());
  EXPECT_EQ(e->message(), "the signature was cancelled");

  env_->plan("pin WRONG-PIN-0001\n");
  auto wrong = signer.sign_sha256(digest);
  e = error_of(wrong);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->kind(), keychain_signer::Error::Kind::Keychain) << e->message();
  EXPECT_EQ(e->code(), -5);  // the host's authentication failed
  EXPECT_EQ(e->message(), "keychain error -5: The operation couldn't be completed. (CryptoTokenKit error -5.)");

  // The card still signs afterwards, with the right PIN.
  env_->plan(pin_line());
  auto good = signer.sign_sha256(digest);
  ASSERT_TRUE(good);
  const Bytes digest_info = testkit::pki::sha256_digest_info(digest);
  EXPECT_EQ(virtual_card::openssl_verify(holder().sign_certificate, digest_info, *good), true);
  EXPECT_EQ(env_->questions(), 3u);
}

TEST_F(KeychainCard, AKeychainIsThePinOwnerOfTheAuthenticationKey) {
  auto find_auth_key = [](const kc::Keychain& k) -> std::optional<kc::Key> {
    auto all = keychain_signer::search_identities(k);
    if (!all) return std::nullopt;
    for (auto& id : *all) {
      if (id.certificate == card_host::dnie().holder.auth_certificate) return id.key;
    }
    return std::nullopt;
  };
  env_->plan(pin_line() + pin_line() + pin_line());
  env_->questions();
  const Bytes digest(32, 0x17);
  auto key = find_auth_key(keychain());
  ASSERT_TRUE(key);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest)) << i;
  }
  EXPECT_EQ(env_->questions(), 1u);  // asked once for this keychain

  const kc::Keychain other(kc::token_host_backend());
  auto other_key = find_auth_key(other);
  ASSERT_TRUE(other_key);
  ASSERT_TRUE(other_key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest));
  EXPECT_EQ(env_->questions(), 1u);  // another owner is asked again
}

}  // namespace
