/*
 * Runs Keychain against the fake back end to check searches, reference lifetimes, signatures and
 * status messages. Each fixture test starts with a fresh back end and keychain, adds the
 * identities it needs, searches, and then works on the references it got. The fake's records of
 * its calls show which requests were stopped before they reached it. In the signing tests a lambda
 * added with the identity plays the token.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovek_keychain/fake_backend.hpp"
#include "ovek_keychain/keychain.hpp"

namespace kc = ovek_keychain;

namespace {

// The texts are wrapped in std::string because the search recognises text values by that type.
// Tests copy this query and change one attribute to get the others.
const kc::Dictionary kAllIdentities = {{kc::kSecClass, std::string(kc::kSecClassIdentity)},
                                       {kc::kSecReturnRef, true},
                                       {kc::kSecMatchLimit, std::string(kc::kSecMatchLimitAll)}};

// The default is an empty dictionary, which is not the same as nullopt: the first is a key with no
// attributes, the second a key whose attributes are absent.
kc::IdentityRecord identity(std::string reference, kc::Bytes der,
                            std::optional<kc::Dictionary> attributes = kc::Dictionary{}) {
  return {std::move(der), kc::KeyRecord{std::move(reference), std::move(attributes)}};
}

std::vector<kc::Identity> identities_of(const kc::MatchResult& result) {
  std::vector<kc::Identity> out;
  // std::get throws on a single ItemRef, so this helper takes only the result of a search for all
  // matches.
  for (const auto& item : std::get<std::vector<kc::ItemRef>>(result)) {
    out.push_back(std::get<kc::Identity>(item));
  }
  return out;
}

struct Fixture : ::testing::Test {
  // Declared before keychain, which is initialised from it. Both hold the same object, so
  // identities and failures set later take effect at the next search.
  std::shared_ptr<kc::FakeBackend> backend = std::make_shared<kc::FakeBackend>();
  kc::Keychain keychain{backend};
};

using KeychainSearch = Fixture;

TEST_F(KeychainSearch, ServesOnlyIdentityReferenceQueries) {
  // Without an identity, the accepted queries would end in "not found" instead of a result.
  backend->add(identity("a", {1}));
  struct Case {
    const char* what;
    kc::Dictionary query;
    std::optional<kc::Status> status;  // none: answered
  };
  // Takes the dictionary by value, so kAllIdentities stays unchanged. An empty v removes the
  // attribute.
  auto with = [](kc::Dictionary d, const std::string& key, std::optional<kc::Value> v) {
    if (v) d[key] = *v; else d.erase(key);
    return d;
  };
  // Each refused query differs from the good one in a single attribute, so its status can be
  // traced to that change. The integer 1 is refused because the flag must be a real boolean, and
  // an extra attribute is refused rather than ignored.
  const std::vector<Case> cases = {
      {"the three attributes", kAllIdentities, std::nullopt},
      {"no limit: the first match", with(kAllIdentities, kc::kSecMatchLimit, std::nullopt), std::nullopt},
      {"limit one", with(kAllIdentities, kc::kSecMatchLimit, std::string(kc::kSecMatchLimitOne)), std::nullopt},
      {"no class", with(kAllIdentities, kc::kSecClass, std::nullopt), kc::kErrSecParam},
      {"class not a text", with(kAllIdentities, kc::kSecClass, true), kc::kErrSecParam},
      {"certificate class", with(kAllIdentities, kc::kSecClass, std::string("cert")), kc::kErrSecUnimplemented},
      {"no reference asked", with(kAllIdentities, kc::kSecReturnRef, false), kc::kErrSecParam},
      {"reference flag not a boolean", with(kAllIdentities, kc::kSecReturnRef, std::int64_t{1}), kc::kErrSecParam},
      {"unknown limit", with(kAllIdentities, kc::kSecMatchLimit, std::string("m_LimitSome")), kc::kErrSecParam},
      {"a further attribute", with(kAllIdentities, kc::kSecAttrLabel, std::string("DNIe signing")), kc::kErrSecParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = keychain.copy_matching(c.query);
    if (c.status) {
      // ASSERT, because calling error() on a result that holds a value is undefined behaviour.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.status);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
  // Refused queries never reach the back end.
  EXPECT_EQ(backend->listing_calls(), 3);
}

TEST_F(KeychainSearch, AllMatchesInOrderOrTheFirstOne) {
  backend->add(identity("a", {0xA}));
  backend->add(identity("b", {0xB}));
  backend->add(identity("c", {0xC}));
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  std::vector<kc::Bytes> ders;
  // The one-byte certificates tell the identities apart, so the collected bytes also show their
  // order.
  for (const auto& id : identities_of(*all)) ders.push_back(id.copy_certificate()->copy_data());
  EXPECT_EQ(ders, (std::vector<kc::Bytes>{{0xA}, {0xB}, {0xC}}));

  kc::Dictionary one = kAllIdentities;
  one[kc::kSecMatchLimit] = std::string(kc::kSecMatchLimitOne);
  auto first = keychain.copy_matching(one);
  ASSERT_TRUE(first.has_value());
  // Throws if the search returned a vector, so this also checks the shape of a limit-one result.
  const auto& item = std::get<kc::ItemRef>(*first);
  EXPECT_EQ(std::get<kc::Identity>(item).copy_certificate()->copy_data(), kc::Bytes{0xA});
}

TEST_F(KeychainSearch, NothingFoundAndABackEndThatCannotAnswerAreDifferentStatuses) {
  // The listing itself succeeds here with no records; the search turns that into a status.
  auto empty = keychain.copy_matching(kAllIdentities);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kc::kErrSecItemNotFound);

  // With an identity present, a failure that went unnoticed would show up as a successful search.
  backend->add(identity("a", {1}));
  // The search singles out only success and "not found", so -9999 must come through as it is.
  for (const kc::Status failure : {kc::kErrSecServiceNotAvailable, kc::kErrSecInteractionNotAllowed, -9999}) {
    // A failure stays set for later listings until the next call replaces it.
    backend->fail_listing(failure);
    auto r = keychain.copy_matching(kAllIdentities);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), failure);
  }
  // A back end that reports a failure as "no error" or "not found" is still a failure.
  for (const kc::Status confused : {kc::kErrSecSuccess, kc::kErrSecItemNotFound}) {
    backend->fail_listing(confused);
    auto r = keychain.copy_matching(kAllIdentities);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kc::kErrSecInternalComponent);
  }
}

TEST_F(KeychainSearch, UnreadablePartsReportTheirStatus) {
  // In turn: a certificate that failed, a key that failed, and a key without attributes.
  backend->add({std::unexpected(kc::kErrSecInternalComponent), kc::KeyRecord{"a", kc::Dictionary{}}});
  backend->add({kc::Bytes{2}, std::unexpected(kc::kErrSecItemNotFound)});
  backend->add(identity("c", {3}, std::nullopt));
  auto all = keychain.copy_matching(kAllIdentities);
  // The search succeeds all the same, and all three identities are returned.
  ASSERT_TRUE(all.has_value());
  const auto ids = identities_of(*all);
  ASSERT_EQ(ids.size(), 3u);

  EXPECT_EQ(ids[0].copy_certificate().error(), kc::kErrSecInternalComponent);
  // The failed certificate leaves the key of the same identity usable; the next identity shows the
  // reverse.
  EXPECT_TRUE(ids[0].copy_private_key().has_value());
  EXPECT_EQ(ids[1].copy_certificate()->copy_data(), kc::Bytes{2});
  EXPECT_EQ(ids[1].copy_private_key().error(), kc::kErrSecItemNotFound);
  // The absence must survive as nullopt and not turn into an empty dictionary.
  EXPECT_EQ(ids[2].copy_private_key()->copy_attributes(), std::nullopt);
}

TEST_F(KeychainSearch, KeyAttributesAsTheBackEndGaveThem) {
  const kc::Dictionary attributes = {{kc::kSecAttrTokenID, std::string("com.example.token:x")},
                                     {kc::kSecAttrLabel, std::string("DNIe signing")}};
  backend->add(identity("a", {1}, attributes));
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  // Compares whole dictionaries, so a lost, changed or added attribute fails the test.
  EXPECT_EQ(identities_of(*all)[0].copy_private_key()->copy_attributes(), attributes);
}

TEST_F(KeychainSearch, KeyReferencesLiveAsLongAsSomeoneHoldsThem) {
  backend->add(identity("a", {1}));
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  const kc::Identity id = identities_of(*all)[0];
  // Searching and holding an identity count nothing; only copy_private_key makes a counted object.
  EXPECT_EQ(keychain.live_key_references(), 0u);
  {
    auto k1 = id.copy_private_key();
    auto k2 = id.copy_private_key();
    // Two calls give two separate objects, even though both keys name the same reference.
    EXPECT_EQ(keychain.live_key_references(), 2u);
    const kc::Key copy = *k1;  // a copy retains the same reference
    EXPECT_EQ(keychain.live_key_references(), 2u);
  }
  // k1 and its copy shared one object and k2 had the other, so the count drops by 2. The identity
  // is still held and does not keep it up.
  EXPECT_EQ(keychain.live_key_references(), 0u);
}

using KeychainSignature = Fixture;

TEST_F(KeychainSignature, HandsTheAlgorithmAndDataToTheBackEnd) {
  // Returns the algorithm name followed by the data, so the signature itself shows what reached
  // the signer.
  backend->add(identity("card-key", {1}), [](std::string_view algorithm, kc::ByteView data) {
    kc::Bytes out(algorithm.begin(), algorithm.end());
    out.insert(out.end(), data.begin(), data.end());
    return std::expected<kc::Bytes, kc::Error>(out);
  });
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  const kc::Key key = *identities_of(*all)[0].copy_private_key();

  // 32 bytes is the length SHA-256 requires; any other would be refused before the signer.
  const kc::Bytes digest(32, 0x5A);
  auto signature = key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest);
  ASSERT_TRUE(signature.has_value()) << signature.error().description();
  std::string expected = kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;
  expected += std::string(32, 0x5A);
  EXPECT_EQ(std::string(signature->begin(), signature->end()), expected);
  const auto calls = backend->sign_calls();
  // Shows that one signature makes one request, and guards the calls[0] reads below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].reference, "card-key");
  EXPECT_EQ(calls[0].algorithm, kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
  EXPECT_EQ(calls[0].data, digest);

  // The raw form takes a DigestInfo of any length.
  EXPECT_TRUE(key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, kc::Bytes(51, 1)));
}

TEST_F(KeychainSignature, WrongDigestLengthsAndUnknownAlgorithmsStopBeforeTheToken) {
  // This signer accepts anything, so a refusal below can only come from the checks in front of it.
  backend->add(identity("k", {1}), [](std::string_view, kc::ByteView) {
    return std::expected<kc::Bytes, kc::Error>(kc::Bytes{1});
  });
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  const kc::Key key = *identities_of(*all)[0].copy_private_key();
  struct Case {
    const char* algorithm;
    std::size_t size;
  };
  // The first four pairs have a known algorithm with a wrong size: one byte short, or the length
  // of a different digest, such as 48 bytes for SHA-256. The last two names are unknown and are
  // refused whatever the size.
  for (const Case c : {Case{kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, 31},
                       Case{kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, 48},
                       Case{kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, 32},
                       Case{kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, 48},
                       Case{"algid:sign:RSA:digest-PKCS1v15:SHA1", 20},
                       Case{"algid:encrypt:RSA:PKCS1", 32}}) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.size));
    auto r = key.create_signature(c.algorithm, kc::Bytes(c.size, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().domain(), kc::kOSStatusErrorDomain);
    EXPECT_EQ(r.error().code(), kc::kErrSecParam);
  }
  // The fake records a request before it looks for a signer, so an empty list means that none
  // arrived.
  EXPECT_TRUE(backend->sign_calls().empty());
  // The same key signs once the lengths fit: 48 bytes for SHA-384 and 64 for SHA-512.
  EXPECT_TRUE(key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, kc::Bytes(48, 0)));
  EXPECT_TRUE(key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, kc::Bytes(64, 0)));
}

TEST_F(KeychainSignature, TokenErrorsArriveUnchanged) {
  backend->add(identity("k", {1}), [](std::string_view, kc::ByteView) {
    return std::expected<kc::Bytes, kc::Error>(
        std::unexpected(kc::Error(kc::kTKErrorDomain, kc::kTKErrorCodeCanceledByUser)));
  });
  // Added without a signer: the search finds it, but signing with its key cannot succeed.
  backend->add(identity("no-signer", {2}));
  auto all = keychain.copy_matching(kAllIdentities);
  ASSERT_TRUE(all.has_value());
  const auto ids = identities_of(*all);
  // Long enough to pass the length check, so both errors below come from the back end.
  const kc::Bytes digest(32, 0);

  auto cancelled = ids[0].copy_private_key()->create_signature(
      kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), kc::Error(kc::kTKErrorDomain, kc::kTKErrorCodeCanceledByUser));
  // The signer gave no description, so the text is built from the domain and the code.
  EXPECT_EQ(cancelled.error().description(),
            "The operation couldn't be completed. (CryptoTokenKit error -4.)");

  auto missing = ids[1].copy_private_key()->create_signature(
      kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest);
  ASSERT_FALSE(missing.has_value());
  // This code comes from the fake itself, which found no function to call for the reference.
  EXPECT_EQ(missing.error().code(), kc::kTKErrorCodeObjectNotFound);
}

TEST(KeychainStatus, MessagesForKnownStatusesOnly) {
  EXPECT_EQ(kc::copy_error_message_string(kc::kErrSecItemNotFound),
            "The specified item could not be found in the keychain.");
  EXPECT_EQ(kc::copy_error_message_string(kc::kErrSecServiceNotAvailable),
            "The required service is not available.");
  EXPECT_EQ(kc::copy_error_message_string(kc::kErrSecUserCanceled), "User canceled the operation.");
  // An unknown status gives no text at all, rather than a general message the caller could take
  // for a real one.
  EXPECT_EQ(kc::copy_error_message_string(-12345), std::nullopt);
  EXPECT_EQ(kc::copy_error_message_string(1), std::nullopt);

  // A description that is given is kept word for word; only an empty one is replaced.
  const kc::Error given("com.apple.LocalAuthentication", -2, "Canceled by user.");
  EXPECT_EQ(given.description(), "Canceled by user.");
}

}  // namespace
