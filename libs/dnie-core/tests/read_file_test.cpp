#include <gtest/gtest.h>

#include <numeric>

#include "card_file_fakes.hpp"
#include "dnie_core/secure_channel.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using dnie_core::test::FakeCardFiles;
using dnie_core::test::h;
using dnie_core::test::hex;
using dnie_core::test::ScriptedTransport;
using secure_channel::file_size;
using secure_channel::read_file;

namespace {

// The i / 256 term shifts the pattern by one in each 256-byte stretch. With i * 7 alone, byte 256
// would equal byte 0 (1792 mod 256 = 0), and a chunk read 256 bytes off would go unnoticed; with
// it, byte 256 is 1.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return b;
}

// SELECT answer announcing a file of `size` bytes.
Bytes fci_reply(std::size_t size) {
  // The size goes into the last two of the five content bytes, high byte first: 500 becomes 01 F4
  // and 8193 becomes 20 01. Sizes above 65535 would lose their upper bits.
  return {0x6F, 0x07, 0x85, 0x05, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size), 0x90, 0x00};
}

// `data` is taken by value, so the status word is appended to a copy and the caller's bytes stay
// as they were.
Bytes with_sw(Bytes data, const char* sw) {
  const Bytes s = h(sw);
  data.insert(data.end(), s.begin(), s.end());
  return data;
}

// The accepted range is 1 to 8192: 20 00 passes, while 20 01 and 00 00 give no size. Lengths are
// checked at both levels, so 6F must fit the reply and 85 must fit inside 6F, but surplus bytes
// after either element do no harm.
TEST(FileSize, Table) {
  struct Case {
    const char* fci;
    std::optional<std::size_t> size;
  } cases[] = {
      {"6F07 8505 0100000100", 256},
      {"6F07 8505 01000020 00", 8192},
      {"6F07 8505 0100000001", 1},
      {"6F07 8505 0100000000", std::nullopt},   // empty file
      {"6F07 8505 0100002001", std::nullopt},   // 8193
      {"6F06 8504 01000001", std::nullopt},     // 85 content of 4 bytes
      {"6F0A 8505 0100000100 AABBCC", 256},      // bytes after the 85 element ignored
      {"6F07 8505 0100000100 EE", 256},          // and after the 6F element
      {"6F8107 8505 0100000100", 256},           // long length form
      {"6F09 8402 AABB 8503 000001", std::nullopt},  // 85 must come first
      {"6207 8505 0100000100", std::nullopt},    // not an FCI template
      {"6F01 85", std::nullopt},
      {"6F09 8505 0100000100", std::nullopt},    // 6F does not fit the reply
      {"6F05 8505 010000", std::nullopt},        // 85 does not fit inside 6F
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_size(h(c.fci)), c.size) << c.fci;
}

// Three outcomes: 90 00 is cut off and the data before it returned, another status word gives the
// error the caller passed in, and a reply too short for a status word is ChannelLost whatever the
// caller passed.
TEST(ExpectOk, Table) {
  struct Case {
    const char* reply;
    Result<Bytes> result;
  } cases[] = {
      {"9000", Bytes{}},
      {"AABB9000", h("AABB")},
      {"6A82", std::unexpected(Error::NoCard)},
      {"AA6282", std::unexpected(Error::NoCard)},
      {"90", std::unexpected(Error::ChannelLost)},
      {"", std::unexpected(Error::ChannelLost)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secure_channel::expect_ok(h(c.reply), Error::NoCard), c.result) << c.reply;
  }
}

