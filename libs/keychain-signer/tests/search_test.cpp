// Searches of a fake keychain: what each view keeps, in which order, and which key references
// stay held.
#include <gtest/gtest.h>

#include <cstring>

#include "keychain_signer/keychain_signer.hpp"
#include "keychain_test_util.hpp"

namespace {

using namespace keychain_test;
using keychain_signer::Error;
using keychain_signer::SigningIdentity;
using keychain_signer::TokenCertificate;

// GoogleTest builds a new fixture for each test, so the back end starts empty and no key reference
// carries over. Members are initialised in the order written, so backend has to stay above
// keychain, which is built from it; records added to backend later must still be found by the
// keychain.
struct Search : ::testing::Test {
  const Pki& pki = Pki::shared();
  std::shared_ptr<kc::FakeBackend> backend = std::make_shared<kc::FakeBackend>();
  kc::Keychain keychain{backend};

  // Reads each label through the held key reference, not from the search result. The key's
  // attributes must hold the label as a text: at() throws when it is missing and std::get when it
  // has another type.
  std::vector<std::string> labels(const std::vector<SigningIdentity>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      out.push_back(std::get<std::string>(id.key.copy_attributes()->at(kc::kSecAttrLabel)));
    }
    return out;
  }
};

TEST_F(Search, AnEmptyKeychainIsNoError) {
  auto all = keychain_signer::search_identities(keychain);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_TRUE(all->empty());
  auto signing = keychain_signer::signing_identities(keychain);
  ASSERT_TRUE(signing.has_value()) << signing.error();
  EXPECT_TRUE(signing->empty());
  auto certificates = keychain_signer::token_certificates(keychain);
  ASSERT_TRUE(certificates.has_value()) << certificates.error();
  EXPECT_TRUE(certificates->empty());
}

TEST_F(Search, AKeychainThatCannotAnswerIsAKeychainError) {
  // With one card identity present, an empty list cannot pass for the right answer: the failed
  // listing has to come back as an error from all three searches.
  backend->add(identity(signing_certificate(pki), kCardA, "card signing"));
  struct Case {
    kc::Status status;
    Error expected;
  };
  const Case cases[] = {
      {kc::kErrSecServiceNotAvailable,
       Error::Keychain(-67585, "The required service is not available.")},
      {kc::kErrSecInteractionNotAllowed, Error::Keychain(-25308, "User interaction is not allowed.")},
      {-12345, Error::Keychain(-12345, "error code -12345")},
      // A back end that calls its failure "not found" is not taken for an empty keychain.
      {kc::kErrSecItemNotFound, Error::Keychain(-2070, "An internal component failed.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    backend->fail_listing(c.status);
    EXPECT_EQ(keychain_signer::search_identities(keychain).error(), c.expected);
    EXPECT_EQ(keychain_signer::signing_identities(keychain).error(), c.expected);
    EXPECT_EQ(keychain_signer::token_certificates(keychain).error(), c.expected);
  }
}

// Three ways to have no token ID: none is given, the attribute holds bytes instead of a text, or
// the key has no attributes at all. Each identity still appears in the full search with token_id
// unset, but neither view takes it, although its certificate is one for signing.
TEST_F(Search, ASoftwareIdentityBelongsToNoView) {
  const Bytes signing = signing_certificate(pki, "SOFTWARE SIGNER");
  backend->add(identity(signing, std::nullopt, "software"));
  // A "tkid" that is not a text is no token ID either.
  kc::IdentityRecord odd = identity(signing, std::nullopt, "odd");
  (*odd.key->attributes)[kc::kSecAttrTokenID] = Bytes(kCardA, kCardA + std::strlen(kCardA));
  backend->add(std::move(odd));
  kc::IdentityRecord bare = identity(signing, std::nullopt, "no attributes");
  bare.key->attributes.reset();
  backend->add(std::move(bare));

  auto all = keychain_signer::search_identities(keychain);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 3u);
  for (const auto& id : *all) {
    EXPECT_EQ(id.token_id, std::nullopt);
    EXPECT_EQ(id.certificate, signing);
  }
  EXPECT_TRUE(keychain_signer::signing_identities(keychain)->empty());
  EXPECT_TRUE(keychain_signer::token_certificates(keychain)->empty());
}

TEST_F(Search, OneCardGivesItsSigningIdentityAndBothCertificates) {
  const Bytes authentication = authentication_certificate(pki);
  const Bytes signing = signing_certificate(pki);
  // A signing certificate on another kind of token: the certificate would pass, so only the token
  // ID can keep it out of both views.
  backend->add(identity(signing_certificate(pki, "PIV"), "com.apple.pivtoken:1234", "other token"));
  backend->add(identity(authentication, kCardA, "DNIe authentication"));
  backend->add(identity(signing, kCardA, "DNIe signing"));
  backend->add(identity(signing_certificate(pki, "SOFT"), std::nullopt, "software"));

  auto ids = keychain_signer::signing_identities(keychain);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->front().certificate, signing);
  EXPECT_EQ(ids->front().token_id, kCardA);
  EXPECT_EQ(labels(*ids), std::vector<std::string>{"DNIe signing"});

  // This view filters by token alone, so the authentication certificate that signing_identities
  // left out is back, in the order in which the records were added.
  auto certificates = keychain_signer::token_certificates(keychain);
  ASSERT_TRUE(certificates.has_value()) << certificates.error();
  ASSERT_EQ(certificates->size(), 2u);
  EXPECT_EQ((*certificates)[0].token_id, kCardA);
  EXPECT_EQ((*certificates)[0].certificate, authentication);
  EXPECT_EQ((*certificates)[1].token_id, kCardA);
  EXPECT_EQ((*certificates)[1].certificate, signing);
}

