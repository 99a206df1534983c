/*
 * Wraps OpenSSL's big integers, RSA, AES-128, CMAC and hashes for the card protocol. Storage
 * follows the data: a number created as secret sits on OpenSSL's secure heap, and copies of it and
 * differences computed from it stay there. Private-key results are therefore built in secret
 * numbers and leave as bytes through to_fixed_secret. Input that the arithmetic or the padding
 * rules refuse comes back as an empty optional, whereas failed allocations, failed OpenSSL calls
 * and malformed constants go to fatal. The AES calls share one unpadded routine, so pad and unpad
 * are separate steps for the caller.
 */
#include "dnie_core/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "fatal.hpp"
#include "ovek/hex.hpp"
#include "ovek/openssl.hpp"
#include "ovek/sha256.hpp"

namespace dnie_core::crypto {
namespace {

using detail::fatal;

// The caller owns the result. BN_FLG_CONSTTIME is set on top of secure allocation because the two
// are independent: one decides where the digits live, the other asks OpenSSL for constant-time
// algorithms.
BIGNUM* new_bn(bool secret) {
  BIGNUM* bn = secret ? BN_secure_new() : BN_new();
  if (bn == nullptr) fatal("out of memory for a big integer");
  if (secret) BN_set_flags(bn, BN_FLG_CONSTTIME);
  return bn;
}

using ovek::openssl::BnCtx;

// A secret context also takes its temporaries from the secure heap, so intermediate values of an
// exponentiation don't end up in ordinary memory.
BnCtx new_ctx(bool secret) {
  BnCtx ctx(secret ? BN_CTX_secure_new() : BN_CTX_new());
  if (!ctx) fatal("out of memory for a big-integer context");
  return ctx;
}

using ovek::openssl::CipherCtx;

// Runs AES-128 in `mode` without padding over `len` bytes (a multiple of 16). The
// context holding the key schedule is cleared by EVP_CIPHER_CTX_free.
void aes_run(const EVP_CIPHER* mode, bool encrypt, AesKey key, const std::uint8_t* iv,
             const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("out of memory for a cipher context");
  // Padding must be off: when decrypting with it on, EVP holds back the last block, and the length
  // test in the loop would fail. It also means no final call is needed, as whole blocks come out
  // at once.
  if (EVP_CipherInit_ex(ctx.get(), mode, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    fatal("AES-128 is not available");
  }
  std::size_t done = 0;
  // The chunk limit, 2^30, is a multiple of 16, so no chunk splits a block. The context carries
  // the CBC chaining value from one chunk to the next.
  while (done < len) {
    // EVP lengths are int; go in chunks that fit.
    const std::size_t chunk = std::min<std::size_t>(len - done, 1u << 30);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(written) != chunk) {
      fatal("AES-128 operation failed");
    }
    done += chunk;
  }
}

template <class Out>
Out to_fixed_into(const BigUint& x, std::size_t width) {
  // `width` is a minimum, not a limit: a 3-byte number with width 8 gets five leading zero bytes,
  // while a 9-byte number with width 8 yields 9 bytes. The 1 makes zero with width 0 come out as a
  // single 00.
  const std::size_t len = std::max<std::size_t>({width, x.byte_length(), 1});
  Out out(len, 0);
  if (BN_bn2binpad(x.native(), out.data(), static_cast<int>(len)) < 0) {
    fatal("big integer does not fit its buffer");
  }
  return out;
}

int hex_digit(char c) noexcept { return ovek::hex::digit_value(c); }

}  // namespace

// ---- BigUint

BigUint::BigUint() : bn_(new_bn(false)) {}

BigUint BigUint::from_be(ByteView big_endian) {
  BigUint out(new_bn(false));
  if (BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), out.bn_) == nullptr) {
    fatal("out of memory for a big integer");
  }
  return out;
}

// The bytes are read straight into a number that is already secret, so the digits are never first
// placed in ordinary big-integer storage.
BigUint BigUint::secret_from_be(ByteView big_endian) {
  BigUint out(new_bn(true));
  if (BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), out.bn_) == nullptr) {
    fatal("out of memory for a big integer");
  }
  return out;
}

BigUint::BigUint(const BigUint& other) : bn_(new_bn(other.is_secret())) {
  if (BN_copy(bn_, other.bn_) == nullptr) fatal("out of memory for a big integer");
}

