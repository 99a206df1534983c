/*
 * Generates matching key material for both ends of the device authentication, so that card and
 * library can be set up from one TestPki. generate makes the component keys and certificates, then
 * calls terminal_side twice: once with the modulus of the card's component root and once with that
 * of an unrelated root. Each call builds a terminal root, a CA and two terminals by way of
 * card_verifiable_certificate. The first result also supplies the card's terminal root, while
 * settings_json writes the records of both as text.
 */
#include "virtual_card/test_pki.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "dnie_crypto.hpp"
#include "ovek/hex.hpp"
#include "testkit/pki.hpp"

namespace virtual_card::pki {

namespace {

using testkit::pki::bn_param;
using testkit::pki::die;
using testkit::pki::rsa_key;

// n, e and d, with d written at the modulus's size.
dnie::RsaKey material(const EVP_PKEY* key) {
  dnie::RsaKey k{bn_param(key, OSSL_PKEY_PARAM_RSA_N), bn_param(key, OSSL_PKEY_PARAM_RSA_E),
                 bn_param(key, OSSL_PKEY_PARAM_RSA_D)};
  // Big numbers come without leading zero bytes, so d can be shorter than n. With a 128-byte
  // modulus and a 127-byte d, one zero byte goes in front.
  k.d.insert(k.d.begin(), k.n.size() - k.d.size(), 0x00);
  return k;
}

// A component certificate: X.509 v3, RSA key, signed by `issuer_key`.
Bytes component_certificate(const char* subject, const char* issuer, EVP_PKEY* key,
                            EVP_PKEY* issuer_key, long serial, const EVP_MD* md) {
  // The issuer's name is given as text and not read from a certificate, so callers must repeat the
  // issuing certificate's subject exactly for the chain to match.
  const auto cert = testkit::pki::certificate({.subject = {{"C", "ES"}, {"CN", subject}},
                                               .issuer = testkit::pki::Name{{"C", "ES"}, {"CN", issuer}},
                                               .serial = serial,
                                               .not_before = -86400L,
                                               .not_after = 10L * 365 * 86400,
                                               .md = md},
                                              key, issuer_key);
  return testkit::pki::der(cert.get());
}

Bytes ascii(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

std::string hex(ByteView b) { return ovek::hex::lower(b); }

// One terminal PKI: a terminal root, a CA under it, USER and PIN terminals under the CA.
struct TerminalSide {
  dnie::RsaKey root;
  Bytes root_chr;
  TerminalRecord user, pin;
};

// With a 128-byte signature, 106 message bytes are recovered from it and 61 remain: 132 + 64 + 10
// bytes of fields, the last for an 8-byte CAR, and a 4-byte header make 210. The terminal's
// message is one byte shorter, hence 209.
constexpr std::size_t kCaMessage = 167;   // gives a 210-byte CA certificate
constexpr std::size_t kIfdMessage = 166;  // gives a 209-byte terminal certificate

// component_root_modulus goes unchanged into both records. The tag, one letter here, keeps the two
// sides' names apart and gives "ROOTA000" and "TCAA0000" for "A"; another tag length would change
// the certificate sizes.
TerminalSide terminal_side(const Bytes& component_root_modulus, const char* tag) {
  TerminalSide side;
  side.root = material(rsa_key(1024).get());
  side.root_chr = ascii((std::string("ROOT") + tag + "000").c_str());
  const dnie::RsaKey ca = material(rsa_key(1024).get());
  const Bytes ca_chr = ascii((std::string("TCA") + tag + "0000").c_str());
  const Bytes ca_certificate =
      card_verifiable_certificate(side.root, side.root_chr, ca_chr, ca, kCaMessage);
  // The USER and PIN terminals share the CA certificate but get a fresh key and a name of their
  // own.
  for (auto [record, who] : {std::pair{&side.user, "U"}, std::pair{&side.pin, "P"}}) {
    const dnie::RsaKey ifd = material(rsa_key(1024).get());
    // Four zero bytes and eight characters, such as "IFDAU000", make a 12-byte CHR.
    Bytes chr{0x00, 0x00, 0x00, 0x00};
    append(chr, ascii((std::string("IFD") + tag + who + "000").c_str()));
    *record = TerminalRecord{component_root_modulus,
                             ca_certificate,
                             ca_chr,
                             card_verifiable_certificate(ca, ca_chr, chr, ifd, kIfdMessage),
                             chr,
                             ifd.n,
                             ifd.d};
  }
  return side;
}

// The values are hex digits, so nothing needs JSON escaping.
void record_json(std::string& out, const TerminalRecord& r) {
  out += "{\"root_modulus\": \"" + hex(r.root_modulus) + "\", \"ca_certificate\": \"" +
         hex(r.ca_certificate) + "\", \"ca_chr\": \"" + hex(r.ca_chr) +
         "\", \"ifd_certificate\": \"" + hex(r.ifd_certificate) + "\", \"ifd_chr\": \"" +
         hex(r.ifd_chr) + "\", \"ifd_modulus\": \"" + hex(r.ifd_modulus) +
         "\", \"ifd_private_exponent\": \"" + hex(r.ifd_private_exponent) + "\"}";
}

}  // namespace

// Builds the message M, signs its first part together with a hash of the whole, and appends the
// rest in clear. The reader recovers the first part from the signature, joins the remainder to it
// and can then check the hash.
Bytes card_verifiable_certificate(const dnie::RsaKey& signer, ByteView car, ByteView chr,
                                  const dnie::RsaKey& subject, std::size_t message_size) {
  Bytes m{0x41};
  append(m, car);
  m.push_back(static_cast<std::uint8_t>(chr.size()));
  append(m, chr);
  // The modulus length takes two bytes, high byte first: 128 is written 00 80.
  m.insert(m.end(), {static_cast<std::uint8_t>(subject.n.size() >> 8),
                     static_cast<std::uint8_t>(subject.n.size())});
  append(m, subject.n);
  m.push_back(static_cast<std::uint8_t>(subject.e.size()));
  append(m, subject.e);
  // M cannot be cut without losing key data, so a longer one ends the run. A shorter one is filled
  // with bytes from A0 to AF that follow the position: at 152 bytes the next is A8.
  if (m.size() > message_size) die("certificate message too long");
  while (m.size() < message_size) m.push_back(static_cast<std::uint8_t>(0xA0 + m.size() % 16));

  const std::size_t k = signer.size();
  // The block must be as long as the signer's modulus: with k = 128, 1 + 106 + 20 + 1 bytes. M
  // must have at least m1 bytes for the split.
  const std::size_t m1 = k - 22;  // 6A, M1, SHA-1, BC
  Bytes block{0x6A};
  block.insert(block.end(), m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m1));
  // Covers the padded M with its remainder, not just the part inside the block.
  const auto hash = dnie::sha1(m);
  append(block, hash);
  block.push_back(0xBC);
  auto sig = dnie::rsa_private(signer, block);
  if (!sig) die("certificate signature");
  const Bytes remainder(m.begin() + static_cast<std::ptrdiff_t>(m1), m.end());

