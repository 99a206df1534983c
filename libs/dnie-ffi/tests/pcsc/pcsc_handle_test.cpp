// The C interface's PC/SC handle over the real pcscd, with the virtual DNIe in vpcd's
// reader: status, certificates, attempts, verification, signatures that OpenSSL accepts,
// and a blocked card that is never sent the PIN.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnie.h"
#include "testkit/pki.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

using virtual_card::VirtualCard;
using Bytes = std::vector<std::uint8_t>;

namespace {

const virtual_card::FullDnie& dnie() { return virtual_card::full_dnie(); }

// Declare it after the VirtualCard, as both tests do: locals are destroyed in reverse order, so
// the handle closes while the card still exists.
struct Handle {
  DnieHandle* h = nullptr;
  // A failed open is recorded but doesn't end the test, so the body still runs with whatever h
  // then holds.
  Handle() { EXPECT_EQ(dnie_open_pcsc(&h), DNIE_OK); }
  ~Handle() { dnie_close(h); }
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 32 fill bytes stand in for a SHA-256 digest, which has that length; nothing is hashed here.
Bytes sha256_digest_info(std::uint8_t fill) { return testkit::pki::sha256_digest_info(Bytes(32, fill)); }

Bytes certificate(DnieHandle* h, int32_t kind) {
  DnieCertificate c{};
  EXPECT_EQ(dnie_certificate(h, kind, &c), DNIE_OK);
  // Copied before the free below, because c.der must not be read after it.
  Bytes der(c.der, c.der + c.der_len);
  dnie_certificate_free(&c);
  return der;
}

// Reading also clears the log, so each call returns just the exchanges since the previous one.
std::vector<std::string> exchanges(VirtualCard& card) {
  auto log = card.commands();
  EXPECT_TRUE(log) << log.error();
  EXPECT_TRUE(card.clear_log());
  return virtual_card::summarize(log.value_or(std::vector<Bytes>{}));
}

TEST(FfiPcscHandle, StatusCertificatesAttemptsVerifyAndSign) {
  VirtualCard card = virtual_card::start_dnie_or_fail();
  Handle handle;
  DnieHandle* h = handle.h;

  DnieCardStatus s{};
  ASSERT_EQ(dnie_status(h, &s), DNIE_OK);
  EXPECT_EQ(s.state, static_cast<std::uint32_t>(DNIE_STATE_DNIE));
  EXPECT_EQ(s.version, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.reader), s.reader_len),
            virtual_card::kReader);
  dnie_card_status_free(&s);
  EXPECT_THAT(exchanges(card), ::testing::IsEmpty());  // listing only

  EXPECT_EQ(certificate(h, DNIE_KEY_AUTHENTICATION), dnie().holder.auth_certificate);
  EXPECT_EQ(certificate(h, DNIE_KEY_SIGNING), dnie().holder.sign_certificate);

  // Starts at a value no check expects, so the test fails if the call leaves it unwritten.
  std::uint8_t attempts = 99;
  ASSERT_EQ(dnie_pin_attempts(h, &attempts), DNIE_OK);
  EXPECT_EQ(attempts, 3);

  const Bytes wrong = bytes("WRONG-PIN-001");
  // The count is written on failure too: 3 drops to 2 here, and the correct PIN below brings it
  // back to 3.
  EXPECT_EQ(dnie_verify_pin(h, wrong.data(), wrong.size(), &attempts), DNIE_ERR_WRONG_PIN);
  EXPECT_EQ(attempts, 2);
  const Bytes pin = bytes(dnie().holder.pin);
  ASSERT_EQ(dnie_verify_pin(h, pin.data(), pin.size(), &attempts), DNIE_OK);
  EXPECT_EQ(attempts, 3);

  const Bytes d = sha256_digest_info(0x5C);
  DnieBuffer sig{};
  ASSERT_EQ(dnie_sign(h, DNIE_KEY_SIGNING, d.data(), d.size(), &sig), DNIE_OK);
  const Bytes signature(sig.ptr, sig.ptr + sig.len);
  dnie_buffer_free(&sig);
  // 256 bytes is the length of an RSA signature with a 2048-bit key.
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.sign_certificate, d, signature), true);
  // One verification covers one signature: the same request now fails until the PIN is verified
  // again.
  EXPECT_EQ(dnie_sign(h, DNIE_KEY_SIGNING, d.data(), d.size(), &sig), DNIE_ERR_PIN_NOT_VERIFIED);

  // The token extension's route for the authentication key.
  ASSERT_EQ(dnie_verify_pin_remember(h, pin.data(), pin.size(), 42, &attempts), DNIE_OK);
  // Two rounds show that a remembered PIN, unlike a plain verification, serves more than one
  // signature. The 42 must match in the remember, sign and forget calls.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(dnie_sign_remembered(h, d.data(), d.size(), 42, &sig), DNIE_OK);
    const Bytes auth_signature(sig.ptr, sig.ptr + sig.len);
    dnie_buffer_free(&sig);
    EXPECT_EQ(virtual_card::openssl_verify(dnie().holder.auth_certificate, d, auth_signature),
              true);
  }
  ASSERT_EQ(dnie_forget_pin(h, 42), DNIE_OK);
  EXPECT_EQ(dnie_sign_remembered(h, d.data(), d.size(), 42, &sig), DNIE_ERR_PIN_NOT_VERIFIED);
}

TEST(FfiPcscHandle, ABlockedCardIsNeverSentThePin) {
  VirtualCard card = virtual_card::start_dnie_or_fail({.tries = 0});
  Handle handle;
  std::uint8_t attempts = 99;
  ASSERT_EQ(dnie_pin_attempts(handle.h, &attempts), DNIE_OK);
  EXPECT_EQ(attempts, 0);
  // Result dropped on purpose: this empties the log of the attempts query, so the check below sees
  // the verification alone.
  exchanges(card);
  const Bytes pin = bytes(dnie().holder.pin);
  EXPECT_EQ(dnie_verify_pin(handle.h, pin.data(), pin.size(), &attempts), DNIE_ERR_PIN_BLOCKED);
  EXPECT_EQ(attempts, 0);
  // Exactly one exchange, a VERIFY without the PIN; one that carried it would be listed as
  // "VERIFY+PIN".
  EXPECT_THAT(exchanges(card), ::testing::ElementsAre("VERIFY"));
  EXPECT_EQ(dnie_verify_pin_remember(handle.h, pin.data(), pin.size(), 1, &attempts),
            DNIE_ERR_PIN_BLOCKED);
  // Looser than the check above: other exchanges may occur, as long as none carries the PIN.
  EXPECT_THAT(exchanges(card), ::testing::Not(::testing::Contains("VERIFY+PIN")));
}

}  // namespace