// Swapping with a fresh copy makes the target take over the storage class of `other`, which
// copying digits into the existing number would not do. The old value is cleared when `copy` is
// destroyed.
BigUint& BigUint::operator=(const BigUint& other) {
  if (this != &other) {
    BigUint copy(other);
    std::swap(bn_, copy.bn_);
  }
  return *this;
}

// The source is left with a null pointer, so it may only be destroyed or assigned to afterwards.
BigUint::BigUint(BigUint&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

// The old value moves into `other` and is cleared when that object goes, not at this point.
BigUint& BigUint::operator=(BigUint&& other) noexcept {
  std::swap(bn_, other.bn_);
  return *this;
}

// Zeroes the digits before freeing them, for public numbers too; a null pointer left by a move is
// accepted.
BigUint::~BigUint() { BN_clear_free(bn_); }

bool BigUint::is_zero() const noexcept { return BN_is_zero(bn_) == 1; }

bool BigUint::is_secret() const noexcept {
  return BN_get_flags(bn_, BN_FLG_SECURE) != 0;
}

std::size_t BigUint::byte_length() const noexcept {
  return static_cast<std::size_t>(BN_num_bytes(bn_));
}

// BN_usub requires a >= b, so the comparison comes first: 5 - 7 gives nothing, 7 - 7 gives zero.
// One secret operand is enough to make the difference secret.
std::optional<BigUint> BigUint::checked_sub(const BigUint& a, const BigUint& b) {
  if (BN_ucmp(a.bn_, b.bn_) < 0) return std::nullopt;
  BigUint out(new_bn(a.is_secret() || b.is_secret()));
  if (BN_usub(out.bn_, a.bn_, b.bn_) != 1) fatal("big-integer subtraction failed");
  return out;
}

// Compares magnitudes, which is a full ordering here because the numbers are unsigned.
std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) noexcept {
  const int c = BN_ucmp(a.bn_, b.bn_);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(const BigUint& a, const BigUint& b) noexcept { return BN_ucmp(a.bn_, b.bn_) == 0; }

Bytes to_fixed(const BigUint& x, std::size_t width) { return to_fixed_into<Bytes>(x, width); }

SecretBytes to_fixed_secret(const BigUint& x, std::size_t width) {
  return to_fixed_into<SecretBytes>(x, width);
}

// ---- RSA

RsaPublicKey RsaPublicKey::from_be(ByteView modulus, ByteView exponent) {
  return RsaPublicKey(BigUint::from_be(modulus), BigUint::from_be(exponent));
}

// Computes x^e mod n and left-pads it to the modulus size. With n = 33 and e = 3, x = 4 gives 64
// mod 33 = 31, while x = 33 is refused.
std::optional<Bytes> RsaPublicKey::raw(const BigUint& x) const {
  if (x >= modulus_) return std::nullopt;  // also covers a zero modulus
  BigUint r;
  BnCtx ctx = new_ctx(false);
  if (BN_mod_exp(r.bn_, x.bn_, exponent_.bn_, modulus_.bn_, ctx.get()) != 1) {
    fatal("RSA public operation failed");
  }
  return to_fixed(r, size());
}

RsaPrivateKey RsaPrivateKey::from_be(ByteView modulus, ByteView public_exponent,
                                     ByteView private_exponent) {
  return RsaPrivateKey(RsaPublicKey::from_be(modulus, public_exponent),
                       BigUint::secret_from_be(private_exponent));
}

std::optional<BigUint> RsaPrivateKey::decrypt(ByteView input) const {
  const BigUint c = BigUint::from_be(input);
  const BigUint& n = public_.modulus();
  if (c >= n) return std::nullopt;
  // Montgomery arithmetic needs an odd modulus, which every RSA modulus is; a key
  // that is not one cannot be used at all.
  if (BN_is_odd(n.bn_) != 1) return std::nullopt;
  BigUint r(new_bn(true));
  BnCtx ctx = new_ctx(true);
  // The private exponent calls for the constant-time routine. The null argument makes OpenSSL
  // build the Montgomery data for n on this call.
  if (BN_mod_exp_mont_consttime(r.bn_, c.bn_, private_exponent_.bn_, n.bn_, ctx.get(),
                                nullptr) != 1) {
    fatal("RSA private operation failed");
  }
  return r;
}

// Applies the private exponent, then raises the result to the public one and hands it out only if
// that restores the input. A miscalculated signature is thus withheld.
std::optional<BigUint> RsaPrivateKey::sign_checked(ByteView input) const {
  std::optional<BigUint> s = decrypt(input);
  if (!s) return std::nullopt;
  // s^e is the input again, which may be key material (EXTERNAL AUTHENTICATE carries Kifd):
  // every copy of it lives in secret storage.
  const BigUint& n = public_.modulus();
  BigUint v(new_bn(true));
  BnCtx ctx = new_ctx(true);
  if (BN_mod_exp(v.bn_, s->bn_, public_.exponent().bn_, n.bn_, ctx.get()) != 1) {
    fatal("RSA public operation failed");
  }
  const BigUint m = BigUint::secret_from_be(input);
  // Both sides are padded to the modulus size, so leading zeros dropped by the number form don't
  // cause a mismatch.
  const SecretBytes got = to_fixed_secret(v, size());
  const SecretBytes expected = to_fixed_secret(m, size());
  if (!ct_eq(got, expected)) return std::nullopt;
  return s;
}

// ---- AES

Block aes_encrypt_block(AesKey key, BlockView block) {
  Block out{};
  aes_run(EVP_aes_128_ecb(), true, key, nullptr, block.data(), kAesBlock, out.data());
  return out;
}

Bytes cbc_encrypt(AesKey key, BlockView iv, ByteView data) {
  // Rounds down to whole blocks: 37 bytes give 32, and the last 5 are not processed. Callers pad
  // first if the tail matters.
  const std::size_t len = data.size() / kAesBlock * kAesBlock;
  Bytes out(len);
  if (len != 0) aes_run(EVP_aes_128_cbc(), true, key, iv.data(), data.data(), len, out.data());
  return out;
}

// The plaintext still carries its padding; unpad removes it.
SecretBytes cbc_decrypt(AesKey key, BlockView iv, ByteView data) {
  const std::size_t len = data.size() / kAesBlock * kAesBlock;
  SecretBytes out(len);
  if (len != 0) aes_run(EVP_aes_128_cbc(), false, key, iv.data(), data.data(), len, out.data());
  return out;
}

Block cmac_full_blocks(AesKey key, ByteView data) {
  // Empty input needs its own test, since 0 % 16 is 0 but CMAC treats an empty message as an
  // incomplete block.
  if (data.empty() || data.size() % kAesBlock != 0) fatal("CMAC input must be whole blocks");
  // Over whole blocks CMAC always takes the K1 path, so OpenSSL's CMAC is exactly it.
  struct MacFree {
    void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
  };
  struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
  };
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) fatal("CMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) fatal("out of memory for a MAC context");
  // A mutable array because the OSSL_PARAM constructor takes a non-const pointer; the parameter
  // refers to it, so it has to outlive EVP_MAC_init. Length 0 there means the string is
  // null-terminated.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  Block tag{};
  std::size_t tag_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &tag_len, tag.size()) != 1 || tag_len != tag.size()) {
    fatal("AES-CMAC operation failed");
  }
  return tag;
}

