// Device authentication, opening and switching channels, against the virtual DNIe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dnie_core/apdu.hpp"
#include "dnie_core/pcsc_transport.hpp"
#include "dnie_core/secure_channel.hpp"
#include "virtual_dnie.hpp"

using namespace dnie_core;
using dnie_core::secure_channel::SecureChannel;
using dnie_core::secure_channel::SessionKeys;
using dnie_core::test::CardWire;
using dnie_core::test::h;
using dnie_core::test::hex;
using dnie_core::test::is;
using dnie_core::test::SeededRandom;
using dnie_core::test::shared_pki;
using dnie_core::test::WireLog;
using virtual_card::dnie::DnieCard;
using virtual_card::pki::TestPki;

namespace {

// MSE SET whose four data bytes, 83 02 02 0F, name the root key. It opens the presentation of a
// terminal record, so tests look for it to find where a record's commands begin or where the next
// record takes over.
const Bytes kSetRootReference = h("002281B60483 02020F");

// A seed of 0 selects system randomness, so 0 cannot serve as a repeatable seed. Any other value
// makes the card's random bytes the same on each run.
std::shared_ptr<DnieCard> make_card(const TestPki& pki = shared_pki(), std::uint64_t seed = 0) {
  return std::make_shared<DnieCard>(
      pki.card, seed ? virtual_card::dnie::seeded_random(seed) : virtual_card::dnie::system_random());
}

// One card, the wire into it, and what went over the wire.
struct Rig {
  std::shared_ptr<DnieCard> card;
  // Shared rather than owned by one wire, so commands sent through `wire()` and through a
  // transport handed to a channel land in one list, which stays readable after that transport is
  // destroyed.
  std::shared_ptr<WireLog> log = std::make_shared<WireLog>();
  // Copied into each wire made below. A rewrite that counts its uses must keep the count behind a
  // shared pointer, or each copy would start from its own count.
  CardWire::Rewrite rewrite;

  CardWire wire() { return CardWire(card, log, rewrite); }
  // A second way into the same card: the session lives in the card, so keys agreed over `wire()`
  // can be used on the transport returned here. `alive` lets a test see, through its own pointer,
  // whether a channel still holds the transport after taking it over.
  std::unique_ptr<transport::CardTransport> owned(std::shared_ptr<bool> alive = nullptr) {
    return std::make_unique<CardWire>(card, log, rewrite, std::move(alive));
  }
};

// The log is new for each rig, so command counts in a test start at zero.
Rig rig(const TestPki& pki = shared_pki(), CardWire::Rewrite rewrite = {}, std::uint64_t seed = 0) {
  return Rig{make_card(pki, seed), std::make_shared<WireLog>(), std::move(rewrite)};
}

std::string card_status(const DnieCard& card) { return card.status(); }
// The terminal's holder reference in the form the card's status line prints it after `ifd=`.
std::string ifd_of(const virtual_card::pki::TerminalRecord& r) { return hex(r.ifd_chr); }

// Built anew on each call, so a test may swap or damage records in its copy without affecting
// other tests.
terminal::TerminalTable user_table() { return test::to_table(shared_pki().user); }
terminal::TerminalTable pin_table() { return test::to_table(shared_pki().pin); }

// Reads the chip's component certificate through `t`.
Result<Bytes> read_chip_certificate(transport::CardTransport& t) {
  // The file is looked up by its identifier, and authentication leaves another place selected.
  // Starting from the master file makes the read independent of what ran before.
  if (auto ok = apdu::select_master_file(t); !ok) return std::unexpected(ok.error());
  return secure_channel::read_file(t, {0x60, 0x1F}, 255, std::nullopt);
}

// Rewrites the first `times` answers to commands with this CLA and INS.
CardWire::Rewrite answer_with(std::uint8_t cla, std::uint8_t ins, Result<Bytes> answer,
                              int times = 1 << 30) {
  // The count sits behind a shared pointer because the rewrite is copied into each wire. With
  // `times` 1, the second attempt of a retried opening then gets the card's real answer. The
  // default of 1 << 30 stands for every time.
  auto left = std::make_shared<int>(times);
  return [=](ByteView command, const Bytes&) -> std::optional<Result<Bytes>> {
    // The rewrite runs with the card's own answer in hand, so the card has already acted on the
    // command. Only what the library sees changes: a replaced EXTERNAL AUTHENTICATE answer does
    // not undo the card's decision.
    if (is(command, cla, ins) && *left > 0) {
      --*left;
      return answer;
    }
    // No value means the card's answer passes through unchanged.
    return std::nullopt;
  };
}

// ---- a full authentication ------------------------------------------------------------------

TEST(Establish, EachTableAuthenticatesWithItsOwnTerminal) {
  // Each table is paired with its record 0, the one that belongs to the card's own PKI, so the
  // status line below must name that terminal and no other.
  for (const auto& [table, record] :
       {std::pair{user_table(), shared_pki().user[0]}, std::pair{pin_table(), shared_pki().pin[0]}}) {
    Rig r = rig();
    CardWire wire = r.wire();
    auto keys = secure_channel::establish(wire, table);
    ASSERT_TRUE(keys) << keys.error();
    // `sm=1` means the card has a session open, `ifd=` names the terminal it accepted, and the
    // last number counts successful authentications over the card's life, including earlier
    // sessions.
    EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(record) + " authentications=1");

    // The card's keys and ours agree: protected commands go through and answer right.
    SecureChannel channel(std::move(*keys), r.owned());
    auto certificate = read_chip_certificate(channel);
    ASSERT_TRUE(certificate) << certificate.error();
    EXPECT_EQ(*certificate, shared_pki().icc_component_certificate);
    auto challenge = channel.transmit(h("0084000008"));
    ASSERT_TRUE(challenge);
    // Eight random bytes plus the two-byte status word.
    EXPECT_EQ(challenge->size(), 10u);
    EXPECT_EQ(hex(ByteView(*challenge).last(2)), "9000");
    EXPECT_TRUE(channel.is_open());
  }
}

