#pragma once
// Cryptographic primitives of the card protocol, on OpenSSL 3: raw RSA, AES-128
// (block, CBC, CMAC), ISO/IEC 7816-4 padding, SHA-1/SHA-256 and a few byte helpers.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "dnie_core/secret.hpp"
#include "dnie_core/terminal_key.hpp"
#include "dnie_core/types.hpp"

struct bignum_st;

namespace dnie_core::crypto {

// An unsigned big integer owning an OpenSSL BIGNUM. Secret values live in OpenSSL's
// secure heap, are flagged for constant-time use, and every value is cleared before
// its memory is freed. A moved-from value may only be assigned to or destroyed.
class BigUint {
 public:
  BigUint();  // zero
  static BigUint from_be(ByteView big_endian);
  static BigUint secret_from_be(ByteView big_endian);

  BigUint(const BigUint& other);
  BigUint& operator=(const BigUint& other);
  BigUint(BigUint&& other) noexcept;
  BigUint& operator=(BigUint&& other) noexcept;
  ~BigUint();

  bool is_zero() const noexcept;
  bool is_secret() const noexcept;
  // Bytes of the value without leading zeros; 0 for zero.
  std::size_t byte_length() const noexcept;

  // a - b; none when b > a.
  static std::optional<BigUint> checked_sub(const BigUint& a, const BigUint& b);

  friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) noexcept;
  friend bool operator==(const BigUint& a, const BigUint& b) noexcept;

  const bignum_st* native() const noexcept { return bn_; }

 private:
  explicit BigUint(bignum_st* bn) noexcept : bn_(bn) {}
  friend class RsaPublicKey;
  friend class RsaPrivateKey;
  bignum_st* bn_;
};

// Big-endian bytes of x without leading zeros (zero is the single byte 00), left-padded
// with 00 to `width`; a longer value is returned whole.
Bytes to_fixed(const BigUint& x, std::size_t width);
// The same, into storage that is wiped on release (for decrypted values).
SecretBytes to_fixed_secret(const BigUint& x, std::size_t width);

class RsaPublicKey {
 public:
  static RsaPublicKey from_be(ByteView modulus, ByteView exponent);

  const BigUint& modulus() const noexcept { return modulus_; }
  const BigUint& exponent() const noexcept { return exponent_; }
  // Bytes of the modulus: ceil(bits / 8), 0 for a zero modulus.
  std::size_t size() const noexcept { return modulus_.byte_length(); }
  // x^e mod n as exactly size() bytes; none when x >= n.
  std::optional<Bytes> raw(const BigUint& x) const;

 private:
  RsaPublicKey(BigUint n, BigUint e) : modulus_(std::move(n)), exponent_(std::move(e)) {}
  BigUint modulus_;
  BigUint exponent_;
};

// An RSA key pair without CRT components; the private exponent is kept secret.
class RsaPrivateKey final : public terminal::TerminalKey {
 public:
  static RsaPrivateKey from_be(ByteView modulus, ByteView public_exponent,
                               ByteView private_exponent);

  const RsaPublicKey& public_key() const noexcept { return public_; }
  std::size_t size() const noexcept { return public_.size(); }

  // c^d mod n in constant time for c = input read big-endian (empty is 0); none when
  // c >= n. The result is a secret value.
  std::optional<BigUint> decrypt(ByteView input) const override;
  std::optional<BigUint> sign_checked(ByteView input) const override;

 private:
  RsaPrivateKey(RsaPublicKey pub, BigUint d) : public_(std::move(pub)), private_exponent_(std::move(d)) {}
  RsaPublicKey public_;
  BigUint private_exponent_;
};

inline constexpr std::size_t kAesBlock = 16;
using AesKey = std::span<const std::uint8_t, kAesBlock>;
using BlockView = std::span<const std::uint8_t, kAesBlock>;
using Block = std::array<std::uint8_t, kAesBlock>;

// One AES-128 encryption.
Block aes_encrypt_block(AesKey key, BlockView block);
// AES-128-CBC over the whole 16-byte blocks of `data`; a trailing partial block is
// ignored. No padding is added or removed.
Bytes cbc_encrypt(AesKey key, BlockView iv, ByteView data);
SecretBytes cbc_decrypt(AesKey key, BlockView iv, ByteView data);
// AES-CMAC of a message of one or more whole blocks; the full 16-byte tag. Any other
// length is a programming error and stops the program.
Block cmac_full_blocks(AesKey key, ByteView data);

// ISO/IEC 7816-4 padding to 16 bytes: 80 then 00s; always 1 to 16 bytes are added.
SecretBytes pad(ByteView data);
// The data before the trailing 80 00...00; none when there is no such marker. The
// result points into `data`.
std::optional<ByteView> unpad(ByteView data) noexcept;

std::array<std::uint8_t, 20> sha1(ByteView data);
// SHA-256 of the concatenation of the parts, without building it.
std::array<std::uint8_t, 32> sha256(std::span<const ByteView> parts);
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);

// Equality without an early exit when the lengths are equal (lengths are not secret).
bool ct_eq(ByteView a, ByteView b) noexcept;

// Bytes of a built-in hexadecimal constant; a malformed constant stops the program.
SecretBytes unhex(std::string_view text);

}  // namespace dnie_core::crypto
