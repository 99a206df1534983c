// A PDF signed through the keychain (a fake back end whose key is an OpenSSL key of a test PKI
// that the card library's settings name as the issuing CA), checked by poppler's pdfsig against
// an NSS database that trusts the test root.
#include <gtest/gtest.h>

#include <ctime>

#include "keychain_signer/keychain_signer.hpp"
#include "keychain_test_util.hpp"
#include "pades/sign_pdf.hpp"
#include "pdf_test_util.hpp"

namespace {

using namespace keychain_test;

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

TEST(KeychainPdfsig, APdfSignedThroughTheKeychainIsValidAndTrusted) {
  const Pki& pki = pki_as_card_issuer();
  TempDir dir("keychain-pdfsig");
  pki.write_files(dir.path());
  fs::create_directory(dir.file("nss"));
  make_nss_db(dir.file("nss"), dir.path(), /*import_signer=*/false);

  auto backend = std::make_shared<kc::FakeBackend>();
  backend->add(identity(authentication_certificate(pki, "GARCIA LOPEZ, JUAN (AUTENTICACION)"),
                        kCardA, "DNIe authentication"),
               openssl_signer(pki.signer.key.get()));
  backend->add(identity(signing_certificate(pki, "GARCIA LOPEZ, JUAN (FIRMA)"), kCardA,
                        "DNIe signing"),
               openssl_signer(pki.signer.key.get()));
  const kc::Keychain keychain(backend);
  auto ids = keychain_signer::signing_identities(keychain);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  keychain_signer::KeychainSigner signer(std::move(ids->front()));

  pades::SignOptions options;
  options.signing_time = static_cast<std::int64_t>(std::time(nullptr));
  options.rect = {36, 36, 220, 60};
  options.page = 2;
  const std::string pdf = pdf_test::signable_corpus()[0].pdf;  // three pages
  auto out = pades::sign_pdf(view_of(pdf), signer, nullptr, options);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(backend->sign_calls().size(), 1u);

  write_file(dir.file("signed.pdf"), *out);
  const Ran r = run("pdfsig -nssdir sql:" + dir.file("nss").string() + " " +
                    quoted(dir.file("signed.pdf")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r.output, "Signature #1")) << r.output;
  EXPECT_FALSE(has(r.output, "Signature #2")) << r.output;
  EXPECT_TRUE(has(r.output, "Signer Certificate Common Name: GARCIA LOPEZ, JUAN (FIRMA)")) << r.output;
  EXPECT_TRUE(has(r.output, "Signature Validation: Signature is Valid.")) << r.output;
  EXPECT_TRUE(has(r.output, "Certificate Validation: Certificate is Trusted.")) << r.output;
  EXPECT_TRUE(has(r.output, "Signature Type: ETSI.CAdES.detached")) << r.output;
  EXPECT_TRUE(has(r.output, "Total document signed")) << r.output;

  // The same file with one signed byte changed is not valid: the check above is not a formality.
  Bytes tampered = *out;
  const std::string text(tampered.begin(), tampered.end());
  const std::size_t at = text.find("/Title (Informe)");
  ASSERT_NE(at, std::string::npos);
  tampered[at + 8] = 'i';
  write_file(dir.file("tampered.pdf"), tampered);
  const Ran bad = run("pdfsig -nssdir sql:" + dir.file("nss").string() + " " +
                      quoted(dir.file("tampered.pdf")));
  EXPECT_FALSE(has(bad.output, "Signature is Valid.")) << bad.output;
}

}  // namespace