// ---- padding

SecretBytes pad(ByteView data) {
  // Padding is added even to whole blocks, so that unpad is unambiguous: 5 bytes become 16, and 16
  // become 32.
  const std::size_t len = (data.size() / kAesBlock + 1) * kAesBlock;
  SecretBytes out(len, 0);
  std::copy(data.begin(), data.end(), out.begin());
  out[data.size()] = 0x80;
  return out;
}

// Drops trailing zeros and then requires the 80 marker, so 41 00 80 00 yields 41 00. Empty or
// all-zero input yields nothing. The result is a view into `data` and must not outlive it.
std::optional<ByteView> unpad(ByteView data) noexcept {
  std::size_t i = data.size();
  while (i > 0 && data[i - 1] == 0x00) --i;
  if (i == 0 || data[i - 1] != 0x80) return std::nullopt;
  return data.first(i - 1);
}

// ---- hashes

std::array<std::uint8_t, 20> sha1(ByteView data) {
  return ovek::digest<20>(EVP_sha1(), std::span<const ByteView>(&data, 1));
}

std::array<std::uint8_t, 32> sha256(std::span<const ByteView> parts) { return ovek::sha256(parts); }

std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts) {
  return sha256(std::span<const ByteView>(parts.begin(), parts.size()));
}

// ---- helpers

bool ct_eq(ByteView a, ByteView b) noexcept {
  // Lengths are compared openly; the contents then take the same time wherever they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes unhex(std::string_view text) {
  // Malformed text is fatal rather than an error result because the input is expected to be a
  // constant. "A7" becomes 10 << 4 | 7 = 0xA7.
  if (text.size() % 2 != 0) fatal("hex constant with odd length");
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) fatal("valid hex constant");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace dnie_core::crypto
