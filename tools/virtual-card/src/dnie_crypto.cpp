/*
 * Wraps OpenSSL's big-number, cipher, MAC, digest and random calls in functions over byte strings.
 * The RSA operations turn big-endian inputs into BIGNUMs, compute, and write the result back at
 * the modulus width, so leading zeros survive. Two kinds of failure are kept apart: a number too
 * large for the modulus or missing padding gives nullopt, while an OpenSSL error or a wrong AES
 * key length ends the process through die. Apart from the counter inside a seeded random stream,
 * this code keeps no state of its own between calls.
 */
#include "dnie_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace virtual_card::dnie {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "virtual-card: %s failed\n", what);
  std::abort();
}

// BN_clear_free wipes the number before freeing it, because private exponents pass through these
// objects too.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(ByteView bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) die("BN_bin2bn");
  return b;
}

// Pads on the left with zeros: at width 4 the number 0x0102 becomes 00 00 01 02. A number that
// needs more than `width` bytes makes BN_bn2binpad fail.
Bytes fixed(const BIGNUM* x, std::size_t width) {
  Bytes out(width);
  if (BN_bn2binpad(x, out.data(), static_cast<int>(width)) < 0) die("BN_bn2binpad");
  return out;
}

std::optional<Bytes> modexp(const RsaKey& key, ByteView x, const Bytes& exponent) {
  Bn n = bn(key.n), e = bn(exponent), v = bn(x), r(BN_new());
  // Without this test a larger x would be silently reduced mod n, and the inverse operation could
  // not give it back.
  if (BN_cmp(v.get(), n.get()) >= 0) return std::nullopt;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx || !r || BN_mod_exp(r.get(), v.get(), e.get(), n.get(), ctx.get()) != 1) die("BN_mod_exp");
  return fixed(r.get(), key.size());
}

Bytes aes(const EVP_CIPHER* cipher, ByteView key, const std::uint8_t* iv, ByteView data,
          bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // EVP_CipherUpdate may need up to one block more than the input; the vector is cut to the bytes
  // really written at the end.
  Bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  // The key length is tested here because EVP_CipherInit_ex gets a bare pointer and reads 16 bytes
  // from it. With padding off, the final call fails unless the data is a whole number of blocks.
  if (!ctx || key.size() != 16 ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    die("AES");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

// Leading zero bytes are not counted, so a modulus stored as 00 C1 05 has size 2 and results come
// out at that width.
std::size_t RsaKey::size() const {
  std::size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  return n.size() - i;
}

std::optional<Bytes> rsa_public(const RsaKey& key, ByteView x) { return modexp(key, x, key.e); }
std::optional<Bytes> rsa_private(const RsaKey& key, ByteView x) { return modexp(key, x, key.d); }

std::optional<Bytes> complement(const RsaKey& key, ByteView x) {
  Bn n = bn(key.n), v = bn(x), r(BN_new());
  if (!r) die("BN_new");
  // Equality is allowed here, unlike in modexp: x = n gives zero, written as key.size() zero
  // bytes.
  if (BN_cmp(v.get(), n.get()) > 0) return std::nullopt;
  if (BN_sub(r.get(), n.get(), v.get()) != 1) die("BN_sub");
  return fixed(r.get(), key.size());
}

bool less(ByteView x, ByteView y) {
  Bn a = bn(x), b = bn(y);
  return BN_cmp(a.get(), b.get()) < 0;
}

Block aes_block(ByteView key, ByteView block) {
  // Only the first 16 bytes of `block` are used, and it must have at least that many. One block in
  // gives one block out, which fits the array below.
  Bytes out = aes(EVP_aes_128_ecb(), key, nullptr, block.first(16), true);
  Block b{};
  std::copy(out.begin(), out.end(), b.begin());
  return b;
}

Bytes aes_cbc(ByteView key, ByteView iv, ByteView data, bool encrypt) {
  if (data.size() % 16 != 0 || iv.size() != 16) die("AES-CBC length");
  return aes(EVP_aes_128_cbc(), key, iv.data(), data, encrypt);
}

Block aes_cmac(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr),
                                                        EVP_MAC_free);
  if (!mac) die("CMAC fetch");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  // A writable array, since the parameter constructor takes a non-const char pointer; the size 0
  // tells it to measure the string itself.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  Block out{};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 16) {
    die("CMAC");
  }
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr) != 1) die("SHA-1");
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    die("SHA-256");
  }
  return out;
}

// 14 bytes gain 80 00, and 16 bytes gain a whole block of 80 and fifteen zeros. Because the 80 is
// added even then, unpad finds the true end when the data itself ends in 80 or 00.
Bytes pad(ByteView data) {
  Bytes out(data.begin(), data.end());
  out.push_back(0x80);
  while (out.size() % 16 != 0) out.push_back(0x00);
  return out;
}

std::optional<Bytes> unpad(ByteView data) {
  std::size_t i = data.size();
  while (i > 0 && data[i - 1] == 0x00) --i;
  // `i` is now one past the last non-zero byte: for 41 80 00 it is 2, and 41 is returned. Empty or
  // all-zero data leaves it at 0.
  if (i == 0 || data[i - 1] != 0x80) return std::nullopt;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i - 1));
}

RandomFill system_random() {
  return [](std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) die("RAND_bytes");
  };
}

RandomFill seeded_random(std::uint64_t seed) {
  // Shared, so copies of the returned function continue one stream instead of each starting again
  // at zero.
  auto counter = std::make_shared<std::uint64_t>(0);
  // Each 32-byte block is the SHA-256 of the seed and the counter, eight little-endian bytes each.
  // The rest of a block is dropped at the end of a call, so the output depends on how requests are
  // cut: two calls for 16 bytes use two blocks, one call for 32 uses one.
  return [seed, counter](std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      Bytes input(16);
      for (int i = 0; i < 8; ++i) {
        input[i] = static_cast<std::uint8_t>(seed >> (8 * i));
        input[8 + i] = static_cast<std::uint8_t>(*counter >> (8 * i));
      }
      ++*counter;
      auto block = sha256(input);
      const std::size_t take = std::min(n, block.size());
      std::copy_n(block.begin(), take, out);
      out += take;
      n -= take;
    }
  };
}

void cleanse(Bytes& bytes) {
  // OPENSSL_cleanse is not optimized away, as a plain fill of a buffer about to be freed could be.
  // The length stays as it was.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace virtual_card::dnie
