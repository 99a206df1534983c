#pragma once
// Device authentication with the card (CWA 14890-1, RSA-1024, SHA-256) and the AES
// secure messaging that follows it, plus the card file access both use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dnie_core/crypto.hpp"
#include "dnie_core/exchange_watch.hpp"
#include "dnie_core/terminal.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"
#include "dnie_core/x509.hpp"

namespace dnie_core::secure_channel {

using terminal::OsRandom;
using terminal::RandomSource;

// ---- card files -----------------------------------------------------------------------------

using FileId = std::array<std::uint8_t, 2>;

// The data of a reply ending in 90 00; `error` for any other status word, ChannelLost for a
// reply shorter than a status word.
Result<Bytes> expect_ok(ByteView reply, Error error);

// Sends `command` (following 61xx with GET RESPONSE) and requires 90 00; any other status
// word is ChannelLost.
Result<void> send_ok(transport::CardTransport& transport, ByteView command);

// SELECTs `file` (FCI wanted) and reads it with READ BINARY, at most `max_le` bytes per
// command and at most `cap` bytes in all. The result may be shorter than the FCI size when
// the card reports the end of the file early. `max_le` must not be 0.
Result<Bytes> read_file(transport::CardTransport& transport, FileId file, std::uint8_t max_le,
                        std::optional<std::size_t> cap);

// The file size from the 85 element of an FCI (6F template): 1 to 8192, else none.
std::optional<std::size_t> file_size(ByteView fci) noexcept;

// ---- secure messaging -----------------------------------------------------------------------

using Key16 = std::array<std::uint8_t, 16>;

// The keys and send sequence counter of one secure-messaging session. Move-only; every
// copy of the material is overwritten with zeros when it is released.
class SessionKeys {
 public:
  // K = Kifd XOR Kicc; Kenc and Kmac are the first 16 bytes of SHA-256(K || 00000001) and
  // SHA-256(K || 00000002); the counter starts at RND.ICC || RND.IFD.
  static SessionKeys derive(std::span<const std::uint8_t, 32> kifd,
                            std::span<const std::uint8_t, 32> kicc,
                            std::span<const std::uint8_t, 8> rnd_icc,
                            std::span<const std::uint8_t, 8> rnd_ifd);

  SessionKeys(SessionKeys&& other) noexcept;
  SessionKeys& operator=(SessionKeys&& other) noexcept;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys();

  // Protects a plain command (cases 1 to 4, short lengths). Refused forms are
  // NotImplemented; the counter moves by one unless the form itself is refused.
  Result<Bytes> wrap(ByteView command);
  // Checks and opens a protected answer: the plain data followed by the card's status
  // word. Any fault is ChannelLost; the counter moves by one whatever the answer.
  Result<Bytes> unwrap(ByteView answer);

  const Key16& kenc() const noexcept { return kenc_; }
  const Key16& kmac() const noexcept { return kmac_; }
  // The counter as 16 big-endian bytes.
  const Key16& ssc() const noexcept { return ssc_; }

  // Overwrites all three fields with zeros.
  void wipe() noexcept;

 private:
  SessionKeys() = default;
  void step() noexcept;
  Key16 kenc_{};
  Key16 kmac_{};
  Key16 ssc_{};
};

inline constexpr const char* kUnsupportedForm = "APDU form not supported under secure messaging";

// A secure-messaging channel over a transport it owns. Usable while it holds keys; its
// first failure wipes them for good, and every later exchange is ChannelLost.
class SecureChannel final : public transport::CardTransport {
 public:
  SecureChannel(SessionKeys keys, std::unique_ptr<transport::CardTransport> transport);
  SecureChannel(SecureChannel&&) noexcept;
  SecureChannel& operator=(SecureChannel&&) noexcept;
  ~SecureChannel() override;

  // Plain command in, plain answer (data, SW1 SW2) out.
  Result<Bytes> transmit(ByteView command) override;

