// Secure messaging against reference values computed outside the library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <new>

#include "dnie_core/secure_channel.hpp"
#include "test_bytes.hpp"

using namespace dnie_core;
using dnie_core::secure_channel::SecureChannel;
using dnie_core::secure_channel::SessionKeys;
using dnie_core::test::h;
using dnie_core::test::hex;

namespace {

// Reference values from sm_golden.py (python3-cryptography and hashlib, written from the
// protocol alone); computed once and kept here.
constexpr const char* kKenc = "93EB3150319545F667F0BDF84CEB300E";
constexpr const char* kKmac = "C44D28F0144D91FBE4FCA67B0BC3F46D";
// The starting counter is kRndIcc followed by kRndIfd. Its low byte is 00, which lets ssc_plus add
// small numbers without a carry.
constexpr const char* kSsc0 = "112233445566778899AABBCCDDEEFF00";

// Both commands are hex without spaces, because `wrapped` is compared as text with the upper-case
// output of hex().
struct WrapCase {
  const char* name;
  const char* plain;
  const char* wrapped;  // at counter ssc0 + 1
};
// Read a row as header, Lc, objects. Case 2 becomes 0C B0 00 00, Lc 0D, then 97 01 DF carrying the
// Le and 8E 08 with the 8-byte MAC: 3 + 10 = 13 = 0D. The class byte is OR-ed with 0C, so 90 turns
// into 9C. Rows with 16 or more data bytes share their first cipher block, since they have the
// same leading data and the same counter. The channel tests use row 0 by index, so it has to stay
// first.
const WrapCase kWrapCases[] = {
    {"case 1", "00200000", "0C2000000A8E084FE78C8F06E7D65F"},
    {"case 2", "00B00000DF", "0CB000000D9701DF8E0816754EE94FDC8A64"},
    {"case 2, Le 00", "00B0000000", "0CB000000D9701008E08EFC8C2223C628007"},
    {"case 3, 8 bytes", "0020000008052A4F7499BEE308", "0C2000001D87110122D4AC2B7037A1AC54091A4BEAFD6D878E08E02AEB42426CDED2"},
    {"case 3, 16 bytes", "0020000010052A4F7499BEE3082D52779CC1E60B30", "0C2000002D8721010F7AD186CC51CD73222B684B425B62805FB0A60C849A6AB3B2D1594C3766458C8E086384BFD8B2D7F9D2"},
    {"case 3, 127 bytes", "00D600007F052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC01264B7095BADF04294E7398BDE2072C51769BC0E50A2F54799EC3E80D32577CA1C6EB10355A7FA4C9EE13385D82A7CCF1163B", "0CD600008E878181010F7AD186CC51CD73222B684B425B62801B6081BBA7D918F92A062D54765F6D1B0DCE0C30AF2F776BFB4B903A0A12A8F51EE1B72F34FC7BF19EDB751538F427F9174D92FB75C018D5A3960968543754ABC0B612B9306CBCF7FA68C3DB78C78CE91E8309CCD6E08B73A87013037D1CAF48464D5DFA9EAF0CC466C5963E3D8A65B08E08626B25B6F5039DF7"},
    {"case 3, 239 bytes", "00D60000EF052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC01264B7095BADF04294E7398BDE2072C51769BC0E50A2F54799EC3E80D32577CA1C6EB10355A7FA4C9EE13385D82A7CCF1163B6085AACFF4193E6388ADD2F71C41668BB0D5FA1F44698EB3D8FD22476C91B6DB00254A6F94B9DE03284D7297BCE1062B50759ABFE4092E53789DC2E70C31567BA0C5EA0F34597EA3C8ED12375C81A6CBF0153A5F84A9CEF3183D6287ACD1F61B40658AAFD4F91E43688DB2D7FC21466B", "0CD60000FE8781F1010F7AD186CC51CD73222B684B425B62801B6081BBA7D918F92A062D54765F6D1B0DCE0C30AF2F776BFB4B903A0A12A8F51EE1B72F34FC7BF19EDB751538F427F9174D92FB75C018D5A3960968543754ABC0B612B9306CBCF7FA68C3DB78C78CE91E8309CCD6E08B73A87013037D1CAF48A48DA2999A9B11AFEA721EB71485070A409FEA28F69BFA8A93C223459F6B50A799B6741787440FEC50F256F9B7B86FFB7D663D3D2A860A6D21CCDA5C48EB73FEF6D7FD190252E6432181EC18E10BA7E7B2976679850C055006148E208DFDA5913E8C97FF0E1551920F8FBBFC547046798ED187BF9D19C14752319FCAEFCEE7958E081400F175615322B2"},
    {"case 4, 16 bytes", "0088000010052A4F7499BEE3082D52779CC1E60B3000", "0C880000308721010F7AD186CC51CD73222B684B425B62805FB0A60C849A6AB3B2D1594C3766458C9701008E08C802F6F6A2632951"},
    {"case 4, 223 bytes", "002A9E9ADF052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC01264B7095BADF04294E7398BDE2072C51769BC0E50A2F54799EC3E80D32577CA1C6EB10355A7FA4C9EE13385D82A7CCF1163B6085AACFF4193E6388ADD2F71C41668BB0D5FA1F44698EB3D8FD22476C91B6DB00254A6F94B9DE03284D7297BCE1062B50759ABFE4092E53789DC2E70C31567BA0C5EA0F34597EA3C8ED12375C81A6CBF0153A5F84A9CEF3183D6287ACD1F61B80", "0C2A9E9AF18781E1010F7AD186CC51CD73222B684B425B62801B6081BBA7D918F92A062D54765F6D1B0DCE0C30AF2F776BFB4B903A0A12A8F51EE1B72F34FC7BF19EDB751538F427F9174D92FB75C018D5A3960968543754ABC0B612B9306CBCF7FA68C3DB78C78CE91E8309CCD6E08B73A87013037D1CAF48A48DA2999A9B11AFEA721EB71485070A409FEA28F69BFA8A93C223459F6B50A799B6741787440FEC50F256F9B7B86FFB7D663D3D2A860A6D21CCDA5C48EB73FEF6D7FD190252E6432181EC18E10BA7E7B2976679850C055006148E208DFDA5916D29B1B210935E95A5F93A46FB1426569701808E084545806FD49D241F"},
    {"proprietary class", "90B8000007", "9CB800000D9701078E08165E1AD48A2F0A22"},
};

// The same 8-byte command at the counter FF..FF (ssc0 = FF..FE).
const WrapCase kWrapAtEnd = {"counter FF..FF", "0020000008052A4F7499BEE308", "0C2000001D871101700EE23485E5581FB8840861915771B08E08EAAA9C6CBB2DDD49"};

// `answer` ends in the outer status word, sent in clear, while `plain` ends in the one taken from
// DO 99; the 62 82 row shows that the inner one is what the caller gets.
struct UnwrapCase {
  const char* name;
  const char* answer;  // for counter ssc0 + 2
  const char* plain;
};
// Rows 0, 1, 4 and 6 are picked by index in the channel tests, so new rows belong at the end. The
// lengths include the indicator byte and the padding: 32 data bytes pad to 48 and give 87 31 (49),
// and 256 pad to 272 and give 87 82 01 11 (273).
const UnwrapCase kUnwrapCases[] = {
    {"status only", "990290008E0876CFDE40FAF10FA09000", "9000"},
    {"one block of data", "8711018222D1E2A6C449739FCD468DFB9E6FFD990290008E08DB2A4E735FCD2BF19000", "ABCD9000"},
    {"card status 62 82 under outer 90 00", "990262828E08BD3878D8A94D37899000", "6282"},
    {"card status 6A 82 with outer 6A 82", "99026A828E0897E0EE886D4D623E6A82", "6A82"},
    {"data filling whole blocks", "873101E9A80E14F44EC82E6C170321441D4BB489812E02AFDBA80655FFEBBAB1517BE9E3639A16A27F2AAA75B2BE486346FDB2990290008E084C51E4FB8ACD6D579000", "052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B809000"},
    {"256 bytes of data (82 length form)", "878201110142F50398920EC9F08A31BF04DADFEFC20B24B32E0769DC5EC63AAEE4F95CBD287121648B1BDEEC8A5A4E4FD01AAB27FE4E16EB961990A2C9875B4D72ED784F59853C63F1554B335C5181EE0AAA59A55F8D9A6884D2F455AF43CAFDA08CADB10FB273E278983E901B429620C8DA9873C0C6DDC65BBC677D719B97176C871BD556E6ADC7230684027BE43FB4F3AF2791ACB2845E59E06030A617B65E8477CB346E98548CB4929F77BCC5280B9A293F5FD692F547A9146C87603552738B5E6B460C8388B0CF3BE7402BB3671884D6D2D4E926E48297D5BC0F9F882A84E76C7A6AF103B80D291CF76B584FAAC66E3E22CDF2BBC75B10C9614043FC34DB9255A1D302BC0F36E979161E598F5CDD35DA3E2CF2990290008E08E52A03284562E1A19000", "092E53789DC2E70C31567BA0C5EA0F34597EA3C8ED12375C81A6CBF0153A5F84A9CEF3183D6287ACD1F61B40658AAFD4F91E43688DB2D7FC21466B90B5DAFF24496E93B8DD02274C7196BBE0052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC01264B7095BADF04294E7398BDE2072C51769BC0E50A2F54799EC3E80D32577CA1C6EB10355A7FA4C9EE13385D82A7CCF1163B6085AACFF4193E6388ADD2F71C41668BB0D5FA1F44698EB3D8FD22476C91B6DB00254A6F94B9DE03284D7297BCE1062B50759ABFE49000"},
    {"long 81 length form", "8781D101116469149E1F6400848D5883F0FD9B4A558846B5E35A5DFE1836DE879179C0A97EB38F8A74A67D5FF6AACA82F4BB7BC75AAC7FB57169580515100487442DC623094673F56868FF99B903070B10855257115EFCE025B39E6C48F442FC613B92B5FD4D18D1E303957FE8AD3C9BF55D696EFE5EAB44DD6C47E6B7BF29409A0591E2100557958675CEFE50B864F92EF14B2D4AFF77E84FE74090C6FF78ED3CD8CEE3B33BFB41E42943338498A6DD701DD926AF751FF91AD100A731374BE80D5DA3D4DCF0953304A2508FF772D5AAE24E8B51990263C28E0856A2D71FCB095BF39000", "03284D7297BCE1062B50759ABFE4092E53789DC2E70C31567BA0C5EA0F34597EA3C8ED12375C81A6CBF0153A5F84A9CEF3183D6287ACD1F61B40658AAFD4F91E43688DB2D7FC21466B90B5DAFF24496E93B8DD02274C7196BBE0052A4F7499BEE3082D52779CC1E60B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC01264B7095BADF04294E7398BDE2072C51769BC0E50A2F54799EC3E80D32577CA1C663C2"},
};

// There is no expected value because the rows share one: unwrap answers ChannelLost to each of
// them.
struct FaultCase {
  const char* name;
  const char* answer;  // for counter ssc0 + 2
};
// Row 0 is the valid one-block answer with the last MAC byte changed from F1 to F0, and
// FirstFailureLosesTheChannelForGood relies on its position. The other rows vary the status word,
// the order, presence and length of the objects, the padding, and the counter the MAC was made
// for.
const FaultCase kUnwrapFaults[] = {
    {"MAC bit flipped", "8711018222D1E2A6C449739FCD468DFB9E6FFD990290008E08DB2A4E735FCD2BF09000"},
    {"bare status word", "6A82"},
    {"one byte before the status word", "999000"},
    {"objects 87, 8E, 99", "8711018222D1E2A6C449739FCD468DFB9E6FFD8E08DB2A4E735FCD2BF1990290009000"},
    {"objects 99, 87, 8E", "990290008711018222D1E2A6C449739FCD468DFB9E6FFD8E087BEA81103A34F4B99000"},
    {"DO 99 of 3 bytes", "99039000008E085038B5974B19DE939000"},
    {"DO 99 of 1 byte", "9901908E08B7FBF6AA6ED6E9CC9000"},
    {"DO 8E of 4 bytes", "990290008E0476CFDE409000"},
    {"no DO 8E", "990290009000"},
    {"no DO 99", "8711018222D1E2A6C449739FCD468DFB9E6FFD8E0848813657ABC52E7F9000"},
    {"extra DO 97", "970100990290008E08C5104C245DC9973A9000"},
    {"trailing byte after DO 8E", "8711018222D1E2A6C449739FCD468DFB9E6FFD990290008E08DB2A4E735FCD2BF1009000"},
    {"object length past the end", "990590009000"},
    {"padding indicator 02", "8711028222D1E2A6C449739FCD468DFB9E6FFD990290008E0884620C7F83E510EE9000"},
    {"indicator without ciphertext", "870101990290008E088787FBFA9DC4DD209000"},
    {"empty DO 87", "8700990290008E084BB98FF2304D730E9000"},
    {"ciphertext of 15 bytes", "8710018222D1E2A6C449739FCD468DFB9E6F990290008E0858AF8614B48A947C9000"},
    {"ciphertext of 17 bytes", "8712018222D1E2A6C449739FCD468DFB9E6FFD00990290008E081530204901E19C409000"},
    {"plaintext without padding marker", "871101822E6CABB6F6E2D5AB1D4A0564D265FC990290008E084C11943BC16951CF9000"},
    {"MAC of the command's counter", "990290008E08DA34BF3F803232FE9000"},
    {"MAC of the next counter", "990290008E08BF831DF91F1A1BCF9000"},
};

// Data 01 02 and 90 00 at the counter that wrapped around to 0.
constexpr const char* kAnswerAtZero = "871101687452962484FFCB4D746D86541D87D3990290008E08430786B6D51FA2FB9000";

// Inputs of the reference keys (see sm_golden.py).
std::array<std::uint8_t, 32> kifd() {
  // The array starts uninitialised; the loop fills each byte, giving 00 to 1F.
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
// Bytes A0 to BF. The low five bits of A0 are clear, so each byte XORed with its partner from
// kifd() gives A0, for example BF ^ 1F = A0.
std::array<std::uint8_t, 32> kicc() {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}
// First half of the starting counter; kRndIfd below is the second half. Swapping the two arguments
// of derive would change the counter.
constexpr std::array<std::uint8_t, 8> kRndIcc{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr std::array<std::uint8_t, 8> kRndIfd{0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};

// Returns a new object with the counter at kSsc0. wrap and unwrap both advance that counter, so a
// test that compares with the reference tables needs a new object for each row.
SessionKeys reference_keys() { return SessionKeys::derive(kifd(), kicc(), kRndIcc, kRndIfd); }

// ssc0 + n as 16 big-endian bytes (n small, no carry out of the low byte in these tests).
std::string ssc_plus(unsigned n) {
  Bytes s = h(kSsc0);
  // kSsc0 ends in 00, so ssc_plus(2) is the same first 15 bytes followed by 02.
  s.back() = static_cast<std::uint8_t>(s.back() + n);
  return hex(s);
}

// A transport that answers from a queue and keeps what it was sent.
class QueueTransport final : public transport::CardTransport {
 public:
  explicit QueueTransport(std::vector<Result<Bytes>> answers)
      : answers_(answers.begin(), answers.end()) {}
  // Records the command before looking for an answer, so `sent` also counts commands the test did
  // not plan for.
  Result<Bytes> transmit(ByteView command) override {
    sent.emplace_back(command.begin(), command.end());
    // An empty queue answers with a bare 6F 00 instead of failing, so a superfluous command shows
    // up through `sent`.
    if (answers_.empty()) return Bytes{0x6F, 0x00};
    // An entry may be an error as well as bytes; it is handed on as it is, which is how the tests
    // simulate a failing reader.
    Result<Bytes> a = answers_.front();
    answers_.pop_front();
    return a;
  }
  // Public because the tests read it through the `wire` pointer after the channel has taken
  // ownership of the transport.
  std::vector<Bytes> sent;

 private:
  std::deque<Result<Bytes>> answers_;
};

// `wire` does not own anything: it points into the transport that `channel` holds, so it may be
// used only while the channel keeps that transport. The tests unpack the struct with structured
// bindings, which go by position, so the order of the two fields matters.
struct Channel {
  QueueTransport* wire;
  SecureChannel channel;
};

Channel channel_with(std::vector<Result<Bytes>> answers) {
  auto transport = std::make_unique<QueueTransport>(std::move(answers));
  // The raw pointer has to be taken before the move, after which `transport` is null. The object
  // itself stays at the same heap address, so the pointer remains good inside the channel.
  QueueTransport* wire = transport.get();
  return {wire, SecureChannel(reference_keys(), std::move(transport))};
}

// The error for a command that cannot be put into protected form. RefusedForms pins its full
// message text.
Error not_implemented() { return Error::NotImplemented(secure_channel::kUnsupportedForm); }

// ---- derivation -----------------------------------------------------------------------------

TEST(SessionKeysDerive, MatchesReference) {
  SessionKeys keys = reference_keys();
  EXPECT_EQ(hex(keys.kenc()), kKenc);
  EXPECT_EQ(hex(keys.kmac()), kKmac);
  EXPECT_EQ(hex(keys.ssc()), kSsc0);
}

// derive uses the two key halves only through their XOR, and the two randoms only for the counter.
// The test changes one input at a time and checks which outputs follow.
TEST(SessionKeysDerive, KeysDependOnlyOnTheXorAndCounterOnlyOnTheRandoms) {
  // Same Kifd XOR Kicc from other halves, other randoms: same Kenc and Kmac.
  auto a = kifd();
  auto b = kicc();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Applying the same mask to both halves cancels out: (a ^ 5A) ^ (b ^ 5A) = a ^ b, so Kenc and
    // Kmac must not change.
    a[i] ^= 0x5A;
    b[i] ^= 0x5A;
  }
  constexpr std::array<std::uint8_t, 8> r1{1, 2, 3, 4, 5, 6, 7, 8};
  constexpr std::array<std::uint8_t, 8> r2{9, 10, 11, 12, 13, 14, 15, 16};
  SessionKeys other = SessionKeys::derive(a, b, r1, r2);
  EXPECT_EQ(hex(other.kenc()), kKenc);
  EXPECT_EQ(hex(other.kmac()), kKmac);
  // r1 followed by r2, each byte in its place: the counter is a plain concatenation, with no
  // hashing.
  EXPECT_EQ(hex(other.ssc()), "0102030405060708090A0B0C0D0E0F10");
  // Other key halves, the reference randoms: other keys, the reference counter.
  b[0] ^= 1;
  // After the flip above, the first XOR byte is A1 instead of A0. That single bit has to change
  // both keys, while the counter, made from the reference randoms, stays at kSsc0.
  SessionKeys third = SessionKeys::derive(a, b, kRndIcc, kRndIfd);
  EXPECT_NE(hex(third.kenc()), kKenc);
  EXPECT_NE(hex(third.kmac()), kKmac);
  EXPECT_EQ(hex(third.ssc()), kSsc0);
}

// ---- wrap -----------------------------------------------------------------------------------

TEST(SessionKeysWrap, ReferenceCommands) {
  for (const auto& c : kWrapCases) {
    // New keys in each round, because the reference commands hold for counter ssc0 + 1 and a
    // shared object would be at ssc0 + 2 by the second row.
    SessionKeys keys = reference_keys();
    auto wrapped = keys.wrap(h(c.plain));
    ASSERT_TRUE(wrapped) << c.name << ": " << wrapped.error();
    EXPECT_EQ(hex(*wrapped), c.wrapped) << c.name;
    // One wrap moves the counter by exactly one, whatever the size of the command.
    EXPECT_EQ(hex(keys.ssc()), ssc_plus(1)) << c.name;
  }
}

TEST(SessionKeysWrap, CounterWrapsAroundModulo2To128) {
  constexpr std::array<std::uint8_t, 8> ff{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  constexpr std::array<std::uint8_t, 8> fe{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  // The randoms set the counter to FF..FE: `ff` fills the high half and `fe` the low one. wrap
  // then brings it to FF..FF, and unwrap carries through all 16 bytes to zero.
  SessionKeys keys = SessionKeys::derive(kifd(), kicc(), ff, fe);
  auto wrapped = keys.wrap(h(kWrapAtEnd.plain));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(hex(*wrapped), kWrapAtEnd.wrapped);
  EXPECT_EQ(hex(keys.ssc()), std::string(32, 'F'));
  // This answer is valid at counter 0 only, so opening it proves that the wrapped value is what
  // enters the cryptography, not just what ssc() reports.
  auto plain = keys.unwrap(h(kAnswerAtZero));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(hex(*plain), "01029000");
  EXPECT_EQ(hex(keys.ssc()), std::string(32, '0'));
}

TEST(SessionKeysWrap, ShapeOfTheProtectedCommand) {
  // Structure the reference values show, spelled out: header with CLA | 0C, one-byte Lc
  // covering the objects, never an Le byte; the DO 87 length forms.
  struct Case {
    // Number of command data bytes, before padding. Padding is added even to full blocks, so 16
    // bytes become 32, and with the indicator byte DO 87 holds 33 (21).
    std::size_t data;
    bool le;
    const char* do87_head;  // empty: no DO 87
    // Sum of the objects. For 127 bytes: padded to 128, plus the indicator 129 (81), which needs
    // the 81 length form, so 3 + 129 for DO 87 and 10 for DO 8E make 142. For 223 bytes with Le: 3
    // + 225 + 3 for DO 97 + 10 = 241.
    std::size_t lc;
  } cases[] = {
      {0, false, "", 10},          {0, true, "", 13},
      {8, false, "871101", 29},    {16, false, "872101", 45},
      {127, false, "87818101", 142}, {239, false, "8781F101", 254},
      {223, true, "8781E101", 241},
  };
  for (const auto& c : cases) {
    Bytes plain{0x00, 0xD6, 0x00, 0x00};
    // With no data the Lc byte is left out altogether; a written Lc of 0 followed by more bytes is
    // one of the forms wrap refuses.
    if (c.data) {
      plain.push_back(static_cast<std::uint8_t>(c.data));
      plain.resize(plain.size() + c.data, 0x5A);
    }
    if (c.le) plain.push_back(0x00);
    SessionKeys keys = reference_keys();
    auto wrapped = keys.wrap(plain);
    ASSERT_TRUE(wrapped) << c.data;
    // Four header bytes, Lc and the objects, and nothing after them: the exact size is what rules
    // out a trailing Le byte.
    ASSERT_EQ(wrapped->size(), 5 + c.lc) << c.data;
    EXPECT_EQ(hex(ByteView(*wrapped).first(5)), "0CD60000" + hex(Bytes{static_cast<std::uint8_t>(c.lc)}));
    const std::string body = hex(ByteView(*wrapped).subspan(5));
    const std::string head = c.do87_head;
    EXPECT_EQ(body.substr(0, head.size()), head) << c.data;
    // The last 20 hex digits are the 10 bytes of DO 8E: tag, length 08 and the MAC.
    EXPECT_EQ(body.substr(body.size() - 20, 4), "8E08") << c.data;
    if (c.le) {
      // 26 digits from the end is 13 bytes, so the 3-byte DO 97 stands directly before DO 8E.
      EXPECT_EQ(body.substr(body.size() - 26, 6), "970100") << c.data;
    }
  }
}

TEST(SessionKeysWrap, RefusedForms) {
  struct Case {
    const char* name;
    Bytes command;
    bool counter_moves;
  } cases[] = {
      {"3 bytes", h("00B000"), false},
      {"empty", {}, false},
      {"CLA 0C", h("0CB00000DF"), false},
      {"CLA 04", h("04B00000DF"), false},
      {"CLA 08", h("08200000"), false},
      {"extended length", h("00D60000000002AABB"), false},
      {"Lc 0 with one byte after it", h("00D6000000AA"), false},
      {"Lc longer than the data", h("00D6000005AABB"), false},
      {"two bytes after the data", h("00D6000001AABBCC"), false},
  };
  // These commands are turned down on their form alone, before the counter is touched, so ssc()
  // still reads kSsc0. They include class bytes that already carry the bits 08 or 04, and lengths
  // that do not agree with the bytes present.
  for (const auto& c : cases) {
    SessionKeys keys = reference_keys();
    EXPECT_EQ(keys.wrap(c.command), std::unexpected(not_implemented())) << c.name;
    EXPECT_EQ(hex(keys.ssc()), kSsc0) << c.name;
  }
  // Data that do not fit one short command once protected: refused after the counter moved.
  for (const auto& [size, le] : {std::pair<std::size_t, bool>{240, false}, {224, true}, {255, false}}) {
    // The sizes sit just past the limit of a one-byte Lc. 240 bytes pad to 256, so DO 87 takes 4 +
    // 257 = 261 and exceeds 255 by itself. 224 bytes with Le come to 3 + 241 + 3 + 10 = 257. One
    // byte less in either form, 239 or 223, still fits, as the shape test shows.
    Bytes plain{0x00, 0xD6, 0x00, 0x00, static_cast<std::uint8_t>(size)};
    plain.resize(5 + size, 0x11);
    if (le) plain.push_back(0x00);
    SessionKeys keys = reference_keys();
    EXPECT_EQ(keys.wrap(plain), std::unexpected(not_implemented())) << size;
    // Unlike the malformed commands above, these have used up a counter value, so the keys are no
    // longer in step with a card that received nothing.
    EXPECT_EQ(hex(keys.ssc()), ssc_plus(1)) << size;
  }
  EXPECT_EQ(not_implemented().message(),
            "not implemented yet: APDU form not supported under secure messaging");
}

// ---- unwrap ---------------------------------------------------------------------------------

TEST(SessionKeysUnwrap, ReferenceAnswers) {
  for (const auto& c : kUnwrapCases) {
    SessionKeys keys = reference_keys();
    // What is wrapped does not matter here; the call is needed to bring the counter to ssc0 + 1,
    // so that unwrap works at ssc0 + 2, the value the answers were made for.
    ASSERT_TRUE(keys.wrap(h("00200000")));
    auto plain = keys.unwrap(h(c.answer));
    ASSERT_TRUE(plain) << c.name << ": " << plain.error();
    EXPECT_EQ(hex(*plain), c.plain) << c.name;
    EXPECT_EQ(hex(keys.ssc()), ssc_plus(2)) << c.name;
  }
}

TEST(SessionKeysUnwrap, EveryFaultIsChannelLostAndStillMovesTheCounter) {
  for (const auto& c : kUnwrapFaults) {
    SessionKeys keys = reference_keys();
    ASSERT_TRUE(keys.wrap(h("00200000")));
    // The same error for each fault: the caller cannot tell a wrong MAC from a misplaced object or
    // bad padding.
    EXPECT_EQ(keys.unwrap(h(c.answer)), std::unexpected(Error::ChannelLost)) << c.name;
    // The counter moves even though the answer was rejected, so a second attempt on the same
    // answer would run at another counter value.
    EXPECT_EQ(hex(keys.ssc()), ssc_plus(2)) << c.name;
  }
}

TEST(SessionKeysUnwrap, TheAnswerBelongsToTheCounterAfterTheCommand) {
  // The "one block" answer is valid at ssc0 + 2 only: unwrapping it without the wrap
  // (counter ssc0 + 1) fails.
  SessionKeys keys = reference_keys();
  // Here unwrap works at ssc0 + 1, so the MAC of an otherwise good answer does not match.
  EXPECT_EQ(keys.unwrap(h(kUnwrapCases[1].answer)), std::unexpected(Error::ChannelLost));
}

// ---- channel --------------------------------------------------------------------------------

TEST(SecureChannelTransmit, ProtectsSendsAndOpens) {
  // The queued answer is valid at ssc0 + 2, which the channel reaches only if it advances once for
  // the command and once for the answer.
  auto [wire, channel] = channel_with({h(kUnwrapCases[1].answer)});
  auto plain = channel.transmit(h(kWrapCases[0].plain));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(hex(*plain), "ABCD9000");
  ASSERT_EQ(wire->sent.size(), 1u);
  EXPECT_EQ(hex(wire->sent[0]), kWrapCases[0].wrapped);
  ASSERT_TRUE(channel.is_open());
  // Command and answer have each used one counter value, and the keys stay in place for the next
  // exchange.
  EXPECT_EQ(hex(channel.keys()->ssc()), ssc_plus(2));
}

TEST(SecureChannelTransmit, CollectsA61xxChainWithPlainGetResponse) {
  // The full answer is 67 bytes: DO 87 (51), DO 99 (4), DO 8E (10) and the status word (2). The
  // cut at 20 falls inside DO 87, so neither part can be opened alone and the channel has to join
  // them first.
  const Bytes answer = h(kUnwrapCases[4].answer);  // 32 bytes of data
  Bytes first(answer.begin(), answer.begin() + 20);
  // The 61 xx count leaves out the status word that ends the second part: 67 - 20 - 2 = 45, sent
  // as 2D.
  first.insert(first.end(), {0x61, static_cast<std::uint8_t>(answer.size() - 22)});
  Bytes second(answer.begin() + 20, answer.end());
  auto [wire, channel] = channel_with({first, second});
  auto plain = channel.transmit(h(kWrapCases[0].plain));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(hex(*plain), kUnwrapCases[4].plain);
  ASSERT_EQ(wire->sent.size(), 2u);
  // GET RESPONSE goes out with class 00 and no objects. Were it wrapped, it would use up a counter
  // value and the joined answer would no longer verify.
  EXPECT_EQ(hex(wire->sent[1]), "00C00000" + hex(Bytes{first.back()}));
}

TEST(SecureChannelTransmit, CardStatusWordsAreAnswersNotErrors) {
  // Row 6 carries 63 C2 in DO 99 under an outer 90 00. The MAC holds, so the status is passed to
  // the caller as data and the channel stays usable.
  auto [wire, channel] = channel_with({h(kUnwrapCases[6].answer)});
  auto plain = channel.transmit(h("00200000"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex(ByteView(*plain).last(2)), "63C2");
  EXPECT_TRUE(channel.is_open());
}

// Whatever goes wrong first, be it the MAC, an unprotected answer, the transport or the form of
// the command, the channel drops its keys. The first call reports the specific error; later ones
// report ChannelLost.
TEST(SecureChannelTransmit, FirstFailureLosesTheChannelForGood) {
  struct Case {
    const char* name;
    Bytes command;
    Result<Bytes> answer;
    Error error;
  } cases[] = {
      {"MAC bit flipped", h("00200000"), h(kUnwrapFaults[0].answer), Error::ChannelLost},
      {"plain 6A 82", h("00200000"), h("6A82"), Error::ChannelLost},
      {"transport error", h("00200000"), std::unexpected(Error::NoCard), Error::NoCard},
      {"refused form", h("0C200000"), h("9000"), not_implemented()},
  };
  for (auto& c : cases) {
    // A second answer is queued behind the failing one so that a channel that wrongly went on
    // sending would find something to receive.
    auto [wire, channel] = channel_with({c.answer, h(kUnwrapCases[0].answer)});
    EXPECT_EQ(channel.transmit(c.command), std::unexpected(c.error)) << c.name;
    EXPECT_FALSE(channel.is_open()) << c.name;
    EXPECT_EQ(channel.keys(), nullptr) << c.name;
    // Taken after the first failure because the number differs: the refused form never reached the
    // wire, while the other rows sent one command.
    const std::size_t sent = wire->sent.size();
    EXPECT_EQ(channel.transmit(h("00200000")), std::unexpected(Error::ChannelLost)) << c.name;
    EXPECT_EQ(wire->sent.size(), sent) << c.name << ": nothing more on the wire";
  }
}

TEST(SecureChannelTransmit, OversizedDataLoseTheChannelToo) {
  Bytes plain{0x00, 0xD6, 0x00, 0x00, 240};
  // 5 header bytes plus 240 of data, one more than fits without Le. The form is well made, so this
  // failure arises while the command is being protected.
  plain.resize(245, 0x22);
  auto [wire, channel] = channel_with({});
  EXPECT_EQ(channel.transmit(plain), std::unexpected(not_implemented()));
  // The command is refused before anything is sent, yet the channel is lost, because the counter
  // has already moved.
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_FALSE(channel.is_open());
}

// ---- wiping ---------------------------------------------------------------------------------

// The storage of a destroyed object, to see what the destructor left in it.
template <class T>
struct Storage {
  // Raw memory with the size and alignment of T, into which the tests build the object with
  // placement new. The array outlives the object, so its bytes can be searched after the
  // destructor; nothing calls that destructor automatically.
  alignas(T) unsigned char bytes[sizeof(T)];
  // Offset of `needle` in the raw bytes, or npos.
  std::size_t find(ByteView needle) const {
    auto it = std::search(std::begin(bytes), std::end(bytes), needle.begin(), needle.end());
    return it == std::end(bytes) ? std::string::npos : static_cast<std::size_t>(it - bytes);
  }
};

TEST(SessionKeysWipe, KeysReadZeroAfterRelease) {
  Storage<SessionKeys> storage;
  // The object is built directly in the storage, with no intermediate SessionKeys copied or moved
  // into it.
  auto* keys = new (storage.bytes) SessionKeys(reference_keys());
  const Bytes kenc = h(kKenc), kmac = h(kKmac), ssc = h(kSsc0);
  // The offsets have to be noted while the object is alive; once the values are wiped there is
  // nothing left to search for.
  const std::size_t at[] = {storage.find(kenc), storage.find(kmac), storage.find(ssc)};
  // Also proves that the keys and the counter lie inside the object itself. If they moved to the
  // heap, the search would find nothing and the check after release would mean nothing.
  for (std::size_t offset : at) ASSERT_NE(offset, std::string::npos);
  // Called by hand because the object came from placement new; it ends the object but leaves the
  // storage in place.
  keys->~SessionKeys();
  for (std::size_t offset : at) {
    // Kenc, Kmac and the counter are 16 bytes each, hence the one fixed length for the three
    // offsets.
    EXPECT_TRUE(std::all_of(storage.bytes + offset, storage.bytes + offset + 16,
                            [](unsigned char b) { return b == 0; }));
  }
}

// Moving has to wipe the source as well as fill the target, or a second copy of the keys would
// stay in the old object.
TEST(SessionKeysWipe, MovedFromKeysAreZero) {
  SessionKeys a = reference_keys();
  SessionKeys b = std::move(a);
  EXPECT_EQ(hex(b.kenc()), kKenc);
  EXPECT_EQ(hex(a.kenc()), std::string(32, '0'));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(hex(a.kmac()), std::string(32, '0'));
  EXPECT_EQ(hex(a.ssc()), std::string(32, '0'));
}

TEST(SecureChannelWipe, LostAndDroppedChannelsLeaveNoKeyBytes) {
  const Bytes kenc = h(kKenc), kmac = h(kKmac);
  // The two rounds cover two ways of wiping: in the first the destructor alone does it, in the
  // second a failed transmit has to do it while the channel is still alive.
  for (bool lose_first : {false, true}) {
    Storage<SecureChannel> storage;
    auto* channel = new (storage.bytes)
        SecureChannel(reference_keys(), std::make_unique<QueueTransport>(std::vector<Result<Bytes>>{h("6A82")}));
    // Searched before anything happens, to confirm that the keys lie inside the channel object;
    // without that, the later npos results would prove nothing.
    const std::size_t at_enc = storage.find(kenc), at_mac = storage.find(kmac);
    ASSERT_NE(at_enc, std::string::npos);
    ASSERT_NE(at_mac, std::string::npos);
    if (lose_first) {
      // The bare 6A 82 is not a protected answer, so the channel is lost. The whole object is then
      // searched, not just the old offsets, so a copy elsewhere in it would be found too.
      EXPECT_FALSE(channel->transmit(h("00200000")));
      EXPECT_EQ(storage.find(kenc), std::string::npos);
      EXPECT_EQ(storage.find(kmac), std::string::npos);
    }
    // Needed in both rounds: it also frees the transport the channel owns, and it must cope with
    // keys that are already gone.
    channel->~SecureChannel();
    EXPECT_EQ(storage.find(kenc), std::string::npos);
    EXPECT_EQ(storage.find(kmac), std::string::npos);
  }
}

}  // namespace
