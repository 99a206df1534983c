// The signer's errors: their texts, and how a failed keychain signature is classified.
#include <gtest/gtest.h>

#include <sstream>

#include "keychain_signer/keychain_signer.hpp"
#include "keychain_test_util.hpp"
#include "pades/error.hpp"

namespace {

using namespace keychain_test;
using keychain_signer::Error;

// Checks three renderings of each error: message() with the raw text, debug_text() with it quoted
// and escaped, and the stream operator, which must match the debug form.
TEST(SignerError, MessagesAndDebugForms) {
  struct Case {
    Error error;
    const char* message;
    const char* debug;
  };
  // The third case has a quote, a backslash and a newline, which message() leaves alone and the
  // debug form escapes. The last one shows that the code keeps its full 64 bits and that an empty
  // text still leaves the colon and space.
  const Case cases[] = {
      {Error::Cancelled(), "the signature was cancelled", "Cancelled"},
      {Error::Keychain(-25300, "The specified item could not be found in the keychain."),
       "keychain error -25300: The specified item could not be found in the keychain.",
       "Keychain { code: -25300, message: \"The specified item could not be found in the keychain.\" }"},
      {Error::Keychain(-5, "say \"no\"\\\n"), "keychain error -5: say \"no\"\\\n",
       "Keychain { code: -5, message: \"say \\\"no\\\"\\\\\\n\" }"},
      {Error::Keychain(INT64_MIN, ""), "keychain error -9223372036854775808: ",
       "Keychain { code: -9223372036854775808, message: \"\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(keychain_signer::debug_text(c.error), c.debug);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.debug);
  }
  // Inside the engine's error the cancellation keeps its type.
  const pades::Error wrapped = pades::Error::Signer(std::make_shared<const Error>(Error::Cancelled()));
  EXPECT_EQ(wrapped.message(), "the signer failed: the signature was cancelled");
  // The cast works on the object's dynamic type, so it succeeds only if wrapping kept the original
  // object and didn't reduce it to text.
  const auto* inner = dynamic_cast<const Error*>(wrapped.inner().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), Error::Kind::Cancelled);
}

// Runs each domain and code through the public path, from search to sign_sha256, since the
// classification itself is private to the signer's source file.
TEST(SignerError, KeychainFailuresOfASignature) {
  struct Case {
    const char* domain;
    std::int64_t code;
    bool cancelled;
  };
  // The same number appears under several domains on purpose: -4 is a cancellation in two of them
  // and a plain failure in NSOSStatusErrorDomain, while -9 cancels only under LocalAuthentication.
  const Case cases[] = {
      {"NSOSStatusErrorDomain", -128, true},   // errSecUserCanceled, in any domain
      {"CryptoTokenKit", -128, true},
      {"com.apple.LocalAuthentication", -128, true},
      {"some.other.domain", -128, true},
      {"CryptoTokenKit", -4, true},            // canceled by user
      {"com.apple.LocalAuthentication", -2, true},  // user cancel
      {"com.apple.LocalAuthentication", -4, true},  // system cancel
      {"com.apple.LocalAuthentication", -9, true},  // app cancel
      {"com.apple.LocalAuthentication", -3, false},  // user fallback
      {"com.apple.LocalAuthentication", -1, false},
      {"CryptoTokenKit", -5, false},           // wrong PIN
      {"CryptoTokenKit", -2, false},
      {"CryptoTokenKit", -9, false},
      {"NSOSStatusErrorDomain", -4, false},
      {"NSOSStatusErrorDomain", -67585, false},
      {"cryptotokenkit", -4, false},           // domains compare exactly
      {"CryptoTokenKit", 4, false},
  };
  const Pki& pki = Pki::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    // A fresh backend for each case keeps the search at one identity and the recorded calls at
    // one.
    auto backend = std::make_shared<kc::FakeBackend>();
    const kc::Error failure(c.domain, c.code, "what the token said");
    // The own token ID and the signing key usage are both needed for signing_identities to let
    // this identity through.
    backend->add(identity(signing_certificate(pki), kCardA, "k"),
                 [&](std::string_view, kc::ByteView) -> std::expected<Bytes, kc::Error> {
                   // `failure` is captured by reference, so this function may be called only while
                   // the current iteration lasts.
                   return std::unexpected(failure);
                 });
    const kc::Keychain keychain(backend);
    auto found = keychain_signer::signing_identities(keychain);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    keychain_signer::KeychainSigner signer(std::move(found->front()));

    const Bytes digest(32, 7);
    auto signature = signer.sign_sha256(digest);
    ASSERT_FALSE(signature.has_value());
    const auto* e = dynamic_cast<const Error*>(signature.error().get());
    ASSERT_NE(e, nullptr);
    if (c.cancelled) {
      EXPECT_EQ(*e, Error::Cancelled());
    } else {
      // Code and text must arrive unchanged; the domain has no place in the expected error.
      EXPECT_EQ(*e, Error::Keychain(c.code, "what the token said"));
      EXPECT_EQ(signature.error()->message(),
                "keychain error " + std::to_string(c.code) + ": what the token said");
    }
    // One recorded call shows that a failure isn't retried, not even after a cancellation, and
    // that the digest reaches the key unaltered, without a second hash or added padding.
    const auto calls = backend->sign_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].algorithm, kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
    EXPECT_EQ(calls[0].data, digest);
  }
}

}  // namespace