TEST(Establish, CommandsInOrder) {
  Rig r = rig();
  CardWire wire = r.wire();
  ASSERT_TRUE(secure_channel::establish(wire, user_table()));
  const auto& c = r.log->commands;
  const auto& rec = shared_pki().user[0];
  std::vector<std::string> heads;
  // Some commands may be shorter than five bytes, and asking a view for more bytes than it has is
  // undefined, hence the minimum.
  for (const Bytes& cmd : c) heads.push_back(hex(ByteView(cmd).first(std::min<std::size_t>(cmd.size(), 5))));
  // GET CHIP INFO, SELECT MF, the two component files, the terminal's certificates, MSE SET AT,
  // INTERNAL AUTHENTICATE, GET CHALLENGE, EXTERNAL AUTHENTICATE (GET RESPONSE where chained).
  ASSERT_GE(c.size(), 12u);
  EXPECT_EQ(hex(c[0]), "90B8000007");
  EXPECT_EQ(hex(c[1]), "00A4000C023F00");
  EXPECT_EQ(hex(c[2]), "00A40000026020");
  EXPECT_EQ(heads[3], "00C000000E");  // the FCI behind 61 0E
  EXPECT_EQ(heads[4], "00B00000FF");
  // The terminal's CA certificate and the terminal's own certificate, one PSO command each.
  EXPECT_EQ(r.log->count({0x00, 0x2A, 0x00, 0xAE}), 2u);
  // How many READ BINARY commands come before this point depends on the size of the component
  // files, so the later commands are checked relative to the first MSE instead of by fixed index.
  std::size_t at = 0;
  while (at < c.size() && c[at] != kSetRootReference) ++at;
  ASSERT_LT(at + 4, c.size());
  Bytes ca = h("002A00AE"), ifd = h("002A00AE");
  // The length goes in a single byte, so this expectation holds only for a CA certificate of at
  // most 255 bytes.
  ca.push_back(static_cast<std::uint8_t>(rec.ca_certificate.size()));
  ca.insert(ca.end(), rec.ca_certificate.begin(), rec.ca_certificate.end());
  EXPECT_EQ(c[at + 1], ca);
  // Now the CA just loaded becomes the verifying key. Length 0A covers the tag and length bytes 83
  // 08 and the eight-byte reference.
  EXPECT_EQ(hex(c[at + 2]), "002281B60A8308" + hex(rec.ca_chr));
  EXPECT_EQ(c[at + 3].size(), 5u + 209u);
  // Length 18 hex is 24 bytes: 83 0C with the 12-byte terminal reference (14), 84 02 with the chip
  // key reference (4), and 80 04 with the algorithm (6).
  EXPECT_EQ(hex(c[at + 4]), "0022C1A418830C" + hex(rec.ifd_chr) + "8402021F8004FF44204C");
  EXPECT_EQ(hex(ByteView(c[at + 5]).first(5)), "0088000010");
  // The 16 data bytes are RND.IFD followed by the terminal's serial, which is the last eight bytes
  // of its 12-byte reference. RND.IFD varies between runs, so only the serial is compared.
  EXPECT_EQ(hex(ByteView(c[at + 5]).last(8)), hex(ByteView(rec.ifd_chr).last(8)));
  EXPECT_EQ(hex(c[at + 6]), "00C0000080");  // the 128-byte INTERNAL AUTHENTICATE answer
  EXPECT_EQ(hex(c[at + 7]), "0084000008");
  EXPECT_EQ(hex(ByteView(c[at + 8]).first(5)), "0082000080");
  // Nine commands from the root reference to EXTERNAL AUTHENTICATE, with nothing sent after it.
  EXPECT_EQ(c.size(), at + 9);
}

