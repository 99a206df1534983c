/*
 * Has the card sign a DigestInfo and checks a signature against a certificate. compute() selects
 * the key and then asks for the signature, both through send(), which turns the card's status word
 * into data or an Error. verify_signature() needs no card: it recovers the padded block with the
 * certificate's public key and compares it with one built here.
 */
#include "dnie_core/signing.hpp"

#include <algorithm>

#include "dnie_core/crypto.hpp"
#include "dnie_core/x509.hpp"

namespace dnie_core::signing {

namespace {
constexpr std::size_t kSignatureLength = 256;  // RSA-2048
}  // namespace

Result<Bytes> send(transport::CardTransport& channel, ByteView command) {
  Result<Bytes> reply = channel.transmit(command);
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() < 2) return std::unexpected(Error::ChannelLost);
  const std::uint8_t sw1 = (*reply)[reply->size() - 2];
  const std::uint8_t sw2 = reply->back();
  if (sw1 == 0x90 && sw2 == 0x00) {
    reply->resize(reply->size() - 2);
    return std::move(*reply);
  }
  if (sw1 == 0x69 && sw2 == 0x82) return std::unexpected(Error::PinNotVerified);
  return std::unexpected(Error::UnsupportedCard);
}

Bytes pso_compute_signature(const types::DigestInfo& digest) {
  // A 51-byte SHA-256 DigestInfo gives a 56-byte command whose length byte is 0x33.
  Bytes command(5 + digest.der.size());
  const std::uint8_t header[] = {0x00, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(digest.der.size())};
  std::copy(std::begin(header), std::end(header), command.begin());
  std::copy(digest.der.begin(), digest.der.end(), command.begin() + 5);
  return command;
}

Result<Bytes> compute(transport::CardTransport& channel, types::KeyKind kind,
                      const types::DigestInfo& digest) {
  const std::uint8_t key = kind == types::KeyKind::Authentication ? 0x01 : 0x02;
  const Bytes mse = {0x00, 0x22, 0x41, 0xB6, 0x04, 0x84, 0x02, 0x01, key};
  // The key must be selected first, because the signature command does not say which key to use.
  auto selected = send(channel, mse);
  if (!selected) return std::unexpected(selected.error());
  if (!selected->empty()) return std::unexpected(Error::UnsupportedCard);

  auto signature = send(channel, pso_compute_signature(digest));
  if (!signature) return std::unexpected(signature.error());
  if (signature->size() != kSignatureLength) return std::unexpected(Error::UnsupportedCard);
  return signature;
}

Result<bool> verify_signature(ByteView certificate_der, const types::DigestInfo& digest,
                              ByteView signature) {
  // An Error means that no key could be read from the certificate; a signature that does not match
  // gives false.
  auto key = x509::public_key(certificate_der);
  if (!key) return std::unexpected(key.error());
  const std::size_t k = key->size();
  // PKCS #1 v1.5 padding takes at least 11 bytes: 00 01, eight FF and the 00 separator.
  if (k < digest.der.size() + 11 || k != signature.size()) return false;
  const std::optional<Bytes> block = key->raw(crypto::BigUint::from_be(signature));
  if (!block || block->size() != k) return false;
  // 00 01 FF..FF 00 DigestInfo
  Bytes expected(k, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x01;
  // With k = 256 and a 51-byte DigestInfo the separator is at 204, so FF fills bytes 2 to 203.
  const std::size_t separator = k - digest.der.size() - 1;
  expected[separator] = 0x00;
  std::copy(digest.der.begin(), digest.der.end(), expected.begin() + separator + 1);
  return *block == expected;
}

}  // namespace dnie_core::signing
