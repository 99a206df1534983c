/*
 * Checks SHA-256 through a one-shot call, a list of pieces and a stream, which must agree on the
 * same message. Digests are compared as upper-case hexadecimal text. A stream takes updates until
 * finish, and using it after that ends the process.
 */
#include "ovek/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovek/hex.hpp"

namespace {

// The result borrows the characters, so they must outlive it; a literal's terminating NUL is not
// included.
ovek::ByteView bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(const ovek::Sha256Digest& d) { return ovek::hex::upper(d); }

// FIPS 180-4 examples.
constexpr std::string_view kEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
constexpr std::string_view kAbc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr std::string_view kTwoBlocks =
    "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1";
// These 56 bytes plus the padding byte and the 8-byte length make 65, one more than a 64-byte
// block holds, so a second block is needed.
constexpr std::string_view kTwoBlocksText =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha256, OneShotMatchesTheStandardsExamples) {
  EXPECT_EQ(hex(ovek::sha256(bytes(""))), kEmpty);
  EXPECT_EQ(hex(ovek::sha256(bytes("abc"))), kAbc);
  EXPECT_EQ(hex(ovek::sha256(bytes(kTwoBlocksText))), kTwoBlocks);
}

TEST(Sha256, PiecesGiveTheDigestOfTheirConcatenation) {
  // Split inside the first block, at the block edge and with empty pieces on the way.
  const std::string_view t = kTwoBlocksText;
  const std::vector<ovek::ByteView> parts = {bytes(t.substr(0, 3)), bytes(""),
                                             bytes(t.substr(3, 50)), bytes(t.substr(53))};
  EXPECT_EQ(hex(ovek::sha256(parts)), kTwoBlocks);
  // No pieces at all hashes like the empty message.
  EXPECT_EQ(hex(ovek::sha256(std::span<const ovek::ByteView>{})), kEmpty);

  ovek::Sha256 streamed;
  for (ovek::ByteView p : parts) streamed.update(p);
  EXPECT_EQ(hex(streamed.finish()), kTwoBlocks);
  EXPECT_EQ(hex(ovek::Sha256().update(bytes("ab")).update(bytes("c")).finish()), kAbc);
}

TEST(Sha256Death, AStreamIsFinishedOnce) {
  // The statement runs in a child process, so its death does not stop the test run; the text is
  // matched against the child's error output.
  EXPECT_DEATH(
      {
        ovek::Sha256 s;
        s.finish();
        s.finish();
      },
      "finish called twice");
  EXPECT_DEATH(
      {
        ovek::Sha256 s;
        s.finish();
        s.update(bytes("x"));
      },
      "update after finish");
}

}  // namespace