TEST(Establish, SameAnswersAndSameRandomBytesGiveTheSameCommands) {
  auto run = [](std::uint8_t library_seed) {
    // The card's seed stays at 7 in each run, so any difference between runs can come only from
    // the library's random source.
    Rig r = rig(shared_pki(), {}, 7);
    CardWire wire = r.wire();
    SeededRandom random(library_seed);
    auto keys = secure_channel::establish(wire, user_table(), random);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return
    // one. The conditional below therefore has to cope with missing keys.
    EXPECT_TRUE(keys);
    return std::pair{r.log->commands, keys ? hex(keys->kenc()) + hex(keys->ssc()) : std::string()};
  };
  const auto a = run(1), b = run(1), c = run(2);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  // The commands differ because RND.IFD travels in clear inside INTERNAL AUTHENTICATE. The keys
  // differ as well, since the library's own key half is drawn from the same source.
  EXPECT_NE(a.first, c.first);
  EXPECT_NE(a.second, c.second);
}

TEST(Establish, ChipCertificateSignedWithSha1) {
  virtual_card::pki::Options o;
  o.chip_certificate_sha1 = true;
  const TestPki pki = virtual_card::pki::generate(o);
  Rig r = rig(pki);
  CardWire wire = r.wire();
  // The terminal table must come from this generated PKI: the shared one has another root and
  // would fail for a reason unrelated to SHA-1.
  EXPECT_TRUE(secure_channel::establish(wire, test::to_table(pki.user)));
}

// ---- terminal selection ---------------------------------------------------------------------

TEST(Establish, RecordOfTheCardsRootIsTriedFirstWhateverItsPlace) {
  auto table = user_table();
  std::swap(table[0], table[1]);  // the other PKI's record first
  Rig r = rig();
  CardWire wire = r.wire();
  ASSERT_TRUE(secure_channel::establish(wire, table));
  // The trailing 04 in the prefix matters. It matches the root reference command but not the MSE
  // that names the CA, whose length byte is 0A, so the count equals the number of records started.
  EXPECT_EQ(r.log->count({0x00, 0x22, 0x81, 0xB6, 0x04}), 1u);  // one record presented
}

TEST(Establish, NoRootVerifiesTheCaCertificate) {
  auto table = user_table();
  table[0] = table[1];  // both records of the other PKI
  Rig r = rig();
  CardWire wire = r.wire();
  EXPECT_EQ(secure_channel::establish(wire, table), std::unexpected(Error::UnsupportedCard));
  // The roots are tested against the card's CA certificate inside the library, before the card
  // hears about any terminal. A card of an unknown PKI thus gets no security command at all.
  EXPECT_EQ(r.log->count({0x00, 0x22}), 0u) << "no MSE command";
}

TEST(Establish, RefusedRecordGivesWayToTheNextFromItsFirstCommand) {
  // Record 0's terminal certificate is damaged, so the card answers its second PSO with 6A 80.
  auto table = user_table();
  // The certificate is stored as hex text, so index 300 is one digit of byte 150. Choosing between
  // '0' and '1' guarantees that the digit changes whatever it was, while the text stays valid hex.
  table[0].ifd_certificate[300] = table[0].ifd_certificate[300] == '0' ? '1' : '0';
  {
    Rig r = rig();
    CardWire wire = r.wire();
    EXPECT_EQ(secure_channel::establish(wire, table), std::unexpected(Error::UnsupportedCard));
    const auto& c = r.log->commands;
    std::vector<std::size_t> pso;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (is(c[i], 0x00, 0x2A)) pso.push_back(i);
    }
    // A record whose root does not match the card is still tried, after the one that does. Here it
    // brings the third PSO.
    ASSERT_EQ(pso.size(), 3u);  // record 0: two; record 1: its CA certificate is refused
    EXPECT_EQ(hex(r.log->answers[pso[1]]), "6A80");
    // The next record starts over at the root reference, because the key selected for the refused
    // record would not verify the next record's CA.
    EXPECT_EQ(c[pso[1] + 1], kSetRootReference);
    EXPECT_EQ(hex(r.log->answers[pso[2]]), "6A80");
    // Without an accepted terminal certificate the library must not go on to choose keys for
    // authentication.
    EXPECT_EQ(r.log->count({0x00, 0x22, 0xC1, 0xA4}), 0u);
  }
  {
    // With the PIN terminal of the same PKI as record 1, that record is accepted.
    table[1] = pin_table()[0];
    // A new rig, so that the counts and the card's state from the first block do not carry over.
    // Record 0 is still damaged, which makes success here proof that record 1 was used.
    Rig r = rig();
    CardWire wire = r.wire();
    ASSERT_TRUE(secure_channel::establish(wire, table));
    EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().pin[0]) + " authentications=1");
  }
}

// ---- failures -------------------------------------------------------------------------------

