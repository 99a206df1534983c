// Signed files checked by the programs a recipient would use: poppler's pdfsig against an NSS
// database that trusts the test root, `openssl cms -verify` over the signed byte ranges, and
// `openssl ts` as both the time-stamp authority and the token's verifier.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pades/sign_pdf.hpp"
#include "pdf_test_util.hpp"
#include "signing_test_util.hpp"

namespace {

using pades::Bytes;
using pades::ByteView;
using pades::SignOptions;
using namespace signing_test;

// `openssl ts -reply` as the authority, one process per request.
class OpensslTsReply : public pades::tsa::TimestampClient {
 public:
  // config_ is built from dir_, not from dir, which has been moved from by then; dir_ must
  // therefore stay declared before config_, as members are initialised in that order.
  explicit OpensslTsReply(fs::path dir)
      : dir_(std::move(dir)),
        config_(write_ts_config(dir_, "1000",
                                "default_policy = 1.3.6.1.4.1.55555.9\n"
                                "digests = sha256\n"
                                "accuracy = secs:1\n")) {}
  // Request and reply go through numbered files in dir_, so a second request does not overwrite
  // the first. The number is taken before openssl runs, so count() includes requests that failed.
  std::expected<Bytes, pades::BoxedError> send_request(ByteView request) override {
    const std::string n = std::to_string(++count_);
    write_file(dir_ / ("req" + n + ".tsq"), request);
    const Ran r = run("openssl ts -reply -config " + quoted(config_) + " -queryfile " +
                      quoted(dir_ / ("req" + n + ".tsq")) + " -out " +
                      quoted(dir_ / ("resp" + n + ".tsr")));
    if (r.status != 0) return std::unexpected(pades::boxed_message("openssl ts -reply: " + r.output));
    return read_file(dir_ / ("resp" + n + ".tsr"));
  }
  int count() const { return count_; }

 private:
  fs::path dir_;
  fs::path config_;
  int count_ = 0;
};

// pdfsig's report, one block per signature.
struct Report {
  int status = -1;
  std::string all;
  // Each block runs from one "Signature #" heading to the next, in pdfsig's order; text ahead of
  // the first heading is found only in all.
  std::vector<std::string> signatures;
};

// The tests share one directory, created once for the suite, with the certificates, the two NSS
// databases and the files the tests write. File names therefore have to differ wherever a later
// command still needs the earlier content.
class SignE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("pades-e2e");
    Pki::shared().write_files(dir_->path());
    fs::create_directory(dir_->file("nss"));
    // The signer's key goes in as well, because SignsAfterPdfsigsOwnSignature has pdfsig sign with
    // it by nickname.
    make_nss_db(dir_->file("nss"), dir_->path(), /*import_signer=*/true);
    fs::create_directory(dir_->file("untrusting"));
    // Nothing is imported here, so pdfsig finds no trusted root for the test certificates in this
    // database.
    const Ran r = run("certutil -N -d sql:" + dir_->file("untrusting").string() + " --empty-password");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path file(const std::string& name) { return dir_->file(name); }
  const Pki& pki = Pki::shared();

  // Pages count from 1, so passing a document's page count signs its last page.
  static SignOptions options(std::uint32_t page, pades::Rect rect = {36, 36, 220, 60}) {
    SignOptions o;
    o.signing_time = static_cast<std::int64_t>(std::time(nullptr));
    o.rect = rect;
    o.page = page;
    o.reason = "Prueba de firma";
    o.location = "Madrid";
    return o;
  }

  // pdfsig without -no-ocsp: with it, poppler 22.12 calls a trusted chain "Unknown issue".
  // These certificates name no OCSP responder, so nothing is fetched.
  static Report pdfsig(ByteView pdf, const std::string& db = "nss") {
    static std::atomic<int> n{0};
    const fs::path path = file("check" + std::to_string(++n) + ".pdf");
    write_file(path, pdf);
    const Ran r = run("pdfsig -nssdir sql:" + file(db).string() + " " + quoted(path));
    Report report{r.status, r.output, {}};
    // Searching from at + 1 steps past the current heading. With headings at 40 and 300 in 560
    // characters, the first block is 300 - 40 = 260 long; for the second, next is npos, and substr
    // cuts the huge length npos - 300 down to the 260 characters left. Without any heading the
    // list stays empty.
    for (std::size_t at = r.output.find("Signature #"); at != std::string::npos;) {
      const std::size_t next = r.output.find("Signature #", at + 1);
      report.signatures.push_back(r.output.substr(at, next - at));
      at = next;
    }
    return report;
  }