// 61 02 is followed up with GET RESPONSE for 2 bytes before the final status is judged. A refusal
// by the card becomes ChannelLost, but an error of the transport itself, here NoReader, comes
// through unchanged.
TEST(SendOk, ChainsAndMapsEveryRefusalToChannelLost) {
  ScriptedTransport chained({h("6102"), h("AABB9000")});
  EXPECT_TRUE(secure_channel::send_ok(chained, h("00220000")));
  EXPECT_EQ(chained.sent_hex(), (std::vector<std::string>{"00220000", "00C0000002"}));

  ScriptedTransport refused({h("6982")});
  EXPECT_EQ(secure_channel::send_ok(refused, h("00220000")),
            std::unexpected(Error::ChannelLost));
  ScriptedTransport broken({std::unexpected(Error::NoReader)});
  EXPECT_EQ(secure_channel::send_ok(broken, h("00220000")), std::unexpected(Error::NoReader));
}

TEST(ReadFile, LargestFileInFullChunks) {
  FakeCardFiles card;
  const Bytes content = counting(8192);
  card.add_file("3F00/6020", content);
  auto got = read_file(card, {0x60, 0x20}, 255, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, content);
  // 8192 = 32 * 255 + 32, so one SELECT is followed by 32 full reads and a last one of 32 bytes
  // (Le 20).
  ASSERT_EQ(card.sent.size(), 1u + 33u);
  EXPECT_EQ(hex(card.sent[0]), "00A40000026020");
  EXPECT_EQ(hex(card.sent[1]), "00B00000FF");
  EXPECT_EQ(hex(card.sent[32]), "00B01EE1FF");  // 31 * 255 = 0x1EE1
  EXPECT_EQ(hex(card.sent[33]), "00B01FE020");  // the last 32 bytes from 8160
}

TEST(ReadFile, CapAndChunkSize) {
  FakeCardFiles card;
  const Bytes content = counting(1000);
  card.add_file("3F00/6004", content);

  // The cap of 300 splits into 223 (DF) and 77 (4D) bytes; the second read starts at offset 00DF
  // and asks for no more than the cap leaves.
  auto got = read_file(card, {0x60, 0x04}, 223, 300);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(content.begin(), content.begin() + 300));
  EXPECT_EQ(card.sent_hex(),
            (std::vector<std::string>{"00A40000026004", "00B00000DF", "00B000DF4D"}));

  card.sent.clear();
  // A cap of 0 is a success with no content and sends no READ BINARY, unlike a file that announces
  // size 0, which is refused.
  auto none = read_file(card, {0x60, 0x04}, 223, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(card.count_sent(0xB0), 0u);

  card.sent.clear();
  // A cap above the announced size has no effect: the 1000 bytes of the file come back, not an
  // error.
  auto more_than_file = read_file(card, {0x60, 0x04}, 223, 5000);
  ASSERT_TRUE(more_than_file);
  EXPECT_EQ(*more_than_file, content);
}

TEST(ReadFile, ChainedAnswers) {
  FakeCardFiles card;
  card.chain_replies = true;
  const Bytes content = counting(300);
  card.add_file("3F00/6004", content);
  // Each answer is held back behind a 61 xx, so a GET RESPONSE follows each command. The first
  // asks for 9 bytes, the length of the FCI without its status word.
  auto got = read_file(card, {0x60, 0x04}, 223, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, content);
  EXPECT_EQ(card.sent_hex(), (std::vector<std::string>{"00A40000026004", "00C0000009",
                                                       "00B00000DF", "00C00000DF", "00B000DF4D",
                                                       "00C000004D"}));
}

TEST(ReadFile, EndOfFileBeforeTheAnnouncedSize) {
  FakeCardFiles card;
  // The third argument is the size the FCI announces, 600, twice what the file holds. The 62 82 on
  // the second read has to end the loop with the data so far kept.
  card.add_file("3F00/6004", counting(300), 600);
  auto got = read_file(card, {0x60, 0x04}, 255, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, counting(300));
  EXPECT_EQ(card.count_sent(0xB0), 2u);  // 255, then 45 of 255 with 62 82
}