TEST(Establish, FailuresByStep) {
  struct Case {
    const char* name;
    CardWire::Rewrite rewrite;
    // The rows fix which error each step gives. An unexpected chip info or a failed cryptographic
    // check means `UnsupportedCard`. A refused MSE SET AT, INTERNAL AUTHENTICATE or GET CHALLENGE,
    // or a reply too short for a status word, means `ChannelLost`. Transport errors pass through
    // unchanged.
    Error error;
  } cases[] = {
      {"chip info of 8 bytes", answer_with(0x90, 0xB8, h("5245464341524431 9000")),
       Error::UnsupportedCard},
      {"chip info refused", answer_with(0x90, 0xB8, h("6D00")), Error::UnsupportedCard},
      {"chip info of one byte", answer_with(0x90, 0xB8, h("90")), Error::ChannelLost},
      {"SELECT MF refused", answer_with(0x00, 0xA4, h("6A82")), Error::UnsupportedCard},
      {"MSE SET AT refused",
       [](ByteView c, const Bytes&) -> std::optional<Result<Bytes>> {
         // P1 C1 singles out MSE SET AT. Matching on CLA and INS alone would also refuse the
         // earlier MSE commands that load the terminal's certificates.
         if (c.size() > 3 && is(c, 0x00, 0x22) && c[2] == 0xC1) return Result<Bytes>(h("6A88"));
         return std::nullopt;
       },
       Error::ChannelLost},
      {"INTERNAL AUTHENTICATE refused", answer_with(0x00, 0x88, h("6985")), Error::ChannelLost},
      {"INTERNAL AUTHENTICATE answer of 127 bytes",
       [](ByteView c, const Bytes& a) -> std::optional<Result<Bytes>> {
         // GET RESPONSE also collects the file control data after SELECT, so the size picks out
         // the right one: 128 bytes of answer plus two of status.
         if (is(c, 0x00, 0xC0) && a.size() == 130) {
           // Dropping the first byte leaves 127 data bytes and keeps the status word 90 00 at the
           // end, so the length is the only thing wrong.
           Bytes cut(a.begin() + 1, a.end());
           return Result<Bytes>(cut);
         }
         return std::nullopt;
       },
       Error::UnsupportedCard},
      {"INTERNAL AUTHENTICATE answer not below the terminal modulus",
       [](ByteView c, const Bytes& a) -> std::optional<Result<Bytes>> {
         if (is(c, 0x00, 0xC0) && a.size() == 130) {
           Bytes all_ff(130, 0xFF);
           // The last two bytes must still read 90 00. Otherwise the case would fail on the status
           // word and never reach the comparison with the modulus.
           all_ff[128] = 0x90;
           all_ff[129] = 0x00;
           return Result<Bytes>(all_ff);
         }
         return std::nullopt;
       },
       Error::UnsupportedCard},
      {"GET CHALLENGE of 16 bytes", answer_with(0x00, 0x84, h("00112233445566778899AABBCCDDEEFF9000")),
       Error::ChannelLost},
      {"GET CHALLENGE refused", answer_with(0x00, 0x84, h("6A82")), Error::ChannelLost},
      {"EXTERNAL AUTHENTICATE answered 63 00", answer_with(0x00, 0x82, h("6300")),
       Error::UnsupportedCard},
      {"a transport error", answer_with(0x00, 0xB0, std::unexpected(Error::NoCard)), Error::NoCard},
  };
  for (auto& c : cases) {
    Rig r = rig(shared_pki(), c.rewrite);
    CardWire wire = r.wire();
    EXPECT_EQ(secure_channel::establish(wire, user_table()), std::unexpected(c.error)) << c.name;
  }
}