  bool is_open() const noexcept { return keys_.has_value(); }
  // The current keys; null once the channel is lost.
  const SessionKeys* keys() const noexcept { return keys_ ? &*keys_ : nullptr; }
  // The transport underneath (the observed PC/SC transport in production).
  transport::CardTransport* transport() noexcept { return transport_.get(); }

  // Authenticates on `transport` with `table`. When the first attempt fails with 69 87 or
  // 69 88 as the last status word and before any EXTERNAL AUTHENTICATE went out, it counts
  // one retry and runs once more. On failure the transport is dropped.
  static Result<SecureChannel> open_observed(std::unique_ptr<transport::CardTransport> transport,
                                             std::span<const terminal::Terminal> table,
                                             const transport::SharedExchange& exchange,
                                             const transport::SharedFlag& external_authenticate_sent,
                                             std::uint32_t& retries,
                                             RandomSource& random = terminal::os_random());
  // open_observed with USER_TERMINALS for kind 0 and PIN_TERMINALS otherwise.
  static Result<SecureChannel> open_retrying(std::unique_ptr<transport::CardTransport> transport,
                                             std::uint8_t kind,
                                             const transport::SharedExchange& exchange,
                                             const transport::SharedFlag& external_authenticate_sent,
                                             std::uint32_t& retries,
                                             RandomSource& random = terminal::os_random());

  // Authenticates again with `table` inside this channel (`switch` in the protocol
  // description; the name is a C++ keyword). The old keys are wiped either way; on failure
  // the transport is dropped too.
  static Result<SecureChannel> switch_(SecureChannel&& channel,
                                       std::span<const terminal::Terminal> table,
                                       RandomSource& random = terminal::os_random());
  static Result<SecureChannel> switch_to_pin(SecureChannel&& channel,
                                             RandomSource& random = terminal::os_random());
  static Result<SecureChannel> switch_to_user(SecureChannel&& channel,
                                              RandomSource& random = terminal::os_random());

 private:
  void lose() noexcept;
  std::optional<SessionKeys> keys_;
  std::unique_ptr<transport::CardTransport> transport_;
};

// ---- device authentication ------------------------------------------------------------------

// The whole authentication on `transport`; the session keys it agrees on.
Result<SessionKeys> establish(transport::CardTransport& transport,
                              std::span<const terminal::Terminal> table,
                              RandomSource& random = terminal::os_random());

// RSASSA-PKCS1-v1_5 (SHA-256 or SHA-1 as the certificate says) under `issuer`.
Result<void> verify_signed_by(const x509::ComponentCertificate& certificate,
                              const crypto::RsaPublicKey& issuer);

// The records whose component root verifies the CA certificate, then the others, each
// group in table order. UnsupportedCard when no root verifies it.
Result<std::vector<const terminal::Terminal*>> order_by_component_root(
    std::span<const terminal::Terminal> table, const x509::ComponentCertificate& ca);

// Presents each record's two certificates in turn; the first record the card accepts.
Result<const terminal::Terminal*> load_terminal(
    transport::CardTransport& transport, std::span<const terminal::Terminal* const> records);

// Kicc from the INTERNAL AUTHENTICATE answer after the terminal's decryption.
Result<SecretBytes> recover_kicc(const crypto::BigUint& value, const crypto::RsaPublicKey& icc,
                                 ByteView rnd_ifd, ByteView sn_ifd);

// 6A || PRND2 || Kifd || SHA-256(PRND2 || Kifd || RND.ICC || SN.ICC) || BC.
SecretBytes external_auth_message(ByteView prnd2, ByteView kifd, ByteView rnd_icc,
                                  ByteView sn_icc);

// The smaller of SIG and N.IFD - SIG, encrypted for the card's key.
Result<Bytes> sigmin_encrypt(const crypto::BigUint& sig, const crypto::RsaPrivateKey& terminal,
                             const crypto::RsaPublicKey& icc);

}  // namespace dnie_core::secure_channel