  // Signature n counts from 0. A detached signature holds no content, so the CMS and the bytes its
  // ranges cover are written as two files named after tag; using a tag again replaces them.
  static Ran openssl_cms_verify(ByteView pdf, std::size_t n, const std::string& tag) {
    const SignatureInFile sig = signature_in(pdf, n);
    write_file(file(tag + ".p7s"), sig.cms);
    write_file(file(tag + ".content"), sig.signed_bytes(pdf));
    // -binary stops openssl from converting line ends to CRLF, which would change the digest of a
    // PDF's bytes.
    return run("openssl cms -verify -binary -inform DER -in " + quoted(file(tag + ".p7s")) +
               " -content " + quoted(file(tag + ".content")) + " -CAfile " +
               quoted(file("ca.pem")) + " -out /dev/null");
  }

  // Owned by the suite: set in SetUpTestSuite and deleted in TearDownTestSuite, so file() works
  // only between the two.
  static inline TempDir* dir_ = nullptr;
};

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

void expect_good(const std::string& block) {
  EXPECT_TRUE(has(block, "Signature Validation: Signature is Valid.")) << block;
  EXPECT_TRUE(has(block, "Certificate Validation: Certificate is Trusted.")) << block;
}

TEST_F(SignE2e, PdfsigAcceptsEverySignableDocument) {
  for (const auto& sample : pdf_test::signable_corpus()) {
    SCOPED_TRACE(sample.what);
    SoftwareSigner signer(pki.signer, {pki.ca.der});
    auto out = pades::sign_pdf(view_of(sample.pdf), signer, nullptr, options(sample.pages));
    ASSERT_TRUE(out.has_value()) << out.error();

    const Report report = pdfsig(*out);
    EXPECT_EQ(report.status, 0) << report.all;
    ASSERT_EQ(report.signatures.size(), 1u) << report.all;
    const std::string& block = report.signatures[0];
    expect_good(block);
    EXPECT_TRUE(has(block, "Signature Type: ETSI.CAdES.detached")) << block;
    // The capital T matters: find is case-sensitive, so "Not total document signed" does not
    // satisfy this.
    EXPECT_TRUE(has(block, "Total document signed")) << block;
    EXPECT_TRUE(has(block, "Signer Certificate Common Name: Test Signer")) << block;
    EXPECT_TRUE(has(block, "Signature Field Name: Signature1")) << block;
    EXPECT_TRUE(has(block, "Signing Hash Algorithm: SHA-256")) << block;
    // ranges holds pairs of offset and length, while pdfsig prints start and end: ranges of 0,
    // 1000, 17000, 500 must appear as [0 - 1000], [17000 - 17500].
    const SignatureInFile sig = signature_in(*out, 0);
    EXPECT_TRUE(has(block, "Signed Ranges: [0 - " + std::to_string(sig.ranges[1]) + "], [" +
                               std::to_string(sig.ranges[2]) + " - " +
                               std::to_string(sig.ranges[2] + sig.ranges[3]) + "]"))
        << block;

    // Signing adds nothing that qpdf complains about (one sample has untyped nodes already).
    std::string before, after;
    const int input_status = pdf_test::qpdf_check(sample.pdf, &before);
    EXPECT_EQ(pdf_test::qpdf_check(std::string(out->begin(), out->end()), &after), input_status)
        << after;
  }
}