TEST(Establish, ChipInfoOfEightBytesStopsAtOnce) {
  Rig r = rig(shared_pki(), answer_with(0x90, 0xB8, h("524546434152443190 00")));
  CardWire wire = r.wire();
  EXPECT_EQ(secure_channel::establish(wire, user_table()), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(r.log->commands.size(), 1u);
}

TEST(Establish, CardRefusesAWrongChallengeAnswer) {
  // One bit of RND.ICC changed on the way: the card's check of EXTERNAL AUTHENTICATE fails.
  Rig r = rig(shared_pki(), [](ByteView c, const Bytes& a) -> std::optional<Result<Bytes>> {
    if (is(c, 0x00, 0x84)) {
      Bytes changed = a;
      // The library hashes the changed challenge into its reply while the card hashes the one it
      // issued, so the two hashes cannot match.
      changed[0] ^= 0x01;
      return Result<Bytes>(changed);
    }
    return std::nullopt;
  });
  CardWire wire = r.wire();
  EXPECT_EQ(secure_channel::establish(wire, user_table()), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(hex(r.log->answers.back()), "6300");
  // The refusal leaves no trace in the card: no session, no terminal and no authentication
  // counted.
  EXPECT_EQ(card_status(*r.card), "sm=0 ifd=- authentications=0");
}

TEST(Establish, ChipKeyOfAnotherSizeStopsBeforeMseSetAt) {
  virtual_card::pki::Options o;
  o.chip_bits = 2048;
  const TestPki pki = virtual_card::pki::generate(o);
  Rig r = rig(pki);
  CardWire wire = r.wire();
  EXPECT_EQ(secure_channel::establish(wire, test::to_table(pki.user)),
            std::unexpected(Error::UnsupportedCard));
  // Together with the next check this places the key size test between loading the terminal
  // certificates and MSE SET AT.
  EXPECT_EQ(r.log->count({0x00, 0x22, 0xC1, 0xA4}), 0u);
  EXPECT_EQ(r.log->count({0x00, 0x2A, 0x00, 0xAE}), 2u);  // the terminal was loaded first
}

TEST(Establish, RecoveredBlockWithoutTrailer) {
  // A copy, because the trailer is changed next and the shared PKI serves the other tests too.
  TestPki pki = shared_pki();
  pki.card.internal_auth_trailer = 0xBD;
  Rig r = rig(pki);
  CardWire wire = r.wire();
  EXPECT_EQ(secure_channel::establish(wire, user_table()), std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(r.log->count({0x00, 0x84}), 0u) << "stopped before GET CHALLENGE";
}

TEST(Establish, RandomSourceFailureIsChannelLost) {
  for (int call : {0, 1, 2}) {  // RND.IFD, PRND2, Kifd
    Rig r = rig();
    CardWire wire = r.wire();
    // The second argument is the index of the draw that fails, so each pass breaks a different one
    // of the three draws.
    SeededRandom random(3, call);
    EXPECT_EQ(secure_channel::establish(wire, user_table(), random),
              std::unexpected(Error::ChannelLost))
        << call;
  }
}

// ---- recover_kicc and the other pieces ------------------------------------------------------

TEST(RecoverKicc, BothSigMinCandidatesAndTheHash) {
  const auto& chip = shared_pki().card.chip_key;
  const auto icc = crypto::RsaPublicKey::from_be(chip.n, chip.e);
  const Bytes rnd_ifd = h("0102030405060708"), sn_ifd = h("1112131415161718");
  Bytes prnd1(62, 0x33), kicc(32);
  // Bytes 1 to 32, all different, so a key cut out of the block at the wrong offset cannot compare
  // equal.
  for (std::size_t i = 0; i < kicc.size(); ++i) kicc[i] = static_cast<std::uint8_t>(i + 1);
  // Builds the 128-byte block the card signs: 6A, 62 bytes of padding, the 32-byte key half, a
  // 32-byte hash and the trailer, 1 + 62 + 32 + 32 + 1. The hash also covers RND.IFD and the
  // terminal serial, which are not in the block, so the receiver must supply them.
  auto block_for = [&](std::uint8_t last, ByteView hash_rnd) {
    Bytes block{0x6A};
    block.insert(block.end(), prnd1.begin(), prnd1.end());
    block.insert(block.end(), kicc.begin(), kicc.end());
    auto hash = crypto::sha256({ByteView(prnd1), ByteView(kicc), hash_rnd, ByteView(sn_ifd)});
    block.insert(block.end(), hash.begin(), hash.end());
    block.push_back(last);
    return *virtual_card::dnie::rsa_private(chip, block);  // SIG, by the card's own code
  };
  const Bytes sig = block_for(0xBC, rnd_ifd);
  // The card sends the smaller of SIG and the modulus minus SIG, and the receiver cannot tell
  // which it got. Recovery must give the same key from both values.
  const Bytes other = *virtual_card::dnie::complement(chip, sig);
  for (const Bytes& value : {sig, other}) {
    auto got = secure_channel::recover_kicc(crypto::BigUint::from_be(value), icc, rnd_ifd, sn_ifd);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(hex(*got), hex(kicc));
  }
  // Only the last byte of RND.IFD differs, 09 for 08. The block itself is well formed, so it is
  // the hash that rejects an answer made for another challenge.
  EXPECT_EQ(secure_channel::recover_kicc(crypto::BigUint::from_be(sig), icc, h("0102030405060709"),
                                         sn_ifd),
            std::unexpected(Error::UnsupportedCard));
  const Bytes no_trailer = block_for(0xBD, rnd_ifd);
  EXPECT_EQ(secure_channel::recover_kicc(crypto::BigUint::from_be(no_trailer), icc, rnd_ifd, sn_ifd),
            std::unexpected(Error::UnsupportedCard));
  // Not below the modulus.
  EXPECT_EQ(secure_channel::recover_kicc(crypto::BigUint::from_be(chip.n), icc, rnd_ifd, sn_ifd),
            std::unexpected(Error::UnsupportedCard));
}

TEST(VerifySignedBy, ComponentChainAndItsFaults) {
  const auto& pki = shared_pki();
  auto ca = x509::parse(pki.ca_component_certificate);
  auto icc = x509::parse(pki.icc_component_certificate);
  ASSERT_TRUE(ca && icc);
  // The table holds only the root's modulus, so the exponent 65537 is given here.
  const auto root = crypto::RsaPublicKey::from_be(pki.user[0].root_modulus, h("010001"));
  const auto other_root = crypto::RsaPublicKey::from_be(pki.user[1].root_modulus, h("010001"));
  EXPECT_TRUE(secure_channel::verify_signed_by(*ca, root));
  EXPECT_TRUE(secure_channel::verify_signed_by(*icc, ca->public_key));
  EXPECT_EQ(secure_channel::verify_signed_by(*ca, other_root), std::unexpected(Error::UnsupportedCard));
  // The chip's certificate is signed by the CA and not by the root, so skipping a link of the
  // chain must fail.
  EXPECT_EQ(secure_channel::verify_signed_by(*icc, root), std::unexpected(Error::UnsupportedCard));
  auto tampered = *icc;
  // A single changed bit in the signed part, with signature and key intact, must be enough to
  // fail.
  tampered.tbs[tampered.tbs.size() / 2] ^= 0x01;
  EXPECT_EQ(secure_channel::verify_signed_by(tampered, ca->public_key),
            std::unexpected(Error::UnsupportedCard));
  auto short_signature = *icc;
  short_signature.signature.pop_back();
  EXPECT_EQ(secure_channel::verify_signed_by(short_signature, ca->public_key),
            std::unexpected(Error::UnsupportedCard));
  auto wrong_hash = *icc;
  // The signature is still the right one, but it is checked against the other hash algorithm.
  wrong_hash.uses_sha256 = !wrong_hash.uses_sha256;
  EXPECT_EQ(secure_channel::verify_signed_by(wrong_hash, ca->public_key),
            std::unexpected(Error::UnsupportedCard));
}

TEST(ExternalAuthMessage, LayoutAndHash) {
  const Bytes prnd2(62, 0x44), kifd(32, 0x55), rnd_icc = h("0102030405060708"),
              sn_icc = h("0052454643415244");
  const SecretBytes m = secure_channel::external_auth_message(prnd2, kifd, rnd_icc, sn_icc);
  ASSERT_EQ(m.size(), 128u);
  EXPECT_EQ(m.front(), 0x6A);
  EXPECT_EQ(m.back(), 0xBC);
  Bytes all;
  // The order of the hashed fields is part of the protocol. The card's serial comes last and is
  // not carried in the message.
  for (const Bytes* p : {&prnd2, &kifd, &rnd_icc, &sn_icc}) all.insert(all.end(), p->begin(), p->end());
  const auto hash = virtual_card::dnie::sha256(all);
  // The hash begins after 6A, 62 bytes of PRND2 and 32 of Kifd: 1 + 62 + 32 = 95. It ends at 126,
  // just before the BC at 127.
  EXPECT_EQ(hex(ByteView(m).subspan(95, 32)), hex(hash));
}

// ---- opening with the retry rule ------------------------------------------------------------

struct Hooks {
  pcsc_card::SharedExchange exchange = std::make_shared<pcsc_card::Locked<pcsc_card::Exchange>>();
  // Raised once EXTERNAL AUTHENTICATE goes out. The opener retries only while it is down, so a
  // session the card may already have accepted is not silently attempted again.
  pcsc_card::SharedFlag flag = std::make_shared<std::atomic<bool>>(false);
  // The opener raises this through a reference. It counts repeated attempts, not the first one.
  std::uint32_t retries = 0;
};

std::unique_ptr<transport::CardTransport> watched(Rig& r, Hooks& hooks,
                                                  std::shared_ptr<bool> alive = nullptr) {
  // The wire is built here and not by `Rig::owned()` because `Watched` wraps the concrete wire
  // type. Each exchange then passes through the hooks before it reaches the card.
  return std::make_unique<pcsc_card::Watched<CardWire>>(CardWire(r.card, r.log, r.rewrite, alive),
                                                        hooks.exchange, hooks.flag);
}

TEST(OpenObserved, RetryRules) {
  struct Case {
    const char* name;
    CardWire::Rewrite rewrite;
    bool opens;
    std::uint32_t retries;
    // One more than `retries` in each row, since each attempt starts with GET CHIP INFO. Counting
    // it on the wire checks the reported number independently.
    std::size_t attempts;  // GET CHIP INFO sent
  } cases[] = {
      {"69 88 before EXTERNAL AUTHENTICATE, once", answer_with(0x00, 0x88, h("6988"), 1), true, 1, 2},
      {"69 87 before EXTERNAL AUTHENTICATE, once", answer_with(0x00, 0x84, h("6987"), 1), true, 1, 2},
      {"69 88 before EXTERNAL AUTHENTICATE, every time", answer_with(0x00, 0x88, h("6988")), false, 1, 2},
      {"69 88 of EXTERNAL AUTHENTICATE", answer_with(0x00, 0x82, h("6988"), 1), false, 0, 1},
      {"another status word", answer_with(0x00, 0x84, h("6A82"), 1), false, 0, 1},
      {"69 88 then a reply too short for a status word",
       [n = std::make_shared<int>(0)](ByteView c, const Bytes&) -> std::optional<Result<Bytes>> {
         // The first GET CHALLENGE gets 69 88 and starts the retry. The second finds the counter
         // at 1, falls to the next line and gets a lone byte, which ends the opening without
         // another attempt.
         if (is(c, 0x00, 0x84) && (*n)++ == 0) return Result<Bytes>(h("6988"));
         if (is(c, 0x00, 0x84)) return Result<Bytes>(h("90"));
         return std::nullopt;
       },
       false, 1, 2},
  };
  for (auto& c : cases) {
    Rig r = rig(shared_pki(), c.rewrite);
    Hooks hooks;
    // Starts false, so reading true later shows that the transport was really created and is still
    // held.
    auto alive = std::make_shared<bool>(false);
    auto channel = SecureChannel::open_observed(watched(r, hooks, alive), user_table(), hooks.exchange,
                                                hooks.flag, hooks.retries);
    EXPECT_EQ(channel.has_value(), c.opens) << c.name;
    EXPECT_EQ(hooks.retries, c.retries) << c.name;
    EXPECT_EQ(r.log->count({0x90, 0xB8}), c.attempts) << c.name;
    EXPECT_EQ(*alive, c.opens) << c.name << ": a failed opening drops the transport";
    if (channel) {
      // Reading a file shows that the channel works after a retry, with keys from the second
      // attempt and not left over from the first.
      auto certificate = read_chip_certificate(*channel);
      EXPECT_TRUE(certificate) << c.name;
    }
  }
}

TEST(OpenObserved, CardLeftInASessionIsRetriedOnce) {
  // The card still runs an earlier session on this connection: it answers the plain
  // GET CHIP INFO with 69 88 and drops that session, and the second attempt succeeds.
  Rig r = rig();
  Hooks hooks;
  auto transport = watched(r, hooks);
  // Goes through the watched transport, so the flag ends up raised just as after a real opening.
  ASSERT_TRUE(secure_channel::establish(*transport, user_table()));
  ASSERT_TRUE(hooks.flag->load());
  // Were it left up, the 69 88 below would count as coming after EXTERNAL AUTHENTICATE and no
  // retry would follow.
  hooks.flag->store(false);  // as the opener does before a new attempt
  // Cleared so that `front()` below is the first answer of the new opening.
  r.log->commands.clear();
  r.log->answers.clear();
  auto channel = SecureChannel::open_observed(std::move(transport), pin_table(), hooks.exchange,
                                              hooks.flag, hooks.retries);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(hooks.retries, 1u);
  EXPECT_EQ(hex(r.log->answers.front()), "6988");
  EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().pin[0]) + " authentications=2");
}

TEST(OpenRetrying, KindPicksTheProcessTable) {
  ASSERT_TRUE(terminal::set_tables(test::to_tables(shared_pki())));
  // Kind 0 selects the user table and any other value the PIN table; 7 stands for a value with no
  // meaning of its own.
  for (std::uint8_t kind : {0, 1, 7}) {
    Rig r = rig();
    Hooks hooks;
    auto channel = SecureChannel::open_retrying(watched(r, hooks), kind, hooks.exchange, hooks.flag,
                                                hooks.retries);
    ASSERT_TRUE(channel) << channel.error();
    const auto& record = kind == 0 ? shared_pki().user[0] : shared_pki().pin[0];
    EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(record) + " authentications=1");
  }
}

