/*
 * Checks how certificates are read from a DNIe card, from the lowest layer up: splitting bytes
 * into tag-length-value records, decoding file paths, following the object directory to the
 * certificate directories and on to the certificates, then unpacking and summarising them. The
 * parsing tests are tables of input and expected result run by a loop. The reading tests drive
 * read_path and read_certificate against a FakeCardFiles, whose sent list shows which commands
 * went out and in what order. That list keeps growing, so a test that counts commands starts with
 * a fresh card or clears it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "card_file_fakes.hpp"
#include "dnie_core/certificate_files.hpp"
#include "pkcs15_builders.hpp"

using namespace dnie_core;
using namespace dnie_core::test;
using certificates::FilePath;
using types::KeyKind;

namespace {

const Result<std::vector<FilePath>> kUnsupportedPaths = std::unexpected(Error::UnsupportedCard);

// Builds a path from two-byte file identifiers, outermost first. Without a range the path stands
// for the whole file.
FilePath fp(std::vector<certificates::FileId> ids,
            std::optional<FilePath::Range> range = std::nullopt) {
  return FilePath{std::move(ids), range};
}

// Flattens parsed records into text that a table row can state. A record gives its tag, a colon,
// its content and a blank, so 3001AA 0400 becomes "30:AA 04: ". Input without records gives an
// empty string, which is distinct from "error".
std::string records_text(ByteView bytes) {
  auto r = certificates::records(bytes);
  if (!r) return "error";
  std::string out;
  for (const auto& rec : *r) out += hex(ByteView(&rec.tag, 1)) + ":" + hex(rec.content) + " ";
  return out;
}

// Fixes where parsing stops and where it fails. A 00 or FF in tag position ends the list without
// an error, so one trailing FF is accepted while one trailing 30, a tag without a length, is an
// error.
TEST(Records, Table) {
  struct Case {
    const char* bytes;
    const char* records;
  } cases[] = {
      {"", ""},
      {"3000", "30: "},
      {"3001AA 0400", "30:AA 04: "},
      {"A40130 FFFFFF", "A4:30 "},      // padding
      {"3000 0000", "30: "},
      {"3000 FF", "30: "},              // one padding byte
      {"00 3000", ""},                  // padding first: nothing is read
      {"308101AA", "30:AA "},           // non-minimal length
      {"3000 30", "error"},             // a single leftover byte
      {"3005 01", "error"},             // content does not fit
      {"3080", "error"},                // indefinite length
      {"3083000001AA", "error"},        // three length bytes
  };
  for (const auto& c : cases) EXPECT_EQ(records_text(h(c.bytes)), c.records) << c.bytes;
}

// parse_path takes the content of a Path SEQUENCE: an OCTET STRING of two-byte identifiers, then
// optionally an index (tag 02) and a length (tag 80), which must come together and in that order.
// In 02020100 80020300 the index is 0x0100 = 256 and the length 0x0300 = 768. Both take one to
// three bytes and are read as unsigned, so FFFFFF is 16777215 and not a negative number.
TEST(ParsePath, Table) {
  const Result<FilePath> bad = std::unexpected(Error::UnsupportedCard);
  struct Case {
    const char* content;
    Result<FilePath> path;
  } cases[] = {
      {"04026004", fp({{0x60, 0x04}})},
      {"04063F0050156004", fp({{0x3F, 0x00}, {0x50, 0x15}, {0x60, 0x04}})},
      {"04026004 02020100 80020300", fp({{0x60, 0x04}}, FilePath::Range{256, 768})},
      {"04026004 020100 800101", fp({{0x60, 0x04}}, FilePath::Range{0, 1})},
      {"04026004 0203FFFFFF 8003FFFFFF", fp({{0x60, 0x04}}, FilePath::Range{0xFFFFFF, 0xFFFFFF})},
      {"0400", bad},                           // no identifier
      {"0403600460", bad},                     // odd length
      {"0401 60", bad},
      {"05026004", bad},                       // not an OCTET STRING
      {"", bad},
      {"04026004 020100", bad},                // index without length
      {"04026004 800101 020100", bad},         // length before index
      {"04026004 0200 800101", bad},           // empty index
      {"04026004 020100 8000", bad},           // empty length
      {"04026004 020401000000 800101", bad},   // index of 4 bytes
      {"04026004 020100 80040100000000", bad}, // length of 4 bytes
      {"04026004 020100 810101", bad},         // length with another tag
      {"04026004 0205 0100", bad},             // index does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(certificates::parse_path(h(c.content)), c.path) << c.content;
}

// Collects the paths of the A4 entries in file order and skips records with other tags, even when
// they hold a good path. The result is all or nothing: a broken record after a good entry loses
// the path already found. An empty file is no error and gives an empty list.
TEST(OdfCdfPaths, Table) {
  const Bytes p1 = path_sequence("7001");
  const Bytes p2 = path_sequence("3F0050157002", "020100 800140");
  struct Case {
    const char* name;
    Bytes odf;
    Result<std::vector<FilePath>> paths;
  } cases[] = {
      {"one", odf_entry(p1), std::vector{fp({{0x70, 0x01}})}},
      {"two in order, with range", join({odf_entry(p1), odf_entry(p2)}),
       std::vector{fp({{0x70, 0x01}}),
                   fp({{0x3F, 0x00}, {0x50, 0x15}, {0x70, 0x02}}, FilePath::Range{0, 0x40})}},
      {"trusted, useful and others ignored",
       join({odf_entry(p2, 0xA5), odf_entry(p2, 0xA6), odf_entry(p2, 0xA8), odf_entry(p1),
             h("3000")}),
       std::vector{fp({{0x70, 0x01}})}},
      {"padded with FF", join({odf_entry(p1), h("FFFFFFFFFFFF")}), std::vector{fp({{0x70, 0x01}})}},
      {"empty", {}, std::vector<FilePath>{}},
      {"A4 with one byte", h("A40130"), kUnsupportedPaths},
      {"A4 empty", h("A400"), kUnsupportedPaths},
      {"A4 holding no SEQUENCE", h("A40604026004 0000"), kUnsupportedPaths},
      {"SEQUENCE does not fit", h("A404 3005 0402"), kUnsupportedPaths},
      {"bad path", odf_entry(path_sequence("600400")), kUnsupportedPaths},
      {"broken record after a good one", join({odf_entry(p1), h("A405 30")}), kUnsupportedPaths},
  };
  for (const auto& c : cases) EXPECT_EQ(certificates::odf_cdf_paths(c.odf), c.paths) << c.name;
}

// A directory entry is a SEQUENCE of common attributes, class attributes, optional subclass
// attributes (A0) and type attributes (A1); the path comes first in the SEQUENCE inside A1. The
// parts before it are told apart by position, so the failing rows end the entry after one part or
// another, or leave one stray byte where the next record should start.
TEST(CdfCertificatePaths, Table) {
  const Bytes p1 = path_sequence("3F006081");
  const Bytes p2 = path_sequence("6082", "02020100 80020300");
  const Bytes common = seq({tlv(0x0C, text("x"))});
  const Bytes klass = seq({tlv(0x04, h("01"))});
  struct Case {
    const char* name;
    Bytes cdf;
    Result<std::vector<FilePath>> paths;
  } cases[] = {
      {"two entries, one with subclass attributes",
       join({cdf_entry(p1), cdf_entry(p2, true), h("FFFF")}),
       std::vector{fp({{0x3F, 0x00}, {0x60, 0x81}}),
                   fp({{0x60, 0x82}}, FilePath::Range{256, 768})}},
      {"other record tags skipped", join({tlv(0xA0, h("0102")), cdf_entry(p1)}),
       std::vector{fp({{0x3F, 0x00}, {0x60, 0x81}})}},
      {"bytes after the path ignored", seq({common, klass, tlv(0xA1, seq({p1, h("0500")}))}),
       std::vector{fp({{0x3F, 0x00}, {0x60, 0x81}})}},
      {"empty entry", h("3000"), kUnsupportedPaths},
      {"entry of one byte", h("300105"), kUnsupportedPaths},
      {"common attributes only", seq({common}), kUnsupportedPaths},
      {"one byte after common attributes", seq({common, h("05")}), kUnsupportedPaths},
      {"class attributes last", seq({common, klass}), kUnsupportedPaths},
      {"one byte after class attributes", seq({common, klass, h("A1")}), kUnsupportedPaths},
      {"subclass attributes last", seq({common, klass, tlv(0xA0, h("00"))}), kUnsupportedPaths},
      {"type attributes with another tag", seq({common, klass, tlv(0xA2, seq({p1}))}),
       kUnsupportedPaths},
      {"type attributes of one byte", seq({common, klass, h("A10130")}), kUnsupportedPaths},
      {"type attributes without SEQUENCE", seq({common, klass, tlv(0xA1, tlv(0x31, p1))}),
       kUnsupportedPaths},
      {"certificate attributes of one byte", seq({common, klass, tlv(0xA1, h("300130"))}),
       kUnsupportedPaths},
      {"value not a Path SEQUENCE", seq({common, klass, tlv(0xA1, seq({tlv(0x04, h("6081"))}))}),
       kUnsupportedPaths},
      {"value does not fit", seq({common, klass, tlv(0xA1, seq({h("3009 0402")}))}),
       kUnsupportedPaths},
      {"bad path", cdf_entry(path_sequence("60")), kUnsupportedPaths},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificates::cdf_certificate_paths(c.cdf), c.paths) << c.name;
  }
}

// A compressed file starts with two little-endian 32-bit numbers, the uncompressed size U and the
// compressed size C, followed by the zlib stream. It must give the same details as the plain DER,
// and a header that disagrees with the stream is refused.
TEST(CertificateDetails, PlainAndCompressed) {
  const Bytes der = holder_cert("GARCIA LOPEZ, JUAN (AUTENTICACION)", "critical,digitalSignature");
  const auto plain = certificates::certificate_details(der);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->der, der);

  // The true U and C. In the calls to compressed_file below, an empty brace keeps the true value,
  // while a number, 0u included, overrides it.
  const auto size = static_cast<std::uint32_t>(der.size());
  const Bytes stream = zlib_compress(der);
  const auto c = static_cast<std::uint32_t>(stream.size());
  Bytes corrupt = compressed_file(der);
  corrupt.back() ^= 0x01;  // the Adler-32 check
  // C has to fit in what follows the 8-byte header but may be smaller, so bytes after the stream
  // are ignored. With c - 1 the last stream byte is in the file and still not used: the reader
  // goes by C, not by the file length. The raw deflate row drops the 2-byte zlib header and the
  // 4-byte checksum, hence c - 6.
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
  } cases[] = {
      {"compressed", compressed_file(der), true},
      {"trailing bytes after the stream", compressed_file(der, {}, {}, h("00112233")), true},
      {"C is the file length minus 8", join({le32(size), le32(c), stream}), true},
      {"C one more than the file length minus 8", join({le32(size), le32(c + 1), stream}), false},
      {"C cuts the stream short", compressed_file(der, {}, c - 1), false},
      {"C is 0", compressed_file(der, {}, 0u), false},
      {"U one more than the inflated size", compressed_file(der, size + 1), false},
      {"U one less than the inflated size", compressed_file(der, size - 1), false},
      {"U is 0", compressed_file(der, 0u), false},
      {"corrupt stream", corrupt, false},
      {"raw deflate without the zlib header",
       join({le32(size), le32(c - 6), Bytes(stream.begin() + 2, stream.end() - 4)}), false},
      {"compressed text that is no certificate", compressed_file(text("not a certificate")),
       false},
      {"header only", join({le32(size), le32(0)}), false},
      {"shorter than a header", h("30820100"), false},
      {"empty", {}, false},
  };
  for (const auto& cs : cases) {
    const auto got = certificates::certificate_details(cs.file);
    EXPECT_EQ(got.has_value(), cs.ok) << cs.name;
    // Testing got again avoids reading a value or an error that is not there after a mismatch,
    // which the line above has already reported.
    if (cs.ok && got) {
      EXPECT_EQ(*got, *plain) << cs.name;
    }
    if (!cs.ok && !got) {
      EXPECT_EQ(got.error(), Error::UnsupportedCard) << cs.name;
    }
  }
}

// Pins the limit on the inflated size at 8192 bytes. It counts the inflated bytes, padding
// included, not the certificate inside, which is the same in both files.
TEST(CertificateDetails, UncompressedSizeLimit) {
  // A certificate followed by padding still parses, so the inflated size can be chosen.
  const Bytes der = holder_cert("MOCK DNIE (FIRMA)", "critical,nonRepudiation");
  // Grows the certificate to n bytes. n has to exceed the size of der, because resize would
  // otherwise cut the certificate.
  auto padded = [&](std::size_t n) {
    Bytes data = der;
    data.resize(n, 0x00);
    return data;
  };
  const auto at_limit = certificates::certificate_details(compressed_file(padded(8192)));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->der, der);
  EXPECT_EQ(certificates::certificate_details(compressed_file(padded(8193))),
            std::unexpected(Error::UnsupportedCard));
}

// nonRepudiation decides for Signing and wins when digitalSignature is set too; digitalSignature
// without it means Authentication. The rows with keyCertSign give no kind, which keeps CA
// certificates from being taken for the holder's.
TEST(CertificateKind, Table) {
  struct Case {
    const char* key_usage;
    std::optional<KeyKind> kind;
  } cases[] = {
      {"critical,digitalSignature", KeyKind::Authentication},
      {"critical,nonRepudiation", KeyKind::Signing},
      {"critical,digitalSignature,nonRepudiation", KeyKind::Signing},
      {"digitalSignature,keyEncipherment", KeyKind::Authentication},
      {"critical,digitalSignature,keyCertSign", std::nullopt},
      {"critical,nonRepudiation,keyCertSign,cRLSign", std::nullopt},
      {"critical,keyEncipherment", std::nullopt},
      {"", std::nullopt},  // no keyUsage at all
  };
  for (const auto& c : cases) {
    const Bytes der = holder_cert("A, B", c.key_usage);
    EXPECT_EQ(certificates::certificate_kind(der), c.kind) << c.key_usage;
  }
  EXPECT_EQ(certificates::certificate_kind(h("3000")), std::nullopt);
  // Only plain DER: a compressed file is not a certificate here.
  EXPECT_EQ(certificates::certificate_kind(
                compressed_file(holder_cert("A, B", "critical,digitalSignature"))),
            std::nullopt);
}

TEST(CertificateSummary, HolderNames) {
  struct Case {
    const char* name;
    std::vector<NameEntry> subject;
    // No value means no summary at all. A blank CN counts as missing, and GN without SN does not
    // make a name.
    std::optional<std::string> display;
  } cases[] = {
      {"surnames, forename and purpose", {utf8("2.5.4.3", "GARCIA LOPEZ, JUAN (AUTENTICACION)")},
       "JUAN GARCIA LOPEZ"},
      {"purpose only", {utf8("2.5.4.3", "MOCK DNIE (FIRMA)")}, "MOCK DNIE"},
      {"trailing comma falls back to GN and SN",
       {utf8("2.5.4.3", "SMITH,"), utf8("2.5.4.42", "ANN"), utf8("2.5.4.4", "SMITH")},
       "ANN SMITH"},
      {"trailing comma without GN stays as it is", {utf8("2.5.4.3", "SMITH,")}, "SMITH,"},
      {"parenthesis inside is kept", {utf8("2.5.4.3", "A (B) C")}, "A (B) C"},
      {"cut at the last ' ('", {utf8("2.5.4.3", "X (Y) (Z)")}, "X (Y)"},
      {"no blank before the parenthesis", {utf8("2.5.4.3", "ACME(FIRMA)")}, "ACME(FIRMA)"},
      {"unicode blanks trimmed",
       {utf8("2.5.4.3", "\u3000 P\u00c9REZ ,\u00a0ANA\t (FIRMA)\u2003")}, "ANA P\u00c9REZ"},
      {"the first CN counts", {utf8("2.5.4.3", "FIRST"), utf8("2.5.4.3", "SECOND")}, "FIRST"},
      {"GN and SN without CN", {utf8("2.5.4.42", " ANN "), utf8("2.5.4.4", "SMITH")},
       "ANN SMITH"},
      {"GN and SN win over a CN without a comma",
       {utf8("2.5.4.3", "ANN SMITH (FIRMA)"), utf8("2.5.4.42", "X"), utf8("2.5.4.4", "Y")},
       "X Y"},
      {"a CN with a comma wins over GN and SN",
       {utf8("2.5.4.3", "SMITH, ANN"), utf8("2.5.4.42", "X"), utf8("2.5.4.4", "Y")},
       "ANN SMITH"},
      {"blank CN with GN only", {utf8("2.5.4.3", "   "), utf8("2.5.4.42", "ANN")}, std::nullopt},
      {"no CN, GN or SN", {utf8("2.5.4.6", "ES"), utf8("2.5.4.5", "IDCES-1")}, std::nullopt},
  };
  for (const auto& c : cases) {
    CertRecipe spec;
    spec.subject = c.subject;
    spec.issuer = dnie_issuer();
    // This key usage gives the certificate a kind, so a missing summary can be blamed on the name.
    spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
    const auto summary = certificates::certificate_summary(make_cert(spec));
    ASSERT_EQ(summary.has_value(), c.display.has_value()) << c.name;
    if (summary) {
      EXPECT_EQ(summary->name, *c.display) << c.name;
    }
  }
}

TEST(CertificateSummary, IssuerNames) {
  struct Case {
    std::vector<NameEntry> issuer;
    const char* display;
  } cases[] = {
      {dnie_issuer(), "DIRECCION GENERAL DE LA POLICIA"},
      {{utf8("2.5.4.6", "ES"), utf8("2.5.4.10", " "), utf8("2.5.4.3", " AC DNIE 004 ")},
       "AC DNIE 004"},
      {{utf8("2.5.4.6", "ES")}, "C=ES"},
      {{utf8("2.5.4.6", "ES"), utf8("2.5.4.7", "MADRID")}, "L=MADRID, C=ES"},
  };
  for (const auto& c : cases) {
    CertRecipe spec;
    spec.subject = {utf8("2.5.4.3", "A, B")};
    spec.issuer = c.issuer;
    spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
    const auto summary = certificates::certificate_summary(make_cert(spec));
    ASSERT_TRUE(summary) << c.display;
    EXPECT_EQ(summary->issuer, c.display);
  }
}

// A summary exists only for a certificate with a kind. The key usage of a CA, one with neither
// signature bit, no key usage at all and bytes that do not parse give none.
TEST(CertificateSummary, KindTimesAndRefusals) {
  const auto signing = certificates::certificate_summary(
      holder_cert("GARCIA LOPEZ, JUAN (FIRMA)", "critical,digitalSignature,nonRepudiation"));
  ASSERT_TRUE(signing);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*signing, (certificates::CertificateSummary{"JUAN GARCIA LOPEZ",
                                                        "DIRECCION GENERAL DE LA POLICIA",
                                                        kHolderNotBefore, kHolderNotAfter,
                                                        KeyKind::Signing}));
  const auto auth =
      certificates::certificate_summary(holder_cert("A, B", "critical,digitalSignature"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->kind, KeyKind::Authentication);

  EXPECT_FALSE(certificates::certificate_summary(
      holder_cert("AC DNIE 004", "critical,digitalSignature,keyCertSign,cRLSign")));
  EXPECT_FALSE(certificates::certificate_summary(holder_cert("A, B", "critical,keyEncipherment")));
  EXPECT_FALSE(certificates::certificate_summary(holder_cert("A, B", "")));
  EXPECT_FALSE(certificates::certificate_summary(h("300330010A")));
}

// The names of holder and issuer must stay out of the debug text, and the closing ".." tells that
// fields were left out. The stream operator has to keep to this as well, since gtest can print
// values through it when a comparison fails.
TEST(CertificateSummary, DebugTextShowsNoNames) {
  const certificates::CertificateSummary s{"JUAN GARCIA LOPEZ", "DIRECCION GENERAL DE LA POLICIA",
                                           1710460800, 1868227200, KeyKind::Signing};
  const std::string expected =
      "CertificateSummary { kind: Signing, not_before: 1710460800, not_after: 1868227200, .. }";
  EXPECT_EQ(certificates::debug_text(s), expected);
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), expected);
  EXPECT_EQ(os.str().find("JUAN"), std::string::npos);
  EXPECT_EQ(os.str().find("POLICIA"), std::string::npos);
}

// ---- reading from the card ----

const Bytes& file_of(std::size_t n) {
  // Built once and kept for the whole run, so the returned references stay valid. The files are
  // prefixes of the same 2000 bytes: index 0 has 1024 bytes, 1 has 600 and 2 has them all.
  static const Bytes content = [] {
    Bytes b(2000);
    // Mixing in the high byte makes one 256-byte page differ from the next: offset 0 holds 00 and
    // offset 256 holds 01, where i alone would give 00 for both. A read that is off by 256 is thus
    // noticed.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return b;
  }();
  static const std::vector<Bytes> prefixes = {Bytes(content.begin(), content.begin() + 1024),
                                              Bytes(content.begin(), content.begin() + 600),
                                              content};
  return prefixes.at(n);
}

// The SELECT commands sent so far, as hex and in order. The second byte of a command is its
// instruction code, A4 for SELECT.
std::vector<std::string> selects(const FakeCardFiles& card) {
  std::vector<std::string> out;
  for (const Bytes& c : card.sent) {
    if (c.size() > 1 && c[1] == 0xA4) out.push_back(hex(c));
  }
  return out;
}

// The two starting points of a path. The first command selects the master file by its identifier
// 3F00. The second has 04 as its third byte, which selects by name, then the length 0C and the 12
// bytes of the PKCS#15 application identifier.
constexpr const char* kSelectMf = "00A40000023F00";
constexpr const char* kSelectApp = "00A404000CA000000063504B43532D3135";

// Two files share the identifier 6004 but differ in content, so a wrong starting point shows in
// the data as well as in the commands. The last argument picks the start for a path that does not
// begin with 3F00: true for the master file, false for the application.
TEST(ReadPath, SelectsAlongThePath) {
  FakeCardFiles card;
  card.add_file("3F00/5015/6004", file_of(1));
  card.add_file("3F00/6004", file_of(0));

  auto absolute = certificates::read_path(card, fp({{0x3F, 0x00}, {0x50, 0x15}, {0x60, 0x04}}), true);
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(*absolute, file_of(1));
  EXPECT_EQ(selects(card),
            (std::vector<std::string>{kSelectMf, "00A40000025015", "00A40000026004"}));
  // The short third chunk ends the reading; no further command is sent to probe for more.
  EXPECT_EQ(card.count_sent(0xB0), 3u);  // 223 + 223 + 154

  card.sent.clear();
  auto from_mf = certificates::read_path(card, fp({{0x60, 0x04}}), true);
  ASSERT_TRUE(from_mf);
  EXPECT_EQ(*from_mf, file_of(0));
  EXPECT_EQ(selects(card), (std::vector<std::string>{kSelectMf, "00A40000026004"}));

  card.sent.clear();
  auto from_app = certificates::read_path(card, fp({{0x60, 0x04}}), false);
  ASSERT_TRUE(from_app);
  EXPECT_EQ(*from_app, file_of(1));
  EXPECT_EQ(selects(card), (std::vector<std::string>{kSelectApp, "00A40000026004"}));
}

// The range {256, 768} covers bytes 256 to 1023. The file is read from offset 0 to the end of the
// range and the front is then cut off, so bytes before the index are read too, but none after the
// end.
TEST(ReadPath, RangeReadsOnlyUpToItsEnd) {
  FakeCardFiles card;
  card.add_file("3F00/6004", file_of(2));
  auto got = certificates::read_path(card, fp({{0x60, 0x04}}, FilePath::Range{256, 768}), true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Bytes(file_of(2).begin() + 256, file_of(2).begin() + 1024));
  // 1024 bytes in chunks of 223: four full ones and 132.
  std::vector<std::string> reads;
  // Bytes three and four of the command are the offset and the last one is the length: 00B0037C84
  // reads 0x84 = 132 bytes from 0x037C = 892, which ends at 1024.
  for (const Bytes& c : card.sent) {
    if (c[1] == 0xB0) reads.push_back(hex(c));
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"00B00000DF", "00B000DFDF", "00B001BEDF",
                                             "00B0029DDF", "00B0037C84"}));

  auto whole_file = certificates::read_path(card, fp({{0x60, 0x04}}, FilePath::Range{0, 2000}), true);
  ASSERT_TRUE(whole_file);
  EXPECT_EQ(*whole_file, file_of(2));
  auto empty = certificates::read_path(card, fp({{0x60, 0x04}}, FilePath::Range{0, 0}), true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One byte past the end of the file.
  EXPECT_EQ(certificates::read_path(card, fp({{0x60, 0x04}}, FilePath::Range{1000, 1001}), true),
            std::unexpected(Error::UnsupportedCard));
  // Index plus length is 33554430 here, and a range this far out gives the same error as one that
  // ends a single byte too late.
  EXPECT_EQ(certificates::read_path(card, fp({{0x60, 0x04}}, FilePath::Range{0xFFFFFF, 0xFFFFFF}),
                                    true),
            std::unexpected(Error::UnsupportedCard));
}

TEST(ReadPath, Failures) {
  FakeCardFiles card;
  card.add_file("3F00/5015/6004", file_of(1));
  // A path that names the master file alone, or nothing, is refused before any command goes out,
  // as the empty sent list shows.
  EXPECT_EQ(certificates::read_path(card, fp({{0x3F, 0x00}}), true),
            std::unexpected(Error::UnsupportedCard));
  EXPECT_EQ(certificates::read_path(card, fp({}), false), std::unexpected(Error::UnsupportedCard));
  EXPECT_TRUE(card.sent.empty());

  EXPECT_EQ(certificates::read_path(card, fp({{0x50, 0x16}, {0x60, 0x04}}), true),
            std::unexpected(Error::UnsupportedCard));  // no such directory: 6A 82
  EXPECT_EQ(certificates::read_path(card, fp({{0x60, 0x05}}), false),
            std::unexpected(Error::UnsupportedCard));  // no such file

  // One byte is too short for a status word, so this counts as a lost channel and not as a card
  // that refuses.
  card.override_once[kSelectApp] = h("90");
  EXPECT_EQ(certificates::read_path(card, fp({{0x60, 0x04}}), false),
            std::unexpected(Error::ChannelLost));
  // 6282 is a warning status, yet in answer to a SELECT it fails the call.
  card.override_once["00A40000025015"] = h("6282");
  EXPECT_EQ(certificates::read_path(card, fp({{0x3F, 0x00}, {0x50, 0x15}, {0x60, 0x04}}), true),
            std::unexpected(Error::UnsupportedCard));

  // The path takes three SELECTs, for 3F00, 5015 and 6004. A failure at index i must end the call
  // at once, with i + 1 commands sent, the failing one included. Reaching i = 2 relies on the 6282
  // answer above having been used up.
  for (std::size_t i = 0; i < 3; ++i) {
    card.sent.clear();
    card.fail_at = i;
    EXPECT_EQ(certificates::read_path(card, fp({{0x3F, 0x00}, {0x50, 0x15}, {0x60, 0x04}}), true),
              std::unexpected(Error::NoCard))
        << i;
    EXPECT_EQ(card.sent.size(), i + 1);
  }
}

// With chain_replies the card hands out answer data through GET RESPONSE (C0). The file must come
// out the same, and the count proves that such commands were sent.
TEST(ReadPath, ChainedSelectAnswers) {
  FakeCardFiles card;
  card.chain_replies = true;
  card.add_file("3F00/5015/6004", file_of(1));
  auto got = certificates::read_path(card, fp({{0x60, 0x04}}), false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, file_of(1));
  EXPECT_GT(card.count_sent(0xC0), 0u);
}

// A card laid out like a DNIe: EF.ODF in the PKCS#15 application, one certificate directory
// file, the certificates in files elsewhere.
struct CardLayout {
  // Made once per layout and kept, so a test compares what it reads with the same bytes. The
  // serial numbers 0A01 and 0A02 tell the two holder certificates apart.
  Bytes authentication = holder_cert("GARCIA LOPEZ, JUAN (AUTENTICACION)",
                                     "critical,digitalSignature", {0x0A, 0x01});
  Bytes signing = holder_cert("GARCIA LOPEZ, JUAN (FIRMA)",
                              "critical,digitalSignature,nonRepudiation", {0x0A, 0x02});
  Bytes ca = holder_cert("AC DNIE 004", "critical,digitalSignature,keyCertSign,cRLSign");

  // The certificate files are on the card whether or not an entry points to them. The A5 entry
  // names 6005, which does not exist, so following it would fail the call.
  FakeCardFiles card(const std::vector<Bytes>& cdf_entries) const {
    FakeCardFiles c;
    c.add_file("3F00/5015/5031", join({odf_entry(path_sequence("6004")),
                                       odf_entry(path_sequence("6005"), 0xA5), h("FFFF")}));
    Bytes cdf;
    for (const Bytes& e : cdf_entries) cdf.insert(cdf.end(), e.begin(), e.end());
    cdf.resize(cdf.size() + 20, 0x00);  // padding
    c.add_file("3F00/5015/6004", cdf);
    c.add_file("3F00/6081", authentication);
    c.add_file("3F00/5015/6081", h("3003020100"));  // what a relative read would find
    c.add_file("3F00/6082", compressed_file(signing));
    c.add_file("3F00/5015/6083", join({Bytes(100, 0xEE), ca, Bytes(50, 0xEE)}));
    c.add_file("3F00/6090", text("not a certificate"));
    return c;
  }
  // The entries cover a relative path, an absolute one and an absolute one with a range. The
  // length is written as two big-endian bytes, so the CA certificate must stay below 65536 bytes;
  // a size of 700 would give 02 BC.
  std::vector<Bytes> usual() const {
    // The CA certificate sits at bytes 100 to 100 + its size of file 6083.
    const Bytes range = join({tlv(0x02, h("64")),
                              tlv(0x80, Bytes{static_cast<std::uint8_t>(ca.size() >> 8),
                                              static_cast<std::uint8_t>(ca.size())})});
    return {cdf_entry(path_sequence("6081")), cdf_entry(path_sequence("3F006082"), true),
            cdf_entry(path_sequence("3F0050156083", hex(range)))};
  }
};

// Follows the whole way from the object directory to the certificate, with direct and with chained
// answers. The SELECT list shows that directory paths start at the application and relative
// certificate paths at the master file.
TEST(ReadCertificate, FindsEachKey) {
  CardLayout layout;
  for (bool chained : {false, true}) {
    FakeCardFiles card = layout.card(layout.usual());
    card.chain_replies = chained;
    auto signing = certificates::read_certificate(card, KeyKind::Signing);
    ASSERT_TRUE(signing) << signing.error();
    EXPECT_EQ(signing->der, layout.signing);
    EXPECT_EQ(signing->kind, KeyKind::Signing);
    EXPECT_EQ(signing->subject,
              "CN=GARCIA LOPEZ, JUAN (FIRMA), SERIALNUMBER=IDCES-99999999R, C=ES");
    EXPECT_EQ(signing->issuer,
              "CN=AC DNIE 004, OU=DNIE, O=DIRECCION GENERAL DE LA POLICIA, C=ES");
    EXPECT_EQ(signing->serial, "0A02");
    EXPECT_EQ(signing->not_before, kHolderNotBefore);
    EXPECT_EQ(signing->not_after, kHolderNotAfter);
    EXPECT_TRUE(signing->digital_signature);
    EXPECT_TRUE(signing->non_repudiation);
    EXPECT_FALSE(signing->key_encipherment || signing->key_cert_sign || signing->crl_sign);
    // Every file is read again, the CA certificate included, though it matches nothing.
    EXPECT_EQ(selects(card),
              (std::vector<std::string>{kSelectApp, "00A40000025031", kSelectApp,
                                        "00A40000026004", kSelectMf, "00A40000026081", kSelectMf,
                                        "00A40000026082", kSelectMf, "00A40000025015",
                                        "00A40000026083"}));
    EXPECT_EQ(chained, card.count_sent(0xC0) > 0);

    // This call adds to the card's sent list, so the SELECTs had to be compared before it.
    auto auth = certificates::read_certificate(card, KeyKind::Authentication);
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->der, layout.authentication);
    EXPECT_EQ(auth->kind, KeyKind::Authentication);
    EXPECT_EQ(auth->serial, "0A01");
    EXPECT_TRUE(auth->digital_signature);
    EXPECT_FALSE(auth->non_repudiation);
  }
}

// A kind has to match exactly one certificate; no match and two matches give the same error.
TEST(ReadCertificate, AmbiguousOrMissingKeys) {
  CardLayout layout;
  // Two certificates with nonRepudiation: no signing certificate can be told apart, but the
  // one with digitalSignature alone is still the authentication certificate.
  FakeCardFiles two_signing = layout.card(
      {cdf_entry(path_sequence("6082")), cdf_entry(path_sequence("6081")),
       cdf_entry(path_sequence("6082"))});
  // File 6082 is listed twice and counts as two certificates, since duplicates are not merged.
  EXPECT_EQ(certificates::read_certificate(two_signing, KeyKind::Signing),
            std::unexpected(Error::UnsupportedCard));
  auto auth = certificates::read_certificate(two_signing, KeyKind::Authentication);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->der, layout.authentication);

  FakeCardFiles only_signing = layout.card({cdf_entry(path_sequence("6082"))});
  // The signing certificate has digitalSignature too, but its kind is Signing, so it does not
  // answer a request for the authentication certificate.
  EXPECT_EQ(certificates::read_certificate(only_signing, KeyKind::Authentication),
            std::unexpected(Error::UnsupportedCard));
  // This directory holds just its 20 zero bytes of padding, which read as an empty list.
  FakeCardFiles none = layout.card({});
  EXPECT_EQ(certificates::read_certificate(none, KeyKind::Signing),
            std::unexpected(Error::UnsupportedCard));
}

// File 6090 exists but holds plain text, while 6099 is not on the card; either one fails the whole
// call.
TEST(ReadCertificate, EveryCertificateMustRead) {
  CardLayout layout;
  // The signing certificate is found first; the broken file after it still fails the call.
  for (const char* broken : {"6090", "6099"}) {
    FakeCardFiles card = layout.card(
        {cdf_entry(path_sequence("6082")), cdf_entry(path_sequence(broken))});
    EXPECT_EQ(certificates::read_certificate(card, KeyKind::Signing),
              std::unexpected(Error::UnsupportedCard))
        << broken;
  }
  // A broken directory file or ODF.
  FakeCardFiles bad_cdf = layout.card({h("3003 0201")});
  // The padding added by card() supplies the missing third byte, so the entry reads as 30 03 with
  // content 02 01 00: one element with nothing after it, which is not a certificate entry.
  EXPECT_EQ(certificates::read_certificate(bad_cdf, KeyKind::Signing),
            std::unexpected(Error::UnsupportedCard));
  FakeCardFiles bad_odf = layout.card(layout.usual());
  bad_odf.add_file("3F00/5015/5031", h("A403 3001 04"));
  EXPECT_EQ(certificates::read_certificate(bad_odf, KeyKind::Signing),
            std::unexpected(Error::UnsupportedCard));

  // A transport failure in the middle passes through.
  FakeCardFiles card = layout.card(layout.usual());
  // fail_at counts from 0, so this is the tenth command, and the count of 10 shows that nothing
  // followed it.
  card.fail_at = 9;
  EXPECT_EQ(certificates::read_certificate(card, KeyKind::Signing), std::unexpected(Error::NoCard));
  EXPECT_EQ(card.sent.size(), 10u);
}

}  // namespace
