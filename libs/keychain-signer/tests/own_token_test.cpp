// Which token IDs name the own token, and which identities can sign documents.
#include <gtest/gtest.h>

#include "keychain_signer/keychain_signer.hpp"
#include "keychain_test_util.hpp"

namespace {

using namespace keychain_test;
using keychain_signer::accepts;
using keychain_signer::tarnveil_token_id;

struct TokenCase {
  std::optional<std::string> token_id;
  bool own;
};

const std::vector<TokenCase> kTokenIds = {
    {"com.velmora.tarnveil.token:dnie-5f3a9c07e1b24d68", true},
    {"com.velmora.tarnveil.token:DNIE-5f3a", false},           // case-sensitive
    {"com.velmora.tarnveil.tokens:dnie-1", false},             // must end with ".token"
    {"a:b:com.velmora.tarnveil.token:dnie-1", false},          // the last colon decides
    {"com.velmora.tarnveil.x.token:dnie-", true},              // nothing needed after the hyphen
    {"com.velmora.tarnveil.token:dnie-ZZZZ", true},            // the digits are not examined
    {"com.velmora.tarnveil.token:dnie", false},                // instance shorter than "dnie-"
    {"com.velmora.tarnveil.token:", false},
    {"com.velmora.tarnveil.token", false},                     // no colon
    {"com.velmora.tarnveil:dnie-1", false},                    // the prefix ends with a dot
    {"com.velmora.tarnveil.token:dnie-1:dnie-2", false},       // class is "...token:dnie-1"
    {"Com.velmora.tarnveil.token:dnie-1", false},
    {"com.velmora.tarnveil.other:dnie-1", false},
    {"com.apple.pivtoken:dnie-1", false},
    {":dnie-1", false},
    {"", false},
    {std::nullopt, false},
};

TEST(OwnToken, TokenIdsAndSigningCertificatesTogether) {
  const Pki& pki = Pki::shared();
  const Bytes signing = signing_certificate(pki);
  const Bytes authentication = authentication_certificate(pki);
  const Bytes both = certificate(pki, pki.signer.key.get(), "BOTH", "critical,digitalSignature,nonRepudiation");
  const Bytes ca_like = certificate(pki, pki.signer.key.get(), "CA", "critical,keyCertSign,nonRepudiation");
  const Bytes not_der = {0x30, 0x03, 0x02, 0x01, 0x01};

  for (const auto& c : kTokenIds) {
    SCOPED_TRACE(c.token_id.value_or("<none>"));
    EXPECT_EQ(tarnveil_token_id(c.token_id), c.own ? c.token_id : std::nullopt);
    const std::optional<std::string_view> id = c.token_id;
    // With the own token required, both halves must hold.
    EXPECT_EQ(accepts(id, signing, true), c.own);
    EXPECT_EQ(accepts(id, both, true), c.own);
    EXPECT_FALSE(accepts(id, authentication, true));
    EXPECT_FALSE(accepts(id, ca_like, true));
    EXPECT_FALSE(accepts(id, not_der, true));
    // Without, only the certificate counts.
    EXPECT_TRUE(accepts(id, signing, false));
    EXPECT_TRUE(accepts(id, both, false));
    EXPECT_FALSE(accepts(id, authentication, false));
    EXPECT_FALSE(accepts(id, ca_like, false));
    EXPECT_FALSE(accepts(id, not_der, false));
  }
}

}  // namespace