TEST(ReadFile, ShortChunkEndsReading) {
  // 90 00 with fewer bytes than asked: no further READ BINARY.
  ScriptedTransport card({fci_reply(500), with_sw(counting(10), "9000")});
  auto got = read_file(card, {0x60, 0x04}, 255, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(card.sent.size(), 2u);
}

TEST(ReadFile, WrongLengthIsRepeatedOnce) {
  // 6C 20 names the length the card wants, so the same offset is asked again with Le 20. The 32
  // bytes that follow fill the repeat but fall short of the 255 first asked for, and no further
  // READ BINARY is sent although 256 were announced.
  ScriptedTransport card({fci_reply(256), h("6C20"), with_sw(counting(32), "9000")});
  auto got = read_file(card, {0x60, 0x04}, 255, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, counting(32));
  EXPECT_EQ(card.sent_hex(),
            (std::vector<std::string>{"00A40000026004", "00B00000FF", "00B0000020"}));

  // The repeat may end the file with 62 82 too.
  ScriptedTransport eof({fci_reply(256), h("6C20"), with_sw(counting(32), "6282")});
  EXPECT_TRUE(read_file(eof, {0x60, 0x04}, 255, std::nullopt));
}

TEST(ReadFile, Refusals) {
  const Result<Bytes> unsupported = std::unexpected(Error::UnsupportedCard);
  const Result<Bytes> lost = std::unexpected(Error::ChannelLost);
  // `sent` pins how many commands went out, so a row also proves that reading stopped at the
  // failing answer. With a 16-byte file the read asks for 16, not 255, which is why 17 bytes or 6C
  // 11 (17) are too many.
  struct Case {
    const char* name;
    std::vector<Result<Bytes>> replies;
    Result<Bytes> result;
    std::size_t sent;
  } cases[] = {
      {"select refused", {h("6A82")}, unsupported, 1},
      {"select reply of one byte", {h("90")}, lost, 1},
      {"size 0", {fci_reply(0)}, unsupported, 1},
      {"size 8193", {fci_reply(8193)}, unsupported, 1},
      {"no FCI", {h("9000")}, unsupported, 1},
      {"read status refused", {fci_reply(16), h("6982")}, unsupported, 2},
      {"read reply of one byte", {fci_reply(16), h("90")}, lost, 2},
      {"no data with 90 00", {fci_reply(16), h("9000")}, unsupported, 2},
      {"no data with 62 82", {fci_reply(16), h("6282")}, unsupported, 2},
      {"more data than Le", {fci_reply(16), with_sw(counting(17), "9000")}, unsupported, 2},
      {"6C 00", {fci_reply(16), h("6C00")}, unsupported, 2},
      {"6C beyond the file", {fci_reply(16), h("6C11")}, unsupported, 2},
      {"6C with data", {fci_reply(16), with_sw(counting(1), "6C08")}, unsupported, 2},
      {"6C repeat refused", {fci_reply(16), h("6C08"), h("6A82")}, unsupported, 3},
      {"6C repeat of one byte", {fci_reply(16), h("6C08"), h("62")}, lost, 3},
      {"6C repeat with no data", {fci_reply(16), h("6C08"), h("9000")}, unsupported, 3},
      {"transport error", {fci_reply(16), std::unexpected(Error::NoCard)},
       std::unexpected(Error::NoCard), 2},
  };
  for (auto& c : cases) {
    // A new transport for each row starts its script and its list of sent commands afresh.
    ScriptedTransport card(c.replies);
    EXPECT_EQ(read_file(card, {0x60, 0x04}, 255, std::nullopt), c.result) << c.name;
    EXPECT_EQ(card.sent.size(), c.sent) << c.name;
  }
}

TEST(ReadFile, RepeatMayAskMoreThanTheChunkButNotReturnIt) {
  // 223-byte chunks of a 1000-byte file; the card says 6C FF. The repeat asks for FF bytes,
  // but no chunk may be longer than the 223 first asked for.
  ScriptedTransport card({fci_reply(1000), h("6CFF"), with_sw(counting(255), "9000")});
  EXPECT_EQ(read_file(card, {0x60, 0x04}, 223, std::nullopt),
            std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(hex(card.sent.back()), "00B00000FF");
}

}  // namespace
