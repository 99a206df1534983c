// The card's holder side on its own: files, PIN counter, signatures that OpenSSL accepts
// with the certificates' keys, and the channel each command needs.

#include "dnie_applet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "bytes.hpp"
#include "virtual_card/holder_pki.hpp"

using namespace virtual_card;

namespace {

Bytes h(const char* text) { return *parse_hex(text); }
Bytes sw(const Bytes& r) { return Bytes(r.end() - 2, r.end()); }
Bytes payload(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

const HolderPki& pki() {
  static const HolderPki p = [] {
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("vcard-applet-" + std::to_string(getpid()));
    auto made = make_holder_pki(dir);
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return *made;
  }();
  return p;
}

DnieApplet applet() {
  auto a = DnieApplet::load(pki().dir);
  EXPECT_TRUE(a) << a.error();
  return std::move(*a);
}

Bytes verify_cmd(const std::string& pin) {
  Bytes c(5 + pin.size());
  c[1] = 0x20;
  c[4] = static_cast<std::uint8_t>(pin.size());
  std::copy(pin.begin(), pin.end(), c.begin() + 5);
  return c;
}

Bytes select(std::uint16_t fid) {
  return {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(fid >> 8),
          static_cast<std::uint8_t>(fid)};
}

// SELECT with FCI, then READ BINARY in chunks of `le`.
Bytes read_file(DnieApplet& a, std::uint16_t fid, std::size_t le = 223) {
  Bytes fci = a.respond(select(fid));
  EXPECT_EQ(sw(fci), h("90 00"));
  EXPECT_GE(fci.size(), 11u);
  const std::size_t size = static_cast<std::size_t>(fci[7] << 8 | fci[8]);
  Bytes out;
  while (out.size() < size) {
    const std::size_t n = std::min(le, size - out.size());
    Bytes r = a.respond(Bytes{0x00, 0xB0, static_cast<std::uint8_t>(out.size() >> 8),
                              static_cast<std::uint8_t>(out.size()), static_cast<std::uint8_t>(n)});
    EXPECT_EQ(sw(r), h("90 00"));
    if (sw(r) != h("90 00")) break;
    const Bytes d(r.begin(), r.end() - 2);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

Bytes sha256_digest_info(std::uint8_t fill) {
  Bytes d = h("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  d.insert(d.end(), 32, fill);
  return d;
}

TEST(DnieApplet, ServesThePkcs15FilesInsideASecureChannelOnly) {
  DnieApplet a = applet();
  const Bytes aid = h("00 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35");
  EXPECT_EQ(sw(a.respond(aid)), h("90 00"));
  EXPECT_EQ(sw(a.respond(select(0x5031))), h("90 00"));
  EXPECT_EQ(a.respond(h("00 B0 00 00 10")), h("69 82"));  // plain: refused

  a.set_channel(ChannelKind::User);
  EXPECT_EQ(sw(a.respond(aid)), h("90 00"));
  const Bytes odf = read_file(a, 0x5031);
  EXPECT_EQ(odf, h("A0 06 30 04 04 02 60 01 A4 06 30 04 04 02 60 04"));
  const Bytes cdf = read_file(a, 0x6004);
  // The three certificate paths: relative, absolute, relative.
  auto contains = [&](const Bytes& needle) {
    return std::search(cdf.begin(), cdf.end(), needle.begin(), needle.end()) != cdf.end();
  };
  EXPECT_TRUE(contains(h("30 04 04 02 60 81")));
  EXPECT_TRUE(contains(h("30 06 04 04 3F 00 60 82")));
  EXPECT_TRUE(contains(h("30 04 04 02 60 80")));

  // From the MF: the plain authentication certificate and the compressed signing one.
  EXPECT_EQ(a.respond(h("00 A4 00 0C 02 3F 00")), h("90 00"));
  EXPECT_EQ(read_file(a, 0x6081), pki().auth_certificate);
  const Bytes stored = read_file(a, 0x6082, 255);
  ASSERT_GT(stored.size(), 8u);
  const std::size_t u = stored[0] | stored[1] << 8 | stored[2] << 16 | std::size_t{stored[3]} << 24;
  const std::size_t c = stored[4] | stored[5] << 8 | stored[6] << 16 | std::size_t{stored[7]} << 24;
  EXPECT_EQ(u, pki().sign_certificate.size());
  EXPECT_EQ(c, stored.size() - 8);
  Bytes inflated(u);
  uLongf len = u;
  ASSERT_EQ(uncompress(inflated.data(), &len, stored.data() + 8, static_cast<uLong>(c)), Z_OK);
  EXPECT_EQ(inflated, pki().sign_certificate);
  EXPECT_EQ(read_file(a, 0x6080), pki().ca_certificate);

  // A read past what is left answers the rest with 62 82; unknown files are 6A 82.
  EXPECT_EQ(sw(a.respond(select(0x6081))), h("90 00"));
  const std::size_t size = pki().auth_certificate.size();
  Bytes tail = a.respond(Bytes{0x00, 0xB0, static_cast<std::uint8_t>((size - 3) >> 8),
                               static_cast<std::uint8_t>(size - 3), 0x10});
  EXPECT_EQ(tail.size(), 5u);
  EXPECT_EQ(sw(tail), h("62 82"));
  EXPECT_EQ(a.respond(select(0x6099)), h("6A 82"));
}

TEST(DnieApplet, PlainFilesAreReadableOutsideAChannelButThePinIsNot) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vcard-applet-plain-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::copy(pki().dir, dir);
  std::ofstream(dir / "options", std::ios::app) << "plain files\n";
  auto loaded = DnieApplet::load(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  DnieApplet& a = *loaded;

  EXPECT_EQ(sw(a.respond(h("00 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35"))), h("90 00"));
  EXPECT_EQ(read_file(a, 0x5031), h("A0 06 30 04 04 02 60 01 A4 06 30 04 04 02 60 04"));
  EXPECT_EQ(a.respond(h("00 A4 00 0C 02 3F 00")), h("90 00"));
  EXPECT_EQ(read_file(a, 0x6081), pki().auth_certificate);
  EXPECT_EQ(a.respond(verify_cmd(pki().pin)), h("69 82"));
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("69 82"));
  std::filesystem::remove_all(dir);
}

TEST(DnieApplet, CountsPinAttemptsOnThePinChannel) {
  DnieApplet a = applet();
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("69 82"));  // no secure channel
  a.set_channel(ChannelKind::User);
  EXPECT_EQ(a.respond(verify_cmd(pki().pin)), h("69 82"));  // USER channel takes no PIN
  EXPECT_EQ(a.tries(), 3u);

  a.set_channel(ChannelKind::Pin);
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("63 C3"));
  EXPECT_EQ(a.respond(verify_cmd("WRONG-PIN-01")), h("63 C2"));
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("63 C2"));
  EXPECT_EQ(a.respond(verify_cmd(pki().pin)), h("90 00"));
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("90 00"));
  EXPECT_EQ(a.tries(), 3u);  // a good PIN restores the counter