// The same checks fail where they should: they are not satisfied by anything that parses.
TEST_F(SignE2e, PdfsigRejectsATamperedByteAndAnUntrustedRoot) {
  SoftwareSigner signer(pki.signer);
  auto out = pades::sign_pdf(view_of(pdf_test::signable_corpus()[0].pdf), signer, nullptr, options(1));
  ASSERT_TRUE(out.has_value()) << out.error();

  Bytes tampered = *out;
  const std::string text(tampered.begin(), tampered.end());
  const std::size_t at = text.find("/Producer");  // in the signed range, before the update
  ASSERT_NE(at, std::string::npos);
  // "/Producer" becomes "/producer": the length stays the same, so the offsets and signed ranges
  // still hold and only the digest can give the change away.
  tampered[at + 1] = 'p';
  Report report = pdfsig(tampered);
  ASSERT_EQ(report.signatures.size(), 1u) << report.all;
  EXPECT_FALSE(has(report.signatures[0], "Signature is Valid.")) << report.all;

  // The untouched file against the database without the root: the signature still holds while
  // trust fails, which shows that the two verdicts are independent.
  report = pdfsig(*out, "untrusting");
  ASSERT_EQ(report.signatures.size(), 1u) << report.all;
  EXPECT_TRUE(has(report.signatures[0], "Signature is Valid.")) << report.all;
  EXPECT_FALSE(has(report.signatures[0], "Certificate is Trusted.")) << report.all;
}

TEST_F(SignE2e, OpensslCmsVerifyAcceptsTheSignatureOverTheSignedRanges) {
  SoftwareSigner signer(pki.signer);
  auto out = pades::sign_pdf(view_of(pdf_test::signable_corpus()[0].pdf), signer, nullptr, options(2));
  ASSERT_TRUE(out.has_value()) << out.error();

  const Ran ok = openssl_cms_verify(*out, 0, "cms");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(has(ok.output, "Verification successful")) << ok.output;

  // One byte changed in the second range (the update's cross-reference section).
  Bytes tampered = *out;
  // XOR with 1 flips the lowest bit, so the byte differs whatever it was before.
  tampered[tampered.size() - 8] ^= 0x01;
  const Ran bad = openssl_cms_verify(tampered, 0, "cms-bad");
  EXPECT_NE(bad.status, 0) << bad.output;

  // cms.p7s was left by the first verification above; the tampered run used the tag cms-bad and
  // did not replace it.
  const Ran printed = run("openssl cms -cmsout -print -inform DER -in " + quoted(file("cms.p7s")));
  ASSERT_EQ(printed.status, 0) << printed.output;
  const std::size_t unsigned_attrs = printed.output.find("unsignedAttrs:");
  ASSERT_NE(unsigned_attrs, std::string::npos) << printed.output;
  // "unsignedAttrs:" is 14 characters long, so the search starts behind the colon and stops at the
  // value. openssl prints <ABSENT> for a missing optional field: with no time-stamp client there
  // is no token to put there.
  const std::size_t next = printed.output.find_first_not_of(" \n", unsigned_attrs + 14);
  EXPECT_EQ(printed.output.compare(next, 8, "<ABSENT>"), 0) << printed.output;
}

TEST_F(SignE2e, TimeStampTokenFromOpensslTsVerifiesAgainstTheSignatureValue) {
  OpensslTsReply authority(dir_->path());
  SoftwareSigner signer(pki.signer, {pki.ca.der});
  auto out = pades::sign_pdf(view_of(pdf_test::signable_corpus()[0].pdf), signer, &authority,
                             options(3));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(authority.count(), 1);

  const Report report = pdfsig(*out);
  ASSERT_EQ(report.signatures.size(), 1u) << report.all;
  expect_good(report.signatures[0]);
  EXPECT_TRUE(has(report.signatures[0], "Total document signed")) << report.all;
  const Ran cms = openssl_cms_verify(*out, 0, "stamped");
  EXPECT_EQ(cms.status, 0) << cms.output;

  const SignerParts parts = signer_parts(signature_in(*out, 0).cms);
  ASSERT_TRUE(parts.token.has_value());
  write_file(file("token.der"), *parts.token);
  write_file(file("signature-value.bin"), parts.signature);
  const std::string ca = " -CAfile " + quoted(file("ca.pem"));
  // -token_in says the input is a bare token, not a whole time-stamp response; openssl hashes the
  // -data file and compares the digest with the one in the token.
  const Ran verify = run("openssl ts -verify -token_in -in " + quoted(file("token.der")) +
                         " -data " + quoted(file("signature-value.bin")) + ca);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_TRUE(has(verify.output, "Verification: OK")) << verify.output;

  // The token is over the signature value, not over the document.
  write_file(file("document.bin"), signature_in(*out, 0).signed_bytes(*out));
  const Ran other = run("openssl ts -verify -token_in -in " + quoted(file("token.der")) +
                        " -data " + quoted(file("document.bin")) + ca);
  EXPECT_NE(other.status, 0) << other.output;
}