// ---- switching ------------------------------------------------------------------------------

TEST(Switch, UserToPinAndBackInsideTheChannel) {
  Rig r = rig();
  Hooks hooks;
  auto opened = SecureChannel::open_observed(watched(r, hooks), user_table(), hooks.exchange,
                                             hooks.flag, hooks.retries);
  ASSERT_TRUE(opened);
  // Marks where the plain opening ends, so the loop at the end looks only at traffic after it.
  const std::size_t plain_part = r.log->commands.size();
  // A copy, because `switch_` takes the channel over and a view into its keys would not outlive
  // it.
  const Bytes first_kenc(opened->keys()->kenc().begin(), opened->keys()->kenc().end());

  // Lowered after the opening raised it, so finding it up later can only be the work of the
  // switch.
  hooks.flag->store(false);
  auto pin = SecureChannel::switch_(std::move(*opened), pin_table());
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_TRUE(hooks.flag->load()) << "the protected EXTERNAL AUTHENTICATE raised the flag";
  EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().pin[0]) + " authentications=2");
  EXPECT_NE(hex(pin->keys()->kenc()), hex(first_kenc));
  ASSERT_TRUE(read_chip_certificate(*pin));

  auto user = SecureChannel::switch_(std::move(*pin), user_table());
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().user[0]) + " authentications=3");
  auto certificate = read_chip_certificate(*user);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(*certificate, shared_pki().icc_component_certificate);

  // After the first opening every command on the wire is protected (GET CHIP INFO as 9C),
  // or a plain GET RESPONSE collecting a protected answer.
  for (std::size_t i = plain_part; i < r.log->commands.size(); ++i) {
    const Bytes& c = r.log->commands[i];
    // The bits 0C in the class byte mark a protected command: 00 becomes 0C and 90 becomes 9C. GET
    // RESPONSE stays plain because it only fetches bytes already protected.
    EXPECT_TRUE((c[0] & 0x0C) == 0x0C || (c[0] == 0x00 && c[1] == 0xC0)) << i << ": " << hex(c);
  }
  // One for each of the two switches. The plain GET CHIP INFO of the opening has class 90 and is
  // not counted.
  EXPECT_EQ(r.log->count({0x9C, 0xB8}), 2u);
  EXPECT_EQ(r.log->count({0x0C, 0x82}), 2u);
}