  // A reset ends the verification but not the counter.
  EXPECT_EQ(a.respond(verify_cmd("WRONG-PIN-01")), h("63 C2"));
  a.on_power_event(PowerEvent::Reset);
  EXPECT_EQ(a.channel(), ChannelKind::Plain);
  a.set_channel(ChannelKind::Pin);
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("63 C2"));

  // Blocked: the empty VERIFY says 63 C0, a PIN is refused with 69 83, even the right one.
  EXPECT_EQ(a.respond(verify_cmd("WRONG-PIN-02")), h("63 C1"));
  EXPECT_EQ(a.respond(verify_cmd("WRONG-PIN-03")), h("63 C0"));
  EXPECT_EQ(a.respond(h("00 20 00 00")), h("63 C0"));
  EXPECT_EQ(a.respond(verify_cmd(pki().pin)), h("69 83"));
  EXPECT_FALSE(a.verified());
}

TEST(DnieApplet, SignsOncePerVerificationWithTheSelectedKey) {
  DnieApplet a = applet();
  const Bytes di = sha256_digest_info(0x77);
  Bytes pso = h("00 2A 9E 9A 33");
  pso.insert(pso.end(), di.begin(), di.end());

  a.set_channel(ChannelKind::User);
  EXPECT_EQ(a.respond(h("00 22 41 B6 04 84 02 01 02")), h("90 00"));
  EXPECT_EQ(a.respond(pso), h("69 82"));  // not verified

  struct Case {
    const char* mse;
    const Bytes* certificate;
  };
  const Case cases[] = {{"00 22 41 B6 04 84 02 01 01", &pki().auth_certificate},
                        {"00 22 41 B6 04 84 02 01 02", &pki().sign_certificate}};
  for (const Case& c : cases) {
    a.set_channel(ChannelKind::Pin);
    EXPECT_EQ(a.respond(h("00 22 41 B6 04 84 02 01 01")), h("69 82"));  // not on the PIN channel
    ASSERT_EQ(a.respond(verify_cmd(pki().pin)), h("90 00"));
    a.set_channel(ChannelKind::User);  // a switch keeps the verification
    ASSERT_EQ(a.respond(h(c.mse)), h("90 00"));
    const Bytes r = a.respond(pso);
    ASSERT_EQ(r.size(), 258u);
    EXPECT_EQ(sw(r), h("90 00"));
    EXPECT_EQ(openssl_verify(*c.certificate, di, payload(r)), true);
    const Bytes& other = c.certificate == &pki().auth_certificate ? pki().sign_certificate
                                                                  : pki().auth_certificate;
    EXPECT_EQ(openssl_verify(other, di, payload(r)), false);
    EXPECT_EQ(a.respond(pso), h("69 82"));  // the verification is spent
  }
  EXPECT_EQ(a.signatures(), 2u);
  EXPECT_EQ(a.respond(h("00 22 41 B6 04 84 02 01 03")), h("6A 88"));
}

TEST(HolderPki, CertificatesCarryTheHolderKeyUsages) {
  // OpenSSL's own view: the authentication key signs, the signing key is non-repudiation.
  auto usage = [](const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(x, nullptr);
    const std::uint32_t ku = X509_get_key_usage(x);
    X509_free(x);
    return ku;
  };
  EXPECT_EQ(usage(pki().auth_certificate), std::uint32_t{KU_DIGITAL_SIGNATURE});
  EXPECT_EQ(usage(pki().sign_certificate), std::uint32_t{KU_NON_REPUDIATION});
  EXPECT_EQ(usage(pki().ca_certificate), std::uint32_t{KU_KEY_CERT_SIGN | KU_CRL_SIGN});
}

}  // namespace
