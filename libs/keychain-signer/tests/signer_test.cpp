// KeychainSigner as the engine's signer over a fake keychain whose key signs with OpenSSL.
#include <gtest/gtest.h>

#include "keychain_signer/keychain_signer.hpp"
#include "keychain_test_util.hpp"
#include "pades/sign_pdf.hpp"
#include "pdf_test_util.hpp"

namespace {

using namespace keychain_test;
using keychain_signer::Error;
using keychain_signer::KeychainSigner;

struct Signer : ::testing::Test {
  const Pki& pki = pki_as_card_issuer();
  std::shared_ptr<kc::FakeBackend> backend = std::make_shared<kc::FakeBackend>();
  kc::Keychain keychain{backend};

  // Goes through the real search, so a test's certificate and token ID must pass the signing
  // filter. The key reference moves into the signer and outlives the local list.
  KeychainSigner only_signer() {
    auto ids = keychain_signer::signing_identities(keychain);
    if (!ids || ids->size() != 1) fail("not one signing identity");
    return KeychainSigner(std::move(ids->front()));
  }

  static pades::SignOptions options() {
    pades::SignOptions o;
    o.signing_time = 1718000000;
    // The order is x, y, width, height: the box spans 36 to 256 across and 36 to 96 up. The page
    // stays at its default, 1.
    o.rect = {36, 36, 220, 60};
    return o;
  }
};

TEST_F(Signer, CertificateAndChainFromTheIdentityAndTheCardLibrary) {
  const Bytes signing = signing_certificate(pki);
  backend->add(identity(signing, kCardA, "DNIe signing"), openssl_signer(pki.signer.key.get()));
  KeychainSigner signer = only_signer();
  EXPECT_EQ(signer.token_id(), kCardA);
  EXPECT_EQ(signer.certificate(), signing);
  EXPECT_EQ(signer.chain(), std::vector<Bytes>{pki.ca.der});

  // Issued by a CA the card library does not know: the chain is empty.
  PKey other_key = rsa_key();
  Cert other_ca = make_cert(other_key.get(), {{{"CN", "Other CA"}}}, Role::Ca, nullptr, nullptr, 1);
  Cert leaf = make_cert(pki.signer.key.get(), {{{"CN", "OTHER (FIRMA)"}}}, Role::Signer,
                        other_ca.get(), other_key.get(), 2);
  // Token ID and key are the same as before and only the certificate differs, so the empty chain
  // must follow from the certificate's issuer. This constructor takes its parts directly, without
  // a keychain search.
  KeychainSigner stranger(der_of(leaf.get()), std::string(kCardA), signer.key());
  EXPECT_EQ(stranger.chain(), std::vector<Bytes>{});
  EXPECT_EQ(stranger.certificate(), der_of(leaf.get()));
}

TEST_F(Signer, SignsTheDigestAsTheCardWould) {
  backend->add(identity(signing_certificate(pki), kCardA, "DNIe signing"),
               openssl_signer(pki.signer.key.get()));
  KeychainSigner signer = only_signer();
  const Digest digest = sha256(bytes_of("signed attributes"));
  auto signature = signer.sign_sha256(digest);
  ASSERT_TRUE(signature.has_value()) << signature.error()->message();
  // Comparing bytes works because RSA with PKCS #1 v1.5 padding is deterministic: the same key and
  // digest give the same signature.
  EXPECT_EQ(*signature, rsa_sign_digest(pki.signer.key.get(), digest));
  // A digest of another length is refused by the keychain as a parameter error.
  auto short_digest = signer.sign_sha256(Bytes(20, 1));
  ASSERT_FALSE(short_digest.has_value());
  // The engine's interface returns a boxed DynError; the cast gives null for any other concrete
  // type, hence the check before the code is read.
  const auto* e = dynamic_cast<const Error*>(short_digest.error().get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), -50);
  // Only the 32-byte digest was recorded; the 20-byte one must be refused before it reaches the
  // back end's signing function.
  EXPECT_EQ(backend->sign_calls().size(), 1u);
}

TEST_F(Signer, ASignedPdfCarriesTheSignatureOfTheKeychainKey) {
  const Bytes signing = signing_certificate(pki, "GARCIA LOPEZ, JUAN (FIRMA)");
  backend->add(identity(signing, kCardA, "DNIe signing"), openssl_signer(pki.signer.key.get()));
  KeychainSigner signer = only_signer();
  const std::string pdf = pdf_test::signable_corpus()[0].pdf;
  auto out = pades::sign_pdf(view_of(pdf), signer, nullptr, options());
  ASSERT_TRUE(out.has_value()) << out.error();

  const SignatureInFile sig = signature_in(*out, 0);
  EXPECT_EQ(cms_verify(sig.cms, sig.signed_bytes(*out), pki.ca.cert.get()), "");
  // One signature, over the digest of the signed attributes; the chain's root went in too.
  const SignerParts parts = signer_parts(sig.cms);
  const auto calls = backend->sign_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].algorithm, kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
  // With signed attributes, a CMS signature covers their encoding and not the document directly;
  // the document's digest is one of the attributes. The key must therefore have seen this hash.
  const Digest attributes_digest = sha256(parts.signed_attributes);
  EXPECT_EQ(calls[0].data, Bytes(attributes_digest.begin(), attributes_digest.end()));
  Cms cms = parse_cms(sig.cms);
  // The get1 call returns a stack with its own references, so both the stack and its certificates
  // are released below.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  EXPECT_EQ(sk_X509_num(certs), 2);
  sk_X509_pop_free(certs, X509_free);
}

TEST_F(Signer, ACancelledPinDialogReachesTheCallerAsCancelled) {
  backend->add(identity(signing_certificate(pki), kCardA, "DNIe signing"),
               [](std::string_view, kc::ByteView) -> std::expected<Bytes, kc::Error> {
                 // Stands for the user closing the PIN prompt: the failure arises in the signing
                 // call, after the signer was built without trouble.
                 return std::unexpected(kc::Error(kc::kTKErrorDomain, kc::kTKErrorCodeCanceledByUser));
               });
  KeychainSigner signer = only_signer();
  const std::string pdf = pdf_test::signable_corpus()[0].pdf;
  auto out = pades::sign_pdf(view_of(pdf), signer, nullptr, options());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), pades::Error::Kind::Signer);
  EXPECT_EQ(out.error().message(), "the signer failed: the signature was cancelled");
  // The engine reports every signer failure as the same kind, so a caller can tell a cancellation
  // from other failures only by the type and value of the inner error.
  const auto* inner = dynamic_cast<const Error*>(out.error().inner().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*inner, Error::Cancelled());
}

}  // namespace
