/*
 * Checks the crypto primitives in three ways: against published vectors for AES, CBC, CMAC and
 * SHA, against hand-made edge cases for padding, hex and big-integer helpers, and against
 * OpenSSL's raw RSA with freshly generated keys. Byte results are mostly compared as hex text, so
 * that a failure prints readable values. The last tests expect the process to die, because a
 * broken precondition there ends the program instead of returning an error.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "dnie_core/crypto.hpp"
#include "ovek/openssl.hpp"
#include "test_bytes.hpp"
#include "testkit/pki.hpp"

using namespace dnie_core;
using namespace dnie_core::crypto;
using dnie_core::test::h;
using dnie_core::test::hex;

namespace {

template <class C>
Bytes bytes_of(const C& c) {
  return Bytes(c.begin(), c.end());
}

// Turns hex into a fixed-size block. A wrong length is reported as a failure, and the copy takes
// the smaller size so that it never runs past either end; what is left stays zero.
Block block(std::string_view text) {
  const Bytes b = h(text);
  Block out{};
  EXPECT_EQ(b.size(), out.size());
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

// ---- published vectors

TEST(Aes, Fips197) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      // FIPS 197 appendix B and appendix C.1
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const auto& c : cases) {
    // The expected value goes through h and hex as well, because hex writes capitals and the
    // vectors are in small letters.
    EXPECT_EQ(hex(aes_encrypt_block(block(c.key), block(c.plain))), hex(h(c.cipher)));
  }
}

// SP 800-38A F.2.1 / F.2.2 (CBC-AES128)
constexpr const char* kSpKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kSpIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kSpPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kSpCipher =
    "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7";

// No padding is added, so n blocks in give n blocks out. In CBC a block depends on itself and the
// ones before it, which lets prefixes of one vector serve for lengths of 0 to 4 blocks.
TEST(Cbc, Sp80038a) {
  const Block key = block(kSpKey), iv = block(kSpIv);
  const Bytes plain = h(kSpPlain), cipher = h(kSpCipher);
  for (std::size_t blocks = 0; blocks <= 4; ++blocks) {
    SCOPED_TRACE(blocks);
    const Bytes p(plain.begin(), plain.begin() + 16 * blocks);
    const Bytes c(cipher.begin(), cipher.begin() + 16 * blocks);
    EXPECT_EQ(hex(cbc_encrypt(key, iv, p)), hex(c));
    EXPECT_EQ(hex(cbc_decrypt(key, iv, c)), hex(p));
  }
}

TEST(Cbc, TrailingPartialBlockIsIgnored) {
  const Block key = block(kSpKey), iv = block(kSpIv);
  const Bytes plain = h(kSpPlain), cipher = h(kSpCipher);
  for (std::size_t len : {1u, 15u, 17u, 20u, 31u, 63u}) {
    SCOPED_TRACE(len);
    // Rounds down to whole blocks: 15 gives 0, 20 gives 16 and 63 gives 48.
    const std::size_t whole = len / 16 * 16;
    const Bytes enc = cbc_encrypt(key, iv, ByteView(plain).first(len));
    EXPECT_EQ(enc.size(), whole);
    EXPECT_EQ(hex(enc), hex(ByteView(cipher).first(whole)));
    EXPECT_EQ(cbc_decrypt(key, iv, ByteView(cipher).first(len)).size(), whole);
  }
  EXPECT_TRUE(cbc_encrypt(key, iv, {}).empty());
  EXPECT_TRUE(cbc_decrypt(key, iv, {}).empty());
}

TEST(Cmac, Rfc4493) {
  const Block key = block(kSpKey);
  const Bytes msg = h(kSpPlain);
  // Examples 2 (one block) and 4 (four blocks); 1 and 3 need the K2 path.
  EXPECT_EQ(hex(cmac_full_blocks(key, ByteView(msg).first(16))),
            hex(h("070a16b46b4d4144f79bdd9dd04a287c")));
  EXPECT_EQ(hex(cmac_full_blocks(key, msg)), hex(h("51f0bebf7e3b9d92fc49741779363cfe")));
}

TEST(Sha, Fips180) {
  const std::string abc = "abc";
  const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  struct Case {
    const std::string* msg;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {&abc, "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&two_block, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // A view into the string without a copy; the strings are locals of the test and outlive it.
    const ByteView m(reinterpret_cast<const std::uint8_t*>(c.msg->data()), c.msg->size());
    EXPECT_EQ(hex(sha1(m)), hex(h(c.sha1)));
    EXPECT_EQ(hex(sha256({m})), hex(h(c.sha256)));
    // Any split into parts, empty ones included, hashes the concatenation.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, m.size() / 2, m.size()}) {
      // Covers the overload that takes a braced list, with an empty part in the middle; the lines
      // below cover the one that takes a span. A cut at 0 or at the full size makes an outer part
      // empty too.
      EXPECT_EQ(hex(sha256({m.first(cut), ByteView{}, m.subspan(cut)})), hex(h(c.sha256)));
      const std::vector<ByteView> parts{m.first(cut), m.subspan(cut)};
      EXPECT_EQ(hex(sha256(std::span<const ByteView>(parts))), hex(h(c.sha256)));
    }
  }
  EXPECT_EQ(hex(sha1({})), hex(h("da39a3ee5e6b4b0d3255bfef95601890afd80709")));
  EXPECT_EQ(hex(sha256({})),
            hex(h("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")));
}

// ---- padding and byte helpers

TEST(Pad, AddsOneToSixteenBytes) {
  EXPECT_EQ(hex(pad({})), hex(h("80000000000000000000000000000000")));
  // Padding is 80 followed by zeros up to the next multiple of 16, and it is added even to whole
  // blocks: 15 bytes become 16, but 16 become 32. The lengths up to 33 cross two block borders.
  for (std::size_t len = 0; len <= 33; ++len) {
    SCOPED_TRACE(len);
    const Bytes data(len, 0xAB);
    const SecretBytes padded = pad(data);
    EXPECT_EQ(padded.size(), (len / 16 + 1) * 16);
    EXPECT_EQ(padded[len], 0x80);
    for (std::size_t i = len + 1; i < padded.size(); ++i) EXPECT_EQ(padded[i], 0);
    const auto back = unpad(padded);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(*back), hex(data));
  }
}

// unpad drops trailing zeros and then needs an 80, of which it removes one, so 8080 gives 80. It
// does not limit the zeros to one block: the long row has 20 zero bytes.
TEST(Unpad, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"AB800000", "AB"},
      {"80", ""},
      {"AB00", std::nullopt},
      {"0000", std::nullopt},
      {"", std::nullopt},
      {"AB80" + std::string(40, '0'), "AB"},
      {"8080", "80"},
      {"AB8001", std::nullopt},
      {"0080", "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = h(c.in);
    const auto got = unpad(in);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(hex(*got), hex(h(*c.out)));
      // The result is a view into the input and not a copy, so the input has to outlive it.
      EXPECT_EQ(got->data(), in.data());
    }
  }
}

TEST(CtEq, Cases) {
  EXPECT_TRUE(ct_eq({}, {}));
  EXPECT_TRUE(ct_eq(h("0102"), h("0102")));
  EXPECT_FALSE(ct_eq(h("0102"), h("0103")));
  EXPECT_FALSE(ct_eq(h("0102"), h("8102")));
  EXPECT_FALSE(ct_eq(h("0102"), h("010200")));
  EXPECT_FALSE(ct_eq({}, h("00")));
}

TEST(Unhex, Digits) {
  EXPECT_EQ(hex(unhex("0a0B")), "0A0B");
  EXPECT_EQ(hex(unhex("0123456789abcdefABCDEF")), "0123456789ABCDEFABCDEF");
  EXPECT_TRUE(unhex("").empty());
}

// The width is a minimum, not a limit: 0102 at width 1 still gives two bytes, and zero at width 0
// gives one. Leading zeros of the input are not kept.
TEST(ToFixed, Widths) {
  EXPECT_EQ(hex(to_fixed(BigUint{}, 4)), "00000000");
  EXPECT_EQ(hex(to_fixed(BigUint{}, 0)), "00");
  EXPECT_EQ(hex(to_fixed(BigUint::from_be(h("0102")), 1)), "0102");
  EXPECT_EQ(hex(to_fixed(BigUint::from_be(h("000102")), 2)), "0102");
  EXPECT_EQ(hex(to_fixed(BigUint::from_be(h("0102")), 5)), "0000000102");
  EXPECT_EQ(hex(to_fixed_secret(BigUint::secret_from_be(h("0102")), 3)), "000102");
}

TEST(BigUint, CompareAndSubtract) {
  const BigUint a = BigUint::from_be(h("0100")), b = BigUint::from_be(h("00FF"));
  EXPECT_GT(a, b);
  EXPECT_EQ(BigUint::from_be(h("000001")), BigUint::from_be(h("01")));
  EXPECT_TRUE(BigUint::from_be({}).is_zero());
  // 256 - 255 = 1. A difference below zero gives no value instead of wrapping around.
  const auto d = BigUint::checked_sub(a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(to_fixed(*d, 0)), "01");
  EXPECT_FALSE(BigUint::checked_sub(b, a));
  EXPECT_TRUE(BigUint::checked_sub(a, a)->is_zero());
  // Copies of a secret stay secret.
  const BigUint s = BigUint::secret_from_be(h("05"));
  const BigUint copy = s;
  EXPECT_TRUE(copy.is_secret());
  EXPECT_FALSE(a.is_secret());
}

// ---- RSA against OpenSSL's own raw RSA

using Pkey = ovek::openssl::Pkey;

using testkit::pki::bn_param;

// OpenSSL's raw RSA (no padding); the private side uses CRT and blinding.
Bytes openssl_raw(EVP_PKEY* pkey, ByteView in, bool priv) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                 EVP_PKEY_CTX_free);
  EXPECT_EQ(priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  Bytes out(len);
  // len goes in as the room in the buffer and comes back as the number of bytes written. Without
  // padding, OpenSSL wants the input of the public operation to be as long as the modulus.
  const int rc = priv ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  EXPECT_EQ(rc, 1);
  out.resize(len);
  return out;
}

struct TestKey {
  Pkey pkey;
  Bytes n, e, d;
};

TestKey generate(unsigned bits) {
  TestKey k{Pkey(EVP_RSA_gen(bits)), {}, {}, {}};
  EXPECT_TRUE(k.pkey);
  k.n = bn_param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  k.e = bn_param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  k.d = bn_param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  return k;
}

// A random value below n, as `size` bytes.
Bytes random_below(const Bytes& n) {
  Bytes x(n.size());
  EXPECT_EQ(RAND_bytes(x.data(), static_cast<int>(x.size())), 1);
  // A first byte below that of n makes the whole number smaller than n, whatever follows. n must
  // start with a nonzero byte; for a 1025-bit modulus that byte is 01, so x starts with 00.
  x[0] = static_cast<std::uint8_t>(x[0] % n[0]);
  return x;
}

class Rsa : public ::testing::TestWithParam<unsigned> {};

TEST_P(Rsa, AgreesWithOpenSsl) {
  const TestKey k = generate(GetParam());
  const auto pub = RsaPublicKey::from_be(k.n, k.e);
  const auto priv = RsaPrivateKey::from_be(k.n, k.e, k.d);
  // Rounds up to whole bytes: 1025 bits need 129 bytes and 2048 bits need 256.
  const std::size_t size = (GetParam() + 7) / 8;
  ASSERT_EQ(pub.size(), size);
  ASSERT_EQ(priv.size(), size);
  ASSERT_EQ(static_cast<std::size_t>(EVP_PKEY_get_size(k.pkey.get())), size);

  // The edges of the allowed range, 0, 1 and n - 1, come before the random values. They have the
  // full width, as openssl_raw needs.
  std::vector<Bytes> inputs{Bytes(size, 0), to_fixed(BigUint::from_be(h("01")), size),
                            to_fixed(*BigUint::checked_sub(pub.modulus(), BigUint::from_be(h("01"))), size)};
  for (int i = 0; i < 8; ++i) inputs.push_back(random_below(k.n));
  for (const Bytes& x : inputs) {
    SCOPED_TRACE(hex(x));
    const auto enc = pub.raw(BigUint::from_be(x));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), size);
    EXPECT_EQ(hex(*enc), hex(openssl_raw(k.pkey.get(), x, false)));

    const auto dec = priv.decrypt(x);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(dec->is_secret());
    EXPECT_EQ(hex(to_fixed(*dec, size)), hex(openssl_raw(k.pkey.get(), x, true)));

    const auto sig = priv.sign_checked(x);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, *dec);
    // Verifying the signature gives the input back.
    EXPECT_EQ(hex(*pub.raw(*sig)), hex(x));
  }
  // Leading zero bytes of the input do not matter.
  Bytes one = h("0000000001");
  EXPECT_EQ(hex(to_fixed(*priv.decrypt(one), size)), hex(to_fixed(BigUint::from_be(h("01")), size)));
}

// 1025 is not a multiple of 8, so its modulus has a top byte with a single bit in it.
INSTANTIATE_TEST_SUITE_P(Sizes, Rsa, ::testing::Values(1025u, 2048u));

TEST(RsaRange, InputsAtOrAboveModulus) {
  const TestKey k = generate(1024);
  const auto pub = RsaPublicKey::from_be(k.n, k.e);
  const auto priv = RsaPrivateKey::from_be(k.n, k.e, k.d);
  const BigUint n = pub.modulus();
  Bytes above = k.n;  // n + 1, carried (a last byte of 0xFF is as likely as any other)
  // The work is done in the loop condition: a byte that wraps to 0 passes the carry to the one
  // before it, so 12 FF becomes 13 00.
  for (auto b = above.rbegin(); b != above.rend() && ++*b == 0; ++b) {
  }
  EXPECT_FALSE(pub.raw(n));
  EXPECT_FALSE(pub.raw(BigUint::from_be(above)));
  EXPECT_FALSE(pub.raw(BigUint::from_be(Bytes(200, 0xFF))));
  EXPECT_FALSE(priv.decrypt(k.n));
  EXPECT_FALSE(priv.decrypt(above));
  EXPECT_FALSE(priv.sign_checked(k.n));
  // The result keeps the width of the modulus, so zero comes out as 128 zero bytes.
  EXPECT_EQ(hex(*pub.raw(BigUint{})), std::string(2 * 128, '0'));
  // Empty input is the integer 0.
  const auto zero = priv.decrypt({});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->is_zero());
}

// sign_checked undoes its result with the public exponent and returns it only if that gives the
// input back. A key whose parts do not belong together therefore yields no signature, even in the
// last case, where n and d do match and e alone is wrong.
TEST(RsaSignChecked, RefusesAPrivateExponentOfAnotherKey) {
  const TestKey a = generate(1024), b = generate(1024);
  const auto mismatched = RsaPrivateKey::from_be(a.n, a.e, b.d);
  // Random on purpose: 0 and 1 stay the same under any exponent and would pass the check even with
  // a wrong key.
  const Bytes x = random_below(a.n);
  // The private operation alone still yields a number ...
  EXPECT_TRUE(mismatched.decrypt(x));
  // ... but it is not handed out as a signature.
  EXPECT_FALSE(mismatched.sign_checked(x));
  // The same with a public exponent that does not belong to the modulus.
  const auto wrong_e = RsaPrivateKey::from_be(a.n, h("03"), a.d);
  EXPECT_FALSE(wrong_e.sign_checked(x));
}

TEST(RsaKey, Size) {
  struct Case {
    const char* modulus;
    std::size_t size;
  } cases[] = {{"", 0}, {"00", 0}, {"000001", 1}, {"FF", 1}, {"0100", 2}, {"00000100", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(RsaPublicKey::from_be(h(c.modulus), h("03")).size(), c.size) << c.modulus;
  }
  // A zero modulus has no value below it.
  EXPECT_FALSE(RsaPublicKey::from_be({}, h("03")).raw(BigUint{}));
  EXPECT_FALSE(RsaPrivateKey::from_be({}, h("03"), h("01")).decrypt({}));
}

// ---- fatal paths

TEST(CryptoDeathTest, CmacNeedsWholeBlocks) {
  // In this style gtest runs the test program anew for the statement that dies instead of only
  // forking, which works better when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Block key = block(kSpKey);
  const Bytes msg = h(kSpPlain);
  for (std::size_t len : {0u, 1u, 15u, 17u, 40u}) {
    SCOPED_TRACE(len);
    EXPECT_DEATH(cmac_full_blocks(key, ByteView(msg).first(len)), "CMAC input must be whole blocks");
  }
}

// The odd length is reported before any digit matters. Unlike h, unhex takes no blanks, so "0 " is
// refused as a bad digit.
TEST(CryptoDeathTest, MalformedHexConstant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unhex("abc"), "hex constant with odd length");
  EXPECT_DEATH(unhex("0g"), "valid hex constant");
  EXPECT_DEATH(unhex("0 "), "valid hex constant");
  EXPECT_DEATH(unhex("x0"), "valid hex constant");
}

}  // namespace