  // 81 announces one length byte, so the signature and the body below must stay under 256 bytes.
  Bytes body{0x5F, 0x37, 0x81, static_cast<std::uint8_t>(sig->size())};
  append(body, *sig);
  body.insert(body.end(), {0x5F, 0x38, static_cast<std::uint8_t>(remainder.size())});
  append(body, remainder);
  body.insert(body.end(), {0x42, static_cast<std::uint8_t>(car.size())});
  append(body, car);
  Bytes cvc{0x7F, 0x21, 0x81, static_cast<std::uint8_t>(body.size())};
  append(cvc, body);
  return cvc;
}

TestPki generate(const Options& options) {
  TestPki pki;
  const auto component_root = rsa_key(1024);
  const auto component_ca = rsa_key(1024);
  const auto chip = rsa_key(static_cast<unsigned>(options.chip_bits));
  // Only its modulus is used: it marks the second record set as belonging to another PKI.
  const auto other_root = rsa_key(1024);
  pki.ca_component_certificate = component_certificate(
      "Test Component CA", "Test Component Root", component_ca.get(), component_root.get(), 1,
      EVP_sha256());
  pki.icc_component_certificate = component_certificate(
      "Test Chip", "Test Component CA", chip.get(), component_ca.get(), 2,
      options.chip_certificate_sha1 ? EVP_sha1() : EVP_sha256());

  const TerminalSide own = terminal_side(bn_param(component_root.get(), OSSL_PKEY_PARAM_RSA_N), "A");
  const TerminalSide other = terminal_side(bn_param(other_root.get(), OSSL_PKEY_PARAM_RSA_N), "B");
  // The order matters: index 0 fits this card and index 1 does not, and settings_json keeps it.
  pki.user = {own.user, other.user};
  pki.pin = {own.pin, other.pin};

  pki.card.chip_info = options.chip_info;
  pki.card.chip_key = material(chip.get());
  pki.card.root_chr = own.root_chr;
  // The private exponent is left empty, as the card just verifies with this key.
  pki.card.terminal_root = dnie::RsaKey{own.root.n, own.root.e, {}};
  pki.card.files = {{{0x6020}, pki.ca_component_certificate},
                    {{0x601F}, pki.icc_component_certificate}};
  return pki;
}

std::string TestPki::settings_json() const {
  std::string out = "{\"terminals\": {\"user\": [";
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (i) out += ", ";
    record_json(out, user[i]);
  }
  out += "], \"pin\": [";
  for (std::size_t i = 0; i < pin.size(); ++i) {
    if (i) out += ", ";
    record_json(out, pin[i]);
  }
  return out + "]}}\n";
}

}  // namespace virtual_card::pki
