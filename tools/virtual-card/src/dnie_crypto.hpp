#pragma once
// The card's own cryptography, straight on OpenSSL: raw RSA, AES-128 (ECB, CBC, CMAC),
// SHA-1/SHA-256, random bytes. Written apart from the card library so that each side
// checks the other.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "bytes.hpp"

namespace virtual_card::dnie {

// An RSA key as big-endian byte strings; `d` empty for a public key.
struct RsaKey {
  Bytes n;
  Bytes e;
  Bytes d;
  std::size_t size() const;  // bytes of the modulus
};

// x^e mod n (or x^d mod n), written at the key's size; none when x >= n.
std::optional<Bytes> rsa_public(const RsaKey& key, ByteView x);
std::optional<Bytes> rsa_private(const RsaKey& key, ByteView x);
// n - x at the key's size; none when x > n.
std::optional<Bytes> complement(const RsaKey& key, ByteView x);
// x < y as unsigned big-endian numbers of any lengths.
bool less(ByteView x, ByteView y);

using Block = std::array<std::uint8_t, 16>;
Block aes_block(ByteView key, ByteView block);
Bytes aes_cbc(ByteView key, ByteView iv, ByteView data, bool encrypt);
Block aes_cmac(ByteView key, ByteView data);

std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);

// 80 then zeros up to a multiple of 16 (always 1 to 16 bytes added).
Bytes pad(ByteView data);
// The data before the final 80 00..00; none without it.
std::optional<Bytes> unpad(ByteView data);

// Where the card's random bytes come from; OpenSSL's generator unless a test seeds one.
using RandomFill = std::function<void(std::uint8_t*, std::size_t)>;
RandomFill system_random();
// A repeatable stream (SHA-256 in counter mode over the seed), for tests.
RandomFill seeded_random(std::uint64_t seed);

void cleanse(Bytes& bytes);

}  // namespace virtual_card::dnie