TEST(Switch, ProcessTablesBothWays) {
  // Set here as well, so the test does not depend on another having filled the process-wide tables
  // first.
  ASSERT_TRUE(terminal::set_tables(test::to_tables(shared_pki())));
  Rig r = rig();
  Hooks hooks;
  auto channel = SecureChannel::open_retrying(watched(r, hooks), 0, hooks.exchange, hooks.flag,
                                              hooks.retries);
  ASSERT_TRUE(channel);
  auto pin = SecureChannel::switch_to_pin(std::move(*channel));
  ASSERT_TRUE(pin);
  EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().pin[0]) + " authentications=2");
  auto user = SecureChannel::switch_to_user(std::move(*pin));
  ASSERT_TRUE(user);
  EXPECT_EQ(card_status(*r.card), "sm=1 ifd=" + ifd_of(shared_pki().user[0]) + " authentications=3");
}

TEST(Switch, LostChannelSendsNothingAndDropsTheTransport) {
  Rig r = rig();
  CardWire wire = r.wire();
  auto keys = secure_channel::establish(wire, user_table());
  ASSERT_TRUE(keys);
  auto alive = std::make_shared<bool>(false);
  SecureChannel channel(std::move(*keys), r.owned(alive));
  r.card->on_power_event(virtual_card::PowerEvent::Reset);  // the card forgets the session
  // The card no longer knows the session and cannot answer with a protected reply. The channel
  // treats that as a loss and closes for good.
  EXPECT_EQ(channel.transmit(h("0084000008")), std::unexpected(Error::ChannelLost));
  ASSERT_FALSE(channel.is_open());
  // Taken after the failed exchange, so the comparison below covers only what `switch_` sends.
  const std::size_t sent = r.log->commands.size();
  EXPECT_EQ(SecureChannel::switch_(std::move(channel), pin_table()), std::unexpected(Error::ChannelLost));
  EXPECT_EQ(r.log->commands.size(), sent);
  EXPECT_FALSE(*alive);
}