// Card B is added before card A, so a result sorted by label would come out as A, B and fail.
TEST_F(Search, TwoCardsGiveTwoSigningIdentitiesInKeychainOrder) {
  const Bytes a_signing = signing_certificate(pki, "A (FIRMA)");
  const Bytes b_signing = signing_certificate(pki, "B (FIRMA)");
  backend->add(identity(authentication_certificate(pki, "B"), kCardB, "B authentication"));
  backend->add(identity(b_signing, kCardB, "B signing"));
  backend->add(identity(authentication_certificate(pki, "A"), kCardA, "A authentication"));
  backend->add(identity(a_signing, kCardA, "A signing"));

  auto ids = keychain_signer::signing_identities(keychain);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(labels(*ids), (std::vector<std::string>{"B signing", "A signing"}));
  EXPECT_EQ((*ids)[0].certificate, b_signing);
  EXPECT_EQ((*ids)[1].token_id, kCardA);

  auto certificates = keychain_signer::token_certificates(keychain);
  ASSERT_TRUE(certificates.has_value()) << certificates.error();
  std::vector<std::string> tokens;
  for (const auto& c : *certificates) tokens.push_back(c.token_id);
  // One entry per certificate, not per card: the token ID repeats, giving B, B, A, A.
  EXPECT_EQ(tokens, (std::vector<std::string>{kCardB, kCardB, kCardA, kCardA}));
}

// An unreadable record costs only itself: the readable one stands third, after two failures and
// before another, and the search still succeeds. A failed listing, in contrast, makes the whole
// search an error.
TEST_F(Search, IdentitiesWithAnUnreadablePartAreLeftOut) {
  const Bytes signing = signing_certificate(pki);
  backend->add({signing, std::unexpected(kc::kErrSecItemNotFound)});
  // Here the key and its token ID are readable but the certificate is not, so card B must be
  // missing from the certificate list too.
  backend->add({std::unexpected(kc::kErrSecInternalComponent), kc::KeyRecord{"x", kc::Dictionary{{kc::kSecAttrTokenID, std::string(kCardB)}}}});
  backend->add(identity(signing, kCardA, "readable"));
  backend->add({signing, std::unexpected(kc::kErrSecInteractionNotAllowed)});

  auto all = keychain_signer::search_identities(keychain);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(labels(*all), std::vector<std::string>{"readable"});
  auto certificates = keychain_signer::token_certificates(keychain);
  ASSERT_TRUE(certificates.has_value());
  ASSERT_EQ(certificates->size(), 1u);
  EXPECT_EQ(certificates->front().token_id, kCardA);
}

TEST_F(Search, OnlyTheKeptIdentitiesHoldKeyReferences) {
  backend->add(identity(authentication_certificate(pki), kCardA, "A authentication"));
  backend->add(identity(signing_certificate(pki), kCardA, "A signing"));
  backend->add(identity(signing_certificate(pki), std::nullopt, "software"));
  backend->add(identity(signing_certificate(pki), kCardB, "B signing"));
  {
    auto all = keychain_signer::search_identities(keychain);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(keychain.live_key_references(), 4u);
  }
  EXPECT_EQ(keychain.live_key_references(), 0u);
  {
    auto ids = keychain_signer::signing_identities(keychain);
    ASSERT_TRUE(ids.has_value());
    // These are A signing and B signing; references taken for the authentication and software
    // identities have to be gone when the search returns.
    EXPECT_EQ(keychain.live_key_references(), 2u);
    // Moving the identity hands its reference to the signer, so clear() gives up only B's and the
    // count goes from 2 to 1, not to 0.
    keychain_signer::KeychainSigner signer(std::move(ids->front()));
    ids->clear();
    EXPECT_EQ(keychain.live_key_references(), 1u);  // the signer's
  }
  EXPECT_EQ(keychain.live_key_references(), 0u);
  auto certificates = keychain_signer::token_certificates(keychain);
  ASSERT_TRUE(certificates.has_value());
  EXPECT_EQ(certificates->size(), 3u);
  // The list is still alive here with its three certificates, so its entries must carry no key
  // reference.
  EXPECT_EQ(keychain.live_key_references(), 0u);
}

}  // namespace
