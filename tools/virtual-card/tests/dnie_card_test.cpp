// The virtual DNIe on its own: its configuration text and the card-side checks that the
// library's tests cannot see from outside.

#include <gtest/gtest.h>

#include "dnie_card.hpp"
#include "virtual_card/test_pki.hpp"

using namespace virtual_card;
using namespace virtual_card::dnie;

namespace {

Bytes h(const char* text) { return *parse_hex(text); }

const pki::TestPki& the_pki() {
  static const pki::TestPki p = pki::generate();
  return p;
}

Bytes with_data(const char* header, ByteView data) {
  Bytes out = h(header);
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(DnieConfig, RoundTripsThroughItsText) {
  DnieConfig c = the_pki().card;
  c.files.push_back({{0x5015, 0x4404}, h("01 02 03")});
  c.internal_auth_trailer = 0xBD;
  auto parsed = parse_config(format_config(c));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->chip_info, c.chip_info);
  EXPECT_EQ(parsed->chip_key.d, c.chip_key.d);
  EXPECT_EQ(parsed->terminal_root.n, c.terminal_root.n);
  EXPECT_EQ(parsed->root_chr, c.root_chr);
  ASSERT_EQ(parsed->files.size(), 3u);
  EXPECT_EQ(parsed->files[2].path, (std::vector<std::uint16_t>{0x5015, 0x4404}));
  EXPECT_EQ(parsed->internal_auth_trailer, 0xBD);
}

TEST(DnieConfig, FaultsNameTheirLine) {
  const std::string base = format_config(the_pki().card);
  EXPECT_EQ(parse_config(base + "colour 01\n").error(), "line 11: unknown item 'colour'");
  EXPECT_EQ(parse_config(base + "file 60 AA\n").error(), "line 11: bad file path");
  EXPECT_EQ(parse_config(base + "chip_info 5\n").error(), "line 11: bad hex");
  EXPECT_EQ(parse_config("root_chr 01\n").error(), "the chip key is incomplete");
}

TEST(DnieCardFiles, SelectAnswersWithChainedFciAndReadsToTheEnd) {
  DnieCard card(the_pki().card);
  const Bytes& file = the_pki().icc_component_certificate;
  EXPECT_EQ(card.respond(h("00 A4 00 0C 02 3F 00")), h("90 00"));
  EXPECT_EQ(card.respond(h("00 A4 00 00 02 60 1F")), h("61 0E"));
  Bytes fci = card.respond(h("00 C0 00 00 0E"));
  ASSERT_EQ(fci.size(), 16u);
  EXPECT_EQ(fci[7] << 8 | fci[8], static_cast<int>(file.size()));
  EXPECT_EQ(card.respond(h("00 C0 00 00 0E")), h("69 85")) << "nothing left";
  // Asking past the end gives what is left and 62 82.
  const std::size_t last = file.size() - 10;
  Bytes tail = card.respond(Bytes{0x00, 0xB0, static_cast<std::uint8_t>(last >> 8),
                                  static_cast<std::uint8_t>(last), 0x20});
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(Bytes(tail.end() - 2, tail.end()), h("62 82"));
  EXPECT_EQ(card.respond(h("00 A4 00 00 02 12 34")), h("6A 82"));
}

TEST(DnieCardCertificates, OnlyWhatTheRootSignedIsLoaded) {
  const auto& rec = the_pki().user[0];
  DnieCard card(the_pki().card);
  // The CA certificate before any MSE SET DST: no key to check it with.
  EXPECT_EQ(card.respond(with_data("00 2A 00 AE", rec.ca_certificate)), h("69 85"));
  EXPECT_EQ(card.respond(h("00 22 81 B6 04 83 02 02 0F")), h("90 00"));
  Bytes tampered = rec.ca_certificate;
  tampered[150] ^= 0x01;
  EXPECT_EQ(card.respond(with_data("00 2A 00 AE", tampered)), h("6A 80"));
  // The other PKI's CA certificate names another root.
  EXPECT_EQ(card.respond(with_data("00 2A 00 AE", the_pki().user[1].ca_certificate)), h("6A 80"));
  EXPECT_EQ(card.respond(with_data("00 2A 00 AE", rec.ca_certificate)), h("90 00"));
  // The terminal's key is unknown until its own certificate is checked.
  Bytes set_at = h("83 0C");
  set_at.insert(set_at.end(), rec.ifd_chr.begin(), rec.ifd_chr.end());
  const Bytes tail = h("84 02 02 1F 80 04 FF 44 20 4C");
  set_at.insert(set_at.end(), tail.begin(), tail.end());
  EXPECT_EQ(card.respond(with_data("00 22 C1 A4", set_at)), h("6A 88"));
  EXPECT_EQ(card.respond(with_data("00 22 81 B6", [&] {
              Bytes d = h("83 08");
              d.insert(d.end(), rec.ca_chr.begin(), rec.ca_chr.end());
              return d;
            }())),
            h("90 00"));
  EXPECT_EQ(card.respond(with_data("00 2A 00 AE", rec.ifd_certificate)), h("90 00"));
  EXPECT_EQ(card.respond(with_data("00 22 C1 A4", set_at)), h("90 00"));
  // GET CHALLENGE alone does not make EXTERNAL AUTHENTICATE possible.
  EXPECT_EQ(card.respond(h("00 84 00 00 08")).size(), 10u);
  EXPECT_EQ(card.respond(with_data("00 82 00 00", Bytes(128, 0x01))), h("69 85"));
  // A power event forgets every loaded key.
  card.on_power_event(PowerEvent::Reset);
  EXPECT_EQ(card.respond(with_data("00 22 C1 A4", set_at)), h("6A 88"));
  EXPECT_EQ(card.status(), "sm=0 ifd=- authentications=0");
}

TEST(DnieCardSecureMessaging, ProtectedCommandWithoutASession) {
  DnieCard card(the_pki().card);
  EXPECT_EQ(card.respond(h("0C 84 00 00 0D 97 01 08 8E 08 00 00 00 00 00 00 00 00")), h("69 88"));
}

}  // namespace
