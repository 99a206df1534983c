// unwrap past the MAC: the target signs whatever objects the fuzzer chooses with the session's
// own MAC key, so that the cryptogram's decryption and unpadding are what is tested. In the
// second form the fuzzer gives plain data and padding, and a well-padded answer must open to
// exactly that data and status word.
#include <array>
#include <cstddef>
#include <cstdint>

#include "dnie_core/crypto.hpp"
#include "dnie_core/secure_channel.hpp"
#include "testkit/der.hpp"

namespace {

using namespace dnie_core;
using secure_channel::Key16;
using secure_channel::SessionKeys;

void put_object(Bytes& out, std::uint8_t tag, ByteView value) {
  const Bytes object = testkit::der::tlv(tag, value);
  out.insert(out.end(), object.begin(), object.end());
}

Key16 next_counter(const Key16& ssc) {
  Key16 out = ssc;
  for (std::size_t i = out.size(); i-- > 0;)
    if (++out[i] != 0) break;
  return out;
}

// The objects followed by DO 8E with the MAC the card would compute, then the outer status.
Bytes sealed(const SessionKeys& keys, const Key16& ssc, ByteView objects) {
  SecretBytes input(ssc.begin(), ssc.end());
  input.insert(input.end(), objects.begin(), objects.end());
  const crypto::Block mac = crypto::cmac_full_blocks(keys.kmac(), crypto::pad(input));
  Bytes answer(objects.begin(), objects.end());
  put_object(answer, 0x8E, ByteView(mac).first(8));
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::array<std::uint8_t, 32> kifd{}, kicc{};
  for (std::size_t i = 0; i < 32; ++i) {
    kifd[i] = static_cast<std::uint8_t>(3 * i);
    kicc[i] = static_cast<std::uint8_t>(0x5A ^ i);
  }
  constexpr std::array<std::uint8_t, 8> rnd_icc{1, 2, 3, 4, 5, 6, 7, 8};
  constexpr std::array<std::uint8_t, 8> rnd_ifd{8, 7, 6, 5, 4, 3, 2, 1};
  SessionKeys keys = SessionKeys::derive(kifd, kicc, rnd_icc, rnd_ifd);
  const Key16 ssc = next_counter(keys.ssc());
  const ByteView rest(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    // The fuzzer's own objects, signed.
    const Bytes answer = sealed(keys, ssc, rest);
    const auto plain = keys.unwrap(answer);
    if (keys.ssc() != ssc) __builtin_trap();
    if (plain && (plain->size() < 2 || plain->size() > rest.size())) __builtin_trap();
    return 0;
  }

  // Plain data, status word and padding from the fuzzer; encrypted as the card would.
  if (rest.size() < 3) return 0;
  const std::array<std::uint8_t, 2> sw{rest[0], rest[1]};
  const bool proper = (data[0] & 2) == 0;
  const ByteView body = rest.subspan(2);
  SecretBytes padded;
  if (proper) {
    padded = crypto::pad(body);
  } else {
    padded.assign(body.begin(), body.end());  // whatever padding the fuzzer wrote
    if (padded.empty() || padded.size() % 16 != 0) return 0;
  }
  const crypto::Block iv = crypto::aes_encrypt_block(keys.kenc(), ssc);
  const Bytes encrypted = crypto::cbc_encrypt(keys.kenc(), iv, padded);
  Bytes cryptogram{0x01};
  cryptogram.insert(cryptogram.end(), encrypted.begin(), encrypted.end());
  Bytes objects;
  put_object(objects, 0x87, cryptogram);
  put_object(objects, 0x99, sw);
  const auto plain = keys.unwrap(sealed(keys, ssc, objects));
  if (keys.ssc() != ssc) __builtin_trap();
  if (proper) {
    if (!plain) __builtin_trap();
    Bytes expected(body.begin(), body.end());
    expected.insert(expected.end(), sw.begin(), sw.end());
    if (*plain != expected) __builtin_trap();
  } else if (plain) {
    // Opened only when the fuzzer's padding was well formed, and then to what precedes it.
    const auto unpadded = crypto::unpad(padded);
    if (!unpadded || plain->size() != unpadded->size() + 2) __builtin_trap();
  }
  return 0;
}
