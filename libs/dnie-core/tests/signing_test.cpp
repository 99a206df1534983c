// The signature commands on a scripted transport, and the signature check against
// signatures that OpenSSL makes with the certificate's key.

#include "dnie_core/signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <deque>

#include "openssl_cert.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using dnie_core::test::h;
using types::DigestInfo;
using types::HashAlgorithm;
using types::KeyKind;

namespace {

// Stands in for a card: replies are handed out in order and every command is logged. Once the
// script has run out, transmit returns ChannelLost, so an unexpected extra command shows up both
// as an error and in the log.
class Scripted final : public transport::CardTransport {
 public:
  std::deque<Result<Bytes>> replies;
  std::vector<Bytes> sent;
  Result<Bytes> transmit(ByteView command) override {
    // The view is copied because the caller's buffer may be gone by the time the test inspects the
    // log. Logging comes before the reply check, so a command that gets no reply is counted too.
    sent.emplace_back(command.begin(), command.end());
    if (replies.empty()) return std::unexpected(Error::ChannelLost);
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

// Builds a digest of the right length for the algorithm, with every byte equal to fill. A
// different fill gives a well-formed digest that no longer matches a signature made for the
// default one.
DigestInfo digest(HashAlgorithm alg, std::uint8_t fill = 0x42) {
  return *DigestInfo::from_hash(alg, Bytes(types::hash_length(alg), fill));
}

Bytes with_sw(Bytes data, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

TEST(Signing, ComputeSendsMseSetThenPsoForEachKeyAndDigest) {
  for (KeyKind kind : {KeyKind::Authentication, KeyKind::Signing}) {
    for (HashAlgorithm alg : {HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
      Scripted t;
      const DigestInfo d = digest(alg);
      // One short answer for the key selection, then 258 bytes: the signature and its status word.
      // compute must strip the last two bytes and return 256.
      t.replies = {Bytes{0x90, 0x00}, with_sw(Bytes(256, 0x33))};
      auto sig = signing::compute(t, kind, d);
      ASSERT_TRUE(sig);
      EXPECT_EQ(*sig, Bytes(256, 0x33));
      ASSERT_EQ(t.sent.size(), 2u);
      // The two selections differ in the last byte alone, the key reference: 01 for
      // authentication, 02 for signing.
      EXPECT_EQ(t.sent[0], h(kind == KeyKind::Authentication ? "00 22 41 B6 04 84 02 01 01"
                                                             : "00 22 41 B6 04 84 02 01 02"));
      Bytes pso = h("00 2A 9E 9A");
      // The DigestInfo length goes into a single byte, and the command ends with the DER itself,
      // with no expected-length byte after it.
      pso.push_back(static_cast<std::uint8_t>(d.der.size()));
      pso.insert(pso.end(), d.der.begin(), d.der.end());
      EXPECT_EQ(t.sent[1], pso);
      // The DER wrapping adds 19 bytes to each of these hashes: 19 + 32 = 51, 19 + 48 = 67, 19 +
      // 64 = 83.
      EXPECT_EQ(t.sent[1][4], alg == HashAlgorithm::Sha256 ? 51 : alg == HashAlgorithm::Sha384 ? 67 : 83);
    }
  }
}

TEST(Signing, SendMapsStatusWords) {
  struct Case {
    Result<Bytes> reply;
    Result<Bytes> result;
  };
  // Of the failing status words here, just 69 82 has its own error; the others mean an unsupported
  // card, even when data precedes them, as in 01 62 82. A reply below two bytes cannot hold a
  // status word and counts as a lost channel, while an error from the transport passes through
  // unchanged.
  const Case cases[] = {
      {Bytes{0x90, 0x00}, Bytes{}},
      {Bytes{0x01, 0x02, 0x90, 0x00}, Bytes{0x01, 0x02}},
      {Bytes{0x69, 0x82}, std::unexpected(Error::PinNotVerified)},
      {Bytes{0x69, 0x85}, std::unexpected(Error::UnsupportedCard)},
      {Bytes{0x01, 0x62, 0x82}, std::unexpected(Error::UnsupportedCard)},
      {Bytes{0x90}, std::unexpected(Error::ChannelLost)},
      {Bytes{}, std::unexpected(Error::ChannelLost)},
      {std::unexpected(Error::NoCard), std::unexpected(Error::NoCard)},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.replies = {c.reply};
    EXPECT_EQ(signing::send(t, h("00 22 41 B6 04 84 02 01 01")), c.result);
  }
}

TEST(Signing, ComputeRefusesOddAnswers) {
  struct Case {
    std::deque<Result<Bytes>> replies;
    Error error;
    // Shows where compute stopped: 1 means the signature command was not sent after a bad key
    // selection.
    std::size_t sent;
  };
  // The signature length is checked exactly, so 255 and 257 bytes are both refused although the
  // status word is 90 00.
  const Case cases[] = {
      {{with_sw({0x01})}, Error::UnsupportedCard, 1},  // MSE SET answered with data
      {{Bytes{0x6A, 0x88}}, Error::UnsupportedCard, 1},
      {{Bytes{0x90, 0x00}, with_sw(Bytes(255, 1))}, Error::UnsupportedCard, 2},
      {{Bytes{0x90, 0x00}, with_sw(Bytes(257, 1))}, Error::UnsupportedCard, 2},
      {{Bytes{0x90, 0x00}, Bytes{0x69, 0x82}}, Error::PinNotVerified, 2},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.replies = c.replies;
    EXPECT_EQ(signing::compute(t, KeyKind::Signing, digest(HashAlgorithm::Sha256)),
              std::unexpected(c.error));
    EXPECT_EQ(t.sent.size(), c.sent);
  }
}

// No digest algorithm is set on the context, so OpenSSL pads the DigestInfo bytes as given and
// does not wrap them again. The checks are EXPECT because the ASSERT macros cannot be used in a
// function that returns a value.
Bytes openssl_sign(const DigestInfo& d) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(test::test_key(), nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  std::size_t len = 0;
  // With a null output buffer this call only reports the largest possible size; the second call
  // signs and stores the real length.
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &len, d.der.data(), d.der.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, d.der.data(), d.der.size()), 1);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

TEST(Signing, VerifySignatureAgreesWithOpenSsl) {
  test::CertRecipe recipe;
  recipe.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, h("5445535420")}};
  const Bytes cert = test::make_cert(recipe);
  for (HashAlgorithm alg : {HashAlgorithm::Sha256, HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    const DigestInfo d = digest(alg);
    const Bytes sig = openssl_sign(d);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_EQ(signing::verify_signature(cert, d, sig), true);

    Bytes flipped = sig;
    flipped[100] ^= 0x01;
    EXPECT_EQ(signing::verify_signature(cert, d, flipped), false);
    EXPECT_EQ(signing::verify_signature(cert, digest(alg, 0x43), sig), false);
    // Both wrong lengths must be refused. The leading zero added below leaves the number
    // unchanged, so that case fails only if the length itself is compared with the 256 bytes of
    // the modulus.
    EXPECT_EQ(signing::verify_signature(cert, d, ByteView(sig).first(255)), false);
    Bytes longer = sig;
    longer.insert(longer.begin(), 0x00);
    EXPECT_EQ(signing::verify_signature(cert, d, longer), false);
  }
  // A signature value above the modulus, and a non-certificate.
  EXPECT_EQ(signing::verify_signature(cert, digest(HashAlgorithm::Sha256), Bytes(256, 0xFF)), false);
  // The input is well-formed DER but no certificate. The result must then be an absent value,
  // which callers can tell from false, the answer for a signature that does not match.
  EXPECT_FALSE(signing::verify_signature(h("30 03 02 01 01"), digest(HashAlgorithm::Sha256),
                                         Bytes(256, 0)).has_value());
}

}  // namespace
