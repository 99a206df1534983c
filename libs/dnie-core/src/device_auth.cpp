// Device authentication (CWA 14890-1 with RSA-1024 and SHA-256): the card proves itself
// with its component certificates and INTERNAL AUTHENTICATE, the library with its terminal
// certificates and EXTERNAL AUTHENTICATE; both halves of the key material meet in
// SessionKeys::derive.

#include <algorithm>
#include <array>

#include "dnie_core/apdu.hpp"
#include "dnie_core/secure_channel.hpp"
#include "fatal.hpp"

namespace dnie_core::secure_channel {

namespace {

using crypto::BigUint;
using terminal::Terminal;

// The last byte is Le, the number of bytes asked for. It has to agree with kChipSerial, as
// establish refuses a serial of another length.
constexpr std::array<std::uint8_t, 5> kGetChipInfo{0x90, 0xB8, 0x00, 0x00, 0x07};
// Le is 8 here, matching kRandom.
constexpr std::array<std::uint8_t, 5> kGetChallenge{0x00, 0x84, 0x00, 0x00, 0x08};
// The same command that mse_set_dst builds, with the two-byte root reference 02 0F already filled
// in.
constexpr std::array<std::uint8_t, 9> kSetRootReference{0x00, 0x22, 0x81, 0xB6, 0x04,
                                                        0x83, 0x02, 0x02, 0x0F};
// After the holder reference of MSE SET AT: the card's private key 02 1F and the
// algorithm of the authentication.
constexpr std::array<std::uint8_t, 10> kSetAtTail{0x84, 0x02, 0x02, 0x1F, 0x80, 0x04, 0xFF, 0x44, 0x20, 0x4C};
constexpr std::array<std::uint8_t, 3> kPublicExponent{0x01, 0x00, 0x01};
constexpr FileId kCaComponentFile{0x60, 0x20};
constexpr FileId kIccComponentFile{0x60, 0x1F};
constexpr std::uint8_t kComponentLe = 255;
constexpr std::size_t kChipSerial = 7;
// One byte longer than the chip serial: in the hashes the card's serial appears with a leading
// zero.
constexpr std::size_t kSerialNumber = 8;
constexpr std::size_t kRandom = 8;
constexpr std::size_t kKeyHalf = 32;
constexpr std::size_t kHash = 32;
// First and last byte of the block that both sides sign; recover_kicc uses them to tell a
// correctly opened block from a wrong one.
constexpr std::uint8_t kHeader = 0x6A;
constexpr std::uint8_t kTrailer = 0xBC;

constexpr std::array<std::uint8_t, 19> kSha256Prefix{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 15> kSha1Prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

template <class Buffer>
void append(Buffer& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A short command: header, Lc, data (no Le).
Bytes command(std::initializer_list<std::uint8_t> header, ByteView data) {
  Bytes out(header);
  // Lc is a single byte, so the data must not exceed 255 bytes. A 128-byte block gives Lc 80.
  out.push_back(static_cast<std::uint8_t>(data.size()));
  append(out, data);
  return out;
}

Result<Bytes> chained(transport::CardTransport& transport, ByteView command) {
  return apdu::transmit_with_get_response(transport, command);
}

// One command of load_terminal: true when the card answered 90 00.
Result<bool> accepted(transport::CardTransport& transport, ByteView command) {
  auto reply = chained(transport, command);
  if (!reply) return std::unexpected(reply.error());
  // An answer without room for a status word counts as a broken channel. A refusal by the card is
  // not an error here but `false`, which lets load_terminal go on to another record.
  if (reply->size() < 2) return std::unexpected(Error::ChannelLost);
  return (*reply)[reply->size() - 2] == 0x90 && reply->back() == 0x00;
}

// For an eight-byte reference the data is 83 08 and the reference, ten bytes in all, so the
// command starts 00 22 81 B6 0A.
Bytes mse_set_dst(ByteView reference) {
  Bytes data{0x83, static_cast<std::uint8_t>(reference.size())};
  append(data, reference);
  return command({0x00, 0x22, 0x81, 0xB6}, data);
}

Bytes pso_verify_certificate(ByteView certificate) {
  return command({0x00, 0x2A, 0x00, 0xAE}, certificate);
}

// A twelve-byte holder reference gives 2 + 12 + 10 = 24 data bytes, hence Lc 18.
Bytes mse_set_at(ByteView ifd_chr) {
  Bytes data{0x83, static_cast<std::uint8_t>(ifd_chr.size())};
  append(data, ifd_chr);
  append(data, kSetAtTail);
  return command({0x00, 0x22, 0xC1, 0xA4}, data);
}

}  // namespace

// Builds the complete block a valid signature must open to and compares all of it, instead of
// parsing the opened block. Wrong padding, a different hash algorithm or extra bytes therefore
// fail in the same comparison.
Result<void> verify_signed_by(const x509::ComponentCertificate& certificate,
                              const crypto::RsaPublicKey& issuer) {
  const std::size_t size = issuer.size();
  if (certificate.signature.size() != size) return std::unexpected(Error::UnsupportedCard);
  const std::optional<Bytes> m = issuer.raw(BigUint::from_be(certificate.signature));
  if (!m) return std::unexpected(Error::UnsupportedCard);

  Bytes digest_info;
  if (certificate.uses_sha256) {
    append(digest_info, kSha256Prefix);
    append(digest_info, crypto::sha256({ByteView(certificate.tbs)}));
  } else {
    append(digest_info, kSha1Prefix);
    append(digest_info, crypto::sha1(certificate.tbs));
  }
  // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo, exactly the key's size.
  if (size < digest_info.size() + 3) return std::unexpected(Error::UnsupportedCard);
  Bytes em{0x00, 0x01};
  // The size test above keeps this subtraction from wrapping. With a 128-byte key and SHA-256,
  // DigestInfo is 19 + 32 = 51 bytes, so `em` grows to 76 bytes: 00 01 and 74 times FF. The 00
  // separator and DigestInfo then bring it to 128.
  em.resize(size - digest_info.size() - 1, 0xFF);
  em.push_back(0x00);
  append(em, digest_info);
  if (*m != em) return std::unexpected(Error::UnsupportedCard);
  return {};
}

// Splits the records by whether their root key verifies the card's CA certificate, keeping table
// order within both groups. The result points into `table`, which must outlive it.
Result<std::vector<const Terminal*>> order_by_component_root(std::span<const Terminal> table,
                                                             const x509::ComponentCertificate& ca) {
  std::vector<const Terminal*> matching;
  std::vector<const Terminal*> others;
  for (const Terminal& record : table) {
    const SecretBytes modulus = crypto::unhex(record.root_modulus);
    const auto root = crypto::RsaPublicKey::from_be(modulus, kPublicExponent);
    (verify_signed_by(ca, root) ? matching : others).push_back(&record);
  }
  // One match is required, because it is what ties the card's CA to a known root. The remaining
  // records still follow as later candidates, since the terminal certificates are judged by the
  // card itself.
  if (matching.empty()) return std::unexpected(Error::UnsupportedCard);
  matching.insert(matching.end(), others.begin(), others.end());
  return matching;
}

// Offers the records in order and returns the first whose whole certificate chain the card
// accepts. A refused step abandons that record, while a transport error ends the search.
Result<const Terminal*> load_terminal(transport::CardTransport& transport,
                                      std::span<const Terminal* const> records) {
  for (const Terminal* record : records) {
    const SecretBytes ca_certificate = crypto::unhex(record->ca_certificate);
    const SecretBytes ca_chr = crypto::unhex(record->ca_chr);
    const SecretBytes ifd_certificate = crypto::unhex(record->ifd_certificate);
    // The order matters: select the root key, let it verify the CA certificate, select the CA key
    // by its reference, and let that verify the terminal certificate. Every record starts again at
    // the root, so a half-loaded chain from the previous one is not built upon.
    const Bytes steps[] = {Bytes(kSetRootReference.begin(), kSetRootReference.end()),
                           pso_verify_certificate(ca_certificate), mse_set_dst(ca_chr),
                           pso_verify_certificate(ifd_certificate)};
    bool all = true;
    for (const Bytes& step : steps) {
      auto ok = accepted(transport, step);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) {
        all = false;
        break;
      }
    }
    if (all) return record;
  }
  return std::unexpected(Error::UnsupportedCard);
}

// Opens the card's signature with its public key and returns the 32-byte key half, provided the
// hash inside covers our challenge and serial. Framing, length and hash failures all give the same
// error.
Result<SecretBytes> recover_kicc(const BigUint& value, const crypto::RsaPublicKey& icc,
                                 ByteView rnd_ifd, ByteView sn_ifd) {
  std::optional<Bytes> x = icc.raw(value);
  if (!x) return std::unexpected(Error::UnsupportedCard);
  SecretBytes block(x->begin(), x->end());
  // `x` is an ordinary buffer that now holds key material, so it is wiped as soon as the secret
  // copy exists.
  dnie_core::wipe(x->data(), x->size());
  if (block.empty() || block.front() != kHeader || block.back() != kTrailer) {
    // SIG_min: the card may have sent N.ICC - SIG instead of SIG.
    auto other = BigUint::checked_sub(icc.modulus(), value);
    if (!other) return std::unexpected(Error::UnsupportedCard);
    x = icc.raw(*other);
    if (!x) return std::unexpected(Error::UnsupportedCard);
    block.assign(x->begin(), x->end());
    dnie_core::wipe(x->data(), x->size());
    if (block.empty() || block.front() != kHeader) return std::unexpected(Error::UnsupportedCard);
  }
  const std::size_t length = block.size();
  // The minimum, 67 bytes, leaves at least one byte of random padding and keeps `length - 66` from
  // wrapping. The trailer is tested again because the second attempt above looked at the header
  // alone.
  if (length < 3 + 2 * kKeyHalf || block.back() != kTrailer) {
    return std::unexpected(Error::UnsupportedCard);
  }
  const ByteView all(block);
  // For a 128-byte block: header at 0, 62 random bytes from 1, the key half from 63, the hash from
  // 95 and the trailer at 127.
  const ByteView prnd1 = all.subspan(1, length - 66);
  const ByteView kicc = all.subspan(1 + prnd1.size(), kKeyHalf);
  const ByteView hash = all.subspan(1 + prnd1.size() + kKeyHalf, kHash);
  // Including rnd_ifd and sn_ifd binds the proof to this run: an answer recorded for another
  // challenge gives a different hash.
  std::array<std::uint8_t, 32> expected = crypto::sha256({prnd1, kicc, rnd_ifd, sn_ifd});
  const bool good = crypto::ct_eq(expected, hash);
  // Wiped before the result is examined, so that both outcomes leave nothing behind.
  dnie_core::wipe(expected.data(), expected.size());
  if (!good) return std::unexpected(Error::UnsupportedCard);
  return SecretBytes(kicc.begin(), kicc.end());
}

// Mirror image of the block recover_kicc takes apart, with the roles swapped: the hash covers the
// card's challenge and serial. With 62 bytes of prnd2 the message is 1 + 62 + 32 + 32 + 1 = 128
// bytes.
SecretBytes external_auth_message(ByteView prnd2, ByteView kifd, ByteView rnd_icc,
                                  ByteView sn_icc) {
  std::array<std::uint8_t, 32> hash = crypto::sha256({prnd2, kifd, rnd_icc, sn_icc});
  SecretBytes message{kHeader};
  append(message, prnd2);
  append(message, kifd);
  append(message, hash);
  message.push_back(kTrailer);
  dnie_core::wipe(hash.data(), hash.size());
  return message;
}

// Encrypts the smaller of SIG and N - SIG for the card; with N = 33, a signature of 31 is sent as
// 2. The smaller one is at most half of N, so it fits below the card's modulus when both moduli
// have the same bit length, even if the card's is the lower number.
Result<Bytes> sigmin_encrypt(const BigUint& sig, const crypto::RsaPrivateKey& terminal,
                             const crypto::RsaPublicKey& icc) {
  std::optional<BigUint> other = BigUint::checked_sub(terminal.public_key().modulus(), sig);
  const BigUint& sig_min = (other && *other < sig) ? *other : sig;
  std::optional<Bytes> out = icc.raw(sig_min);
  if (!out) return std::unexpected(Error::UnsupportedCard);
  return std::move(*out);
}

// Runs the whole mutual authentication over `transport`, which may be the bare card or an already
// open channel. The steps build on state kept in the card and on earlier results, so they can't be
// reordered: certificates, terminal chain, the card's proof, our proof, and finally the keys. The
// first failure ends the run.
Result<SessionKeys> establish(transport::CardTransport& transport,
                              std::span<const Terminal> table, RandomSource& random) {
  // 1. Chip serial.
  auto chip = chained(transport, kGetChipInfo);
  if (!chip) return std::unexpected(chip.error());
  auto serial = expect_ok(*chip, Error::UnsupportedCard);
  if (!serial) return std::unexpected(serial.error());
  if (serial->size() != kChipSerial) return std::unexpected(Error::UnsupportedCard);
  std::array<std::uint8_t, kSerialNumber> sn_icc{};
  // The seven serial bytes go in after a zero byte, giving the eight-byte form used in the hash of
  // the EXTERNAL AUTHENTICATE message.
  std::copy(serial->begin(), serial->end(), sn_icc.begin() + 1);

  // 2-6. The card's component certificates, chained to a component root of the table.
  if (auto ok = apdu::select_master_file(transport); !ok) return std::unexpected(ok.error());
  auto ca_der = read_file(transport, kCaComponentFile, kComponentLe, std::nullopt);
  if (!ca_der) return std::unexpected(ca_der.error());
  auto ca = x509::parse(*ca_der);
  if (!ca) return std::unexpected(ca.error());
  auto icc_der = read_file(transport, kIccComponentFile, kComponentLe, std::nullopt);
  if (!icc_der) return std::unexpected(icc_der.error());
  auto icc = x509::parse(*icc_der);
  if (!icc) return std::unexpected(icc.error());
  // Trust runs from a root in the table to the CA certificate and from there to the card's own.
  // The card's public key is not used until both links have been verified.
  auto ordered = order_by_component_root(table, *ca);
  if (!ordered) return std::unexpected(ordered.error());
  if (auto ok = verify_signed_by(*icc, ca->public_key); !ok) return std::unexpected(ok.error());

  // 7-9. The terminal the card accepts, and its key.
  auto record = load_terminal(transport, *ordered);
  if (!record) return std::unexpected(record.error());
  const crypto::RsaPrivateKey key = Terminal::rsa_key(**record);
  const std::size_t k = key.size();
  // The two keys must be the same size because one block passes through both. The lower bound is
  // 64 + 32 + 2 = 98 bytes, which also keeps the prnd2 size below from wrapping.
  if (icc->public_key.size() != k || k < 2 * kKeyHalf + kHash + 2) {
    return std::unexpected(Error::UnsupportedCard);
  }

  // 10-13. INTERNAL AUTHENTICATE: the card's half of the key material.
  const SecretBytes ifd_chr = crypto::unhex((*record)->ifd_chr);
  // Guards the call to last() below. It is fatal because the reference comes from the terminal
  // table, not from the card.
  if (ifd_chr.size() < kSerialNumber) detail::fatal("terminal holder reference too short");
  if (auto ok = send_ok(transport, mse_set_at(ifd_chr)); !ok) return std::unexpected(ok.error());
  // A view into ifd_chr, which therefore has to stay alive until recover_kicc has run. Of a
  // twelve-byte reference the last eight bytes are used.
  const ByteView sn_ifd = ByteView(ifd_chr).last(kSerialNumber);
  std::array<std::uint8_t, kRandom> rnd_ifd{};
  if (auto ok = random.fill(rnd_ifd); !ok) return std::unexpected(ok.error());

  // Sixteen bytes: our fresh random number, then our serial. The same two values go into the hash
  // that recover_kicc recomputes.
  Bytes challenge(rnd_ifd.begin(), rnd_ifd.end());
  append(challenge, sn_ifd);
  auto internal = chained(transport, command({0x00, 0x88, 0x00, 0x00}, challenge));
  if (!internal) return std::unexpected(internal.error());
  auto proof = expect_ok(*internal, Error::ChannelLost);
  if (!proof) return std::unexpected(proof.error());
  if (proof->size() != k) return std::unexpected(Error::UnsupportedCard);
  // The proof has two layers: it is encrypted for the terminal key, removed here, and beneath that
  // signed by the card, which recover_kicc opens.
  const std::optional<BigUint> opened = key.decrypt(*proof);
  if (!opened) return std::unexpected(Error::UnsupportedCard);
  auto kicc = recover_kicc(*opened, icc->public_key, rnd_ifd, sn_ifd);
  if (!kicc) return std::unexpected(kicc.error());

  // 14-18. EXTERNAL AUTHENTICATE: the terminal's half, signed for the card.
  auto rnd_icc_reply = chained(transport, kGetChallenge);
  if (!rnd_icc_reply) return std::unexpected(rnd_icc_reply.error());
  auto rnd_icc = expect_ok(*rnd_icc_reply, Error::ChannelLost);
  if (!rnd_icc) return std::unexpected(rnd_icc.error());
  if (rnd_icc->size() != kRandom) return std::unexpected(Error::ChannelLost);

  // Fills whatever the fixed fields leave, so that the message is exactly as long as the modulus:
  // 128 - 64 - 2 = 62, the hash being as long as a key half.
  SecretBytes prnd2(k - 2 * kKeyHalf - 2);
  if (auto ok = random.fill(prnd2); !ok) return std::unexpected(ok.error());
  SecretBytes kifd(kKeyHalf);
  if (auto ok = random.fill(kifd); !ok) return std::unexpected(ok.error());
  const SecretBytes message = external_auth_message(prnd2, kifd, *rnd_icc, sn_icc);
  // The message starts with 6A, so it is below a k-byte modulus whose top bit is set. Nothing
  // comes back if it is not, or if the signature fails its own verification.
  const std::optional<BigUint> sig = key.sign_checked(message);
  if (!sig) return std::unexpected(Error::ChannelLost);
  auto data = sigmin_encrypt(*sig, key, icc->public_key);
  if (!data) return std::unexpected(data.error());
  auto external = chained(transport, command({0x00, 0x82, 0x00, 0x00}, *data));
  if (!external) return std::unexpected(external.error());
  if (auto ok = expect_ok(*external, Error::UnsupportedCard); !ok) {
    return std::unexpected(ok.error());
  }

  // 19. The session keys; the SecretBytes halves are wiped as they go.
  std::array<std::uint8_t, kRandom> rnd_icc_bytes{};
  std::copy(rnd_icc->begin(), rnd_icc->end(), rnd_icc_bytes.begin());
  // Both spans cover exactly 32 bytes: kifd was created with that size and recover_kicc returns
  // that many.
  return SessionKeys::derive(std::span<const std::uint8_t, 32>(kifd.data(), kKeyHalf),
                             std::span<const std::uint8_t, 32>(kicc->data(), kKeyHalf),
                             rnd_icc_bytes, rnd_ifd);
}

// ---- opening and switching ------------------------------------------------------------------

Result<SecureChannel> SecureChannel::open_observed(
    std::unique_ptr<transport::CardTransport> transport, std::span<const Terminal> table,
    const transport::SharedExchange& exchange,
    const transport::SharedFlag& external_authenticate_sent, std::uint32_t& retries,
    RandomSource& random) {
  // The transport is only lent to establish, so it is still here for a second attempt. It moves
  // into the channel on success and is destroyed with this call otherwise.
  Result<SessionKeys> keys = establish(*transport, table, random);
  if (!keys && exchange && external_authenticate_sent) {
    const auto last = exchange->with([](transport::Exchange& e) { return e.last_sw; });
    // A retry needs status 69 87 or 69 88 as the last one seen and no EXTERNAL AUTHENTICATE sent
    // yet. Without the shared exchange or flag neither can be known, and the first error stands.
    const bool busy = last && (*last)[0] == 0x69 && ((*last)[1] == 0x87 || (*last)[1] == 0x88);
    if (busy && !external_authenticate_sent->load()) {
      // A card still holding an earlier session's state: one fresh attempt, never more.
      ++retries;
      // Clears the old status so that it can't be taken for one from the second attempt.
      exchange->with([](transport::Exchange& e) { e.last_sw.reset(); });
      keys = establish(*transport, table, random);
    }
  }
  if (!keys) return std::unexpected(keys.error());
  return SecureChannel(std::move(*keys), std::move(transport));
}

Result<SecureChannel> SecureChannel::open_retrying(
    std::unique_ptr<transport::CardTransport> transport, std::uint8_t kind,
    const transport::SharedExchange& exchange,
    const transport::SharedFlag& external_authenticate_sent, std::uint32_t& retries,
    RandomSource& random) {
  const auto table = terminal::table_for_kind(kind);
  return open_observed(std::move(transport), *table, exchange, external_authenticate_sent,
                       retries, random);
}

// Repeats the authentication with other terminal records through the open channel itself, so the
// new handshake travels over `current`, not the bare transport. The channel passed in is consumed
// even on failure.
Result<SecureChannel> SecureChannel::switch_(SecureChannel&& channel,
                                             std::span<const Terminal> table,
                                             RandomSource& random) {
  SecureChannel current(std::move(channel));
  if (!current.is_open()) return std::unexpected(Error::ChannelLost);
  Result<SessionKeys> keys = establish(current, table, random);
  if (!keys) return std::unexpected(keys.error());  // `current` wipes and drops on return
  // The channel may have closed while the handshake was running; new keys must not be put into a
  // closed one.
  if (!current.is_open()) return std::unexpected(Error::ChannelLost);
  *current.keys_ = std::move(*keys);  // the old keys are overwritten in place
  return current;
}

Result<SecureChannel> SecureChannel::switch_to_pin(SecureChannel&& channel, RandomSource& random) {
  const auto table = terminal::PIN_TERMINALS();
  return switch_(std::move(channel), *table, random);
}

Result<SecureChannel> SecureChannel::switch_to_user(SecureChannel&& channel,
                                                    RandomSource& random) {
  const auto table = terminal::USER_TERMINALS();
  return switch_(std::move(channel), *table, random);
}

}  // namespace dnie_core::secure_channel