TEST(Switch, RefusedSwitchDropsTheTransport) {
  Rig r = rig();
  CardWire wire = r.wire();
  auto keys = secure_channel::establish(wire, user_table());
  ASSERT_TRUE(keys);
  auto alive = std::make_shared<bool>(false);
  SecureChannel channel(std::move(*keys), r.owned(alive));
  auto foreign = pin_table();
  // Leaves only records of the other PKI, so the switch fails at the root check although the old
  // channel was still working.
  foreign[0] = foreign[1];
  EXPECT_EQ(SecureChannel::switch_(std::move(channel), foreign), std::unexpected(Error::UnsupportedCard));
  // `switch_` consumes the channel even when it fails. The caller gets neither the old session nor
  // the new one and has to open the card again.
  EXPECT_FALSE(*alive);
}

TEST(SecureChannelCounter, GrowsByTwoPerExchange) {
  Rig r = rig();
  CardWire wire = r.wire();
  auto keys = secure_channel::establish(wire, user_table());
  ASSERT_TRUE(keys);
  // Copied before the keys move into the channel, which then advances its own counter.
  const Bytes start(keys->ssc().begin(), keys->ssc().end());
  SecureChannel channel(std::move(*keys), r.owned());
  constexpr unsigned kExchanges = 5;
  for (unsigned i = 0; i < kExchanges; ++i) ASSERT_TRUE(channel.transmit(h("0084000008")));
  // The low 8 bytes, subtracted modulo 2^64, give the growth even across a carry.
  auto low = [](ByteView s) {
    std::uint64_t v = 0;
    // The counter is 16 bytes, big-endian, so bytes 8 to 15 are its low half.
    for (std::size_t i = 8; i < 16; ++i) v = v << 8 | s[i];
    return v;
  };
  // One step for the command and one for the answer, so five exchanges add 10. From
  // FFFFFFFFFFFFFFFE the low half wraps to 8, and 8 minus the start is still 10 in unsigned
  // arithmetic.
  EXPECT_EQ(low(channel.keys()->ssc()) - low(start), 2u * kExchanges);
}

}  // namespace
