// AES secure messaging: data objects 87, 97, 99 and 8E, AES-128-CBC with an IV of
// AES(Kenc, SSC), and an 8-byte AES-CMAC over SSC, header and objects.

#include <algorithm>

#include "dnie_core/apdu.hpp"
#include "dnie_core/secure_channel.hpp"

namespace dnie_core::secure_channel {

namespace {

// Set in the class byte of each wrapped command; recognise refuses commands that already carry
// either bit.
constexpr std::uint8_t kSmClassBits = 0x0C;
constexpr std::uint8_t kTagCryptogram = 0x87;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagStatus = 0x99;
constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kPaddingIndicator = 0x01;
constexpr std::size_t kMacLength = 8;
constexpr std::size_t kMaxShortLc = 255;

Error refused() { return Error::NotImplemented(kUnsupportedForm); }

// BER length: 127 is 7F, 200 is 81 C8 and 300 is 82 01 2C. Two length bytes are enough here, since
// a command holds at most 255 data bytes.
template <class Buffer>
void append_length(Buffer& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
}

template <class Buffer>
void append(Buffer& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct PlainForm {
  ByteView data;                 // empty for cases 1 and 2
  std::optional<std::uint8_t> le;  // cases 2 and 4
};

// Sorts short commands by length alone. Four bytes are a bare header, and a fifth alone is Le,
// even if zero. With Lc 2, seven bytes mean data without Le and eight mean data with Le; any other
// length is refused. The result points into the command and copies nothing.
std::optional<PlainForm> recognise(ByteView command) {
  const std::size_t n = command.size();
  if (n < 4 || (command[0] & kSmClassBits) != 0) return std::nullopt;
  if (n == 4) return PlainForm{};
  if (n == 5) return PlainForm{{}, command[4]};
  const std::size_t lc = command[4];
  if (lc == 0) return std::nullopt;  // extended length
  if (n == 5 + lc) return PlainForm{command.subspan(5, lc), std::nullopt};
  if (n == 6 + lc) return PlainForm{command.subspan(5, lc), command[n - 1]};
  return std::nullopt;
}

}  // namespace

// ---- SessionKeys ----------------------------------------------------------------------------

SessionKeys SessionKeys::derive(std::span<const std::uint8_t, 32> kifd,
                                std::span<const std::uint8_t, 32> kicc,
                                std::span<const std::uint8_t, 8> rnd_icc,
                                std::span<const std::uint8_t, 8> rnd_ifd) {
  std::array<std::uint8_t, 32> k;
  // Both sides' key halves go into the secret; the counters 1 and 2 then give two unrelated
  // hashes, of which the first 16 bytes become the encryption and MAC keys.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = kifd[i] ^ kicc[i];
  static constexpr std::array<std::uint8_t, 4> kEncCounter{0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 4> kMacCounter{0, 0, 0, 2};
  std::array<std::uint8_t, 32> enc = crypto::sha256({ByteView(k), ByteView(kEncCounter)});
  std::array<std::uint8_t, 32> mac = crypto::sha256({ByteView(k), ByteView(kMacCounter)});

  SessionKeys keys;
  std::copy_n(enc.begin(), 16, keys.kenc_.begin());
  std::copy_n(mac.begin(), 16, keys.kmac_.begin());
  // The counter starts as the card's eight bytes followed by the terminal's; swapped, no MAC would
  // match.
  std::copy(rnd_icc.begin(), rnd_icc.end(), keys.ssc_.begin());
  std::copy(rnd_ifd.begin(), rnd_ifd.end(), keys.ssc_.begin() + 8);
  dnie_core::wipe(k.data(), k.size());
  dnie_core::wipe(enc.data(), enc.size());
  dnie_core::wipe(mac.data(), mac.size());
  return keys;
}

// Moving arrays copies them, so the source is wiped to leave a single copy of the keys.
SessionKeys::SessionKeys(SessionKeys&& other) noexcept
    : kenc_(other.kenc_), kmac_(other.kmac_), ssc_(other.ssc_) {
  other.wipe();
}

SessionKeys& SessionKeys::operator=(SessionKeys&& other) noexcept {
  // Without this test a self-assignment would wipe the keys it is meant to keep.
  if (this != &other) {
    kenc_ = other.kenc_;
    kmac_ = other.kmac_;
    ssc_ = other.ssc_;
    other.wipe();
  }
  return *this;
}

SessionKeys::~SessionKeys() { wipe(); }

void SessionKeys::wipe() noexcept {
  dnie_core::wipe(kenc_.data(), kenc_.size());
  dnie_core::wipe(kmac_.data(), kmac_.size());
  dnie_core::wipe(ssc_.data(), ssc_.size());
}

// Big-endian increment: an ending of 00 FF becomes 01 00, and the loop stops at the first byte
// that does not wrap to zero.
void SessionKeys::step() noexcept {
  for (std::size_t i = ssc_.size(); i-- > 0;) {
    if (++ssc_[i] != 0) break;  // carry on, modulo 2^128
  }
}

Result<Bytes> SessionKeys::wrap(ByteView command) {
  const std::optional<PlainForm> form = recognise(command);
  if (!form) return std::unexpected(refused());
  // The counter moves once per command and once per answer, and must do so before it enters the IV
  // and the MAC. An unrecognised form is refused before this point and leaves it unchanged.
  step();

  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(command[0] | kSmClassBits), command[1], command[2], command[3]};

  Bytes objects;
  if (!form->data.empty()) {
    const crypto::Block iv = crypto::aes_encrypt_block(kenc_, ssc_);
    const Bytes cryptogram = crypto::cbc_encrypt(kenc_, iv, crypto::pad(form->data));
    objects.push_back(kTagCryptogram);
    // The extra byte is the padding indicator, which is part of the object's value but is not
    // encrypted.
    append_length(objects, cryptogram.size() + 1);
    objects.push_back(kPaddingIndicator);
    append(objects, cryptogram);
  }
  if (form->le) {
    objects.insert(objects.end(), {kTagLe, 0x01, *form->le});
  }

  // The counter fills one block and the padded header another, so the objects start on a block
  // boundary. Without objects the input ends there and is not padded again.
  SecretBytes mac_input(ssc_.begin(), ssc_.end());
  append(mac_input, crypto::pad(header));
  if (!objects.empty()) {
    append(mac_input, objects);
    mac_input = crypto::pad(mac_input);
  }
  const crypto::Block mac = crypto::cmac_full_blocks(kmac_, mac_input);
  objects.insert(objects.end(), {kTagMac, static_cast<std::uint8_t>(kMacLength)});
  objects.insert(objects.end(), mac.begin(), mac.begin() + kMacLength);

  // The total must fit a one-byte Lc. With 239 data bytes the cryptogram object takes 244 and the
  // MAC object 10, so 254 fits; adding the three bytes of an Le object makes 257, which is
  // refused.
  if (objects.size() > kMaxShortLc) return std::unexpected(refused());
  Bytes out(header.begin(), header.end());
  out.push_back(static_cast<std::uint8_t>(objects.size()));
  append(out, objects);
  return out;
}

// Undoes the protection of one answer and must be called once for each wrapped command, in order,
// or the counters no longer match.
Result<Bytes> SessionKeys::unwrap(ByteView answer) {
  step();
  // A bare status word has no MAC, so it is refused here.
  if (answer.size() < 3) return std::unexpected(Error::ChannelLost);

  // The outer status word says nothing the MAC covers; DO 99 carries the card's answer.
  ByteView rest = answer.first(answer.size() - 2);
  std::vector<apdu::Tlv> objects;
  while (!rest.empty()) {
    const std::optional<apdu::Tlv> tlv = apdu::split_tlv(rest);
    if (!tlv) return std::unexpected(Error::ChannelLost);
    objects.push_back(*tlv);
    rest = tlv->rest;
  }

  // Exactly two layouts pass: status and MAC, or cryptogram, status and MAC, in that order.
  const apdu::Tlv* cryptogram = nullptr;
  if (objects.size() == 3 && objects[0].tag == kTagCryptogram) {
    cryptogram = &objects[0];
  } else if (objects.size() != 2) {
    return std::unexpected(Error::ChannelLost);
  }
  const apdu::Tlv& status = objects[objects.size() - 2];
  const apdu::Tlv& mac = objects.back();
  if (status.tag != kTagStatus || status.value.size() != 2 || mac.tag != kTagMac ||
      mac.value.size() != kMacLength) {
    return std::unexpected(Error::ChannelLost);
  }

  // The MAC runs over the objects as received, tags and lengths included, and is checked before
  // anything is decrypted.
  SecretBytes mac_input(ssc_.begin(), ssc_.end());
  if (cryptogram) append(mac_input, cryptogram->element);
  append(mac_input, status.element);
  const crypto::Block expected = crypto::cmac_full_blocks(kmac_, crypto::pad(mac_input));
  if (!crypto::ct_eq(ByteView(expected).first(kMacLength), mac.value)) {
    return std::unexpected(Error::ChannelLost);
  }

  Bytes plain;
  if (cryptogram) {
    const ByteView value = cryptogram->value;
    // After the indicator byte there must be at least one whole cipher block.
    if (value.empty() || value[0] != kPaddingIndicator || value.size() == 1 ||
        (value.size() - 1) % crypto::kAesBlock != 0) {
      return std::unexpected(Error::ChannelLost);
    }
    const crypto::Block iv = crypto::aes_encrypt_block(kenc_, ssc_);
    const SecretBytes padded = crypto::cbc_decrypt(kenc_, iv, value.subspan(1));
    const std::optional<ByteView> data = crypto::unpad(padded);
    if (!data) return std::unexpected(Error::ChannelLost);
    plain.assign(data->begin(), data->end());
  }
  // The result looks like an unprotected reply, data and then status word, so code such as
  // read_file works the same over either kind of transport.
  append(plain, status.value);
  return plain;
}

// ---- SecureChannel --------------------------------------------------------------------------

SecureChannel::SecureChannel(SessionKeys keys, std::unique_ptr<transport::CardTransport> transport)
    : keys_(std::move(keys)), transport_(std::move(transport)) {}

SecureChannel::SecureChannel(SecureChannel&& other) noexcept
    : keys_(std::move(other.keys_)), transport_(std::move(other.transport_)) {
  // A moved-from optional still holds a value, so it must be emptied for the source to count as
  // closed.
  other.lose();
}

SecureChannel& SecureChannel::operator=(SecureChannel&& other) noexcept {
  if (this != &other) {
    lose();
    keys_ = std::move(other.keys_);
    transport_ = std::move(other.transport_);
    other.lose();
  }
  return *this;
}

SecureChannel::~SecureChannel() { lose(); }

// Final for this object: transmit then answers ChannelLost until another channel is assigned to
// it.
void SecureChannel::lose() noexcept {
  if (keys_) {
    keys_->wipe();
    keys_.reset();
  }
}

Result<Bytes> SecureChannel::transmit(ByteView command) {
  if (!keys_ || !transport_) return std::unexpected(Error::ChannelLost);
  Result<Bytes> answer = keys_->wrap(command);
  if (answer) {
    answer = apdu::transmit_with_get_response(*transport_, *answer);
    if (answer) answer = keys_->unwrap(*answer);
  }
  // Any failure, even a command that wrap refused, gives up the keys, because the two counters may
  // no longer agree. An error status inside a valid answer is not a failure here and keeps the
  // channel open.
  if (!answer) lose();
  return answer;
}

}  // namespace dnie_core::secure_channel