TEST_F(SignE2e, SecondSignatureOnASignedFileLeavesBothValid) {
  SoftwareSigner first(pki.signer);
  auto once = pades::sign_pdf(view_of(pdf_test::signable_corpus()[0].pdf), first, nullptr, options(1));
  ASSERT_TRUE(once.has_value()) << once.error();
  SoftwareSigner second(pki.signer, {pki.ca.der});
  // The default rectangle ends at 36 + 220 = 256, so one that starts at 300 does not overlap it.
  SignOptions o = options(1, {300, 36, 200, 60});
  o.signer_name = "Second Signer";
  auto twice = pades::sign_pdf(*once, second, nullptr, o);
  ASSERT_TRUE(twice.has_value()) << twice.error();
  // The first file must be an unchanged prefix of the second, because the first signature's ranges
  // are offsets into it; signing again may only append.
  EXPECT_TRUE(std::equal(once->begin(), once->end(), twice->begin()));

  const Report report = pdfsig(*twice);
  ASSERT_EQ(report.signatures.size(), 2u) << report.all;
  for (const auto& block : report.signatures) expect_good(block);
  EXPECT_TRUE(has(report.signatures[0], "Signature Field Name: Signature1")) << report.all;
  // The first signature stays valid but no longer reaches the end of the file, as the second
  // update follows its ranges.
  EXPECT_TRUE(has(report.signatures[0], "Not total document signed")) << report.all;
  EXPECT_TRUE(has(report.signatures[1], "Signature Field Name: Signature2")) << report.all;
  EXPECT_TRUE(has(report.signatures[1], "Total document signed")) << report.all;
  for (std::size_t n : {0u, 1u}) {
    const Ran r = openssl_cms_verify(*twice, n, "twice" + std::to_string(n));
    EXPECT_EQ(r.status, 0) << n << ": " << r.output;
  }
}

// pdfsig signs first (adbe.pkcs7.detached with the same key from the NSS database), we second.
TEST_F(SignE2e, SignsAfterPdfsigsOwnSignature) {
  write_file(file("plain.pdf"), view_of(pdf_test::signable_corpus()[1].pdf));
  const Ran added = run("pdfsig -add-signature -nssdir sql:" + file("nss").string() +
                        " -nick 'Test Signer' -new-signature-field-name Poppler " +
                        quoted(file("plain.pdf")) + " " + quoted(file("poppler.pdf")));
  ASSERT_EQ(added.status, 0) << added.output;
  const Bytes by_poppler = read_file(file("poppler.pdf"));

  SoftwareSigner signer(pki.signer);
  auto out = pades::sign_pdf(by_poppler, signer, nullptr, options(1));
  ASSERT_TRUE(out.has_value()) << out.error();
  const Report report = pdfsig(*out);
  ASSERT_EQ(report.signatures.size(), 2u) << report.all;
  for (const auto& block : report.signatures) expect_good(block);
  EXPECT_TRUE(has(report.signatures[0], "Signature Field Name: Poppler")) << report.all;
  // The one signature already present is in a field called Poppler, so Signature1 is still free; a
  // number taken from the count of signatures would give Signature2.
  EXPECT_TRUE(has(report.signatures[1], "Signature Field Name: Signature1")) << report.all;
  EXPECT_TRUE(has(report.signatures[1], "Signature Type: ETSI.CAdES.detached")) << report.all;
  EXPECT_TRUE(has(report.signatures[1], "Total document signed")) << report.all;
}

}  // namespace
