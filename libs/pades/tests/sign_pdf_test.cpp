// The signing flow with a software signer and an in-process time-stamp authority; what it
// produces is checked with OpenSSL's CMS and TS code.
#include "pades/sign_pdf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "certificate_fields.hpp"
#include "der_test_util.hpp"
#include "pades/appearance.hpp"
#include "pades/der.hpp"
#include "pades/pdf.hpp"
#include "pades/sha256.hpp"
#include "pades/time.hpp"
#include "pades/tsa.hpp"
#include "pdf_test_util.hpp"
#include "signing_test_util.hpp"

namespace {

namespace der = pades::der;
namespace tsa = pades::tsa;
using pades::Bytes;
using pades::ByteView;
using pades::Error;
using pades::Rect;
using pades::SignOptions;
using pades_test::to_hex;
using namespace signing_test;

constexpr std::int64_t kTime = 1'717'171'717;  // 2024-05-31 16:08:37 UTC

// The pages have no /Annots, so finding that key after signing means the flow added it. Page 1 is
// object 3 and page 2 is object 4, with different sizes.
Bytes two_pages() {
  pdf_test::ClassicPdf doc;
  doc.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .add(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>")
      .add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
      .add(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  const std::string text = doc.build();
  return Bytes(text.begin(), text.end());
}

// Fixes the signing time so that runs can be compared byte for byte, and places a rectangle 200
// wide and 70 high that fits on both pages. Reason, location and signer_name are left at their
// defaults for the tests to set.
SignOptions options(std::uint32_t page = 1) {
  SignOptions o;
  o.signing_time = kTime;
  o.rect = {40, 50, 200, 70};
  o.page = page;
  return o;
}

// std::search finds an empty needle at once, so the needle must hold bytes for a true result to
// mean anything.
bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}
// The length comes from the view, so a needle may contain null bytes.
bool contains(ByteView haystack, std::string_view needle) {
  return contains(haystack, ByteView(reinterpret_cast<const std::uint8_t*>(needle.data()),
                                     needle.size()));
}

// The content stream the flow should have drawn for this name and these options.
Bytes expected_appearance(const std::string& name, const SignOptions& o) {
  // The lines and the stream come from the library's own appearance functions. A test that
  // searches for the result thus checks which name, date and options reached the drawing, not how
  // the drawing looks.
  const auto lines = pades::appearance::lines(o.labels, name,
                                              pades::time::UtcTime::from_unix(o.signing_time),
                                              o.reason, o.location);
  return pades::appearance::stream(lines, o.rect.width, o.rect.height);
}

// A boxed error of a type of its own, as a keychain signer's cancellation would be.
class Cancelled final : public pades::DynError {
 public:
  std::string message() const override { return "the signature was cancelled"; }
};

// A signer that answers from a script and records its calls.
class ScriptedSigner : public pades::Signer {
 public:
  // The key pair backs every answer that the script does not replace.
  explicit ScriptedSigner(const KeyPair& kp) : real_(kp) {}

  std::expected<Bytes, pades::BoxedError> certificate() override {
    // The call is noted before any scripted failure, so a step that fails still shows up in calls.
    calls.push_back("certificate");
    // A null error pointer means that no failure is scripted. A scripted failure wins over
    // scripted bytes.
    if (certificate_error) return std::unexpected(certificate_error);
    if (certificate_bytes) return *certificate_bytes;
    return real_.certificate();
  }
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override {
    calls.push_back("chain");
    if (chain_error) return std::unexpected(chain_error);
    return chain_certificates;
  }
  std::expected<Bytes, pades::BoxedError> sign_sha256(ByteView digest) override {
    calls.push_back("sign_sha256");
    if (sign_error) return std::unexpected(sign_error);
    // This is a successful answer without content, distinct from a signer that reports an error.
    if (empty_signature) return Bytes{};
    return real_.sign_sha256(digest);
  }

  // Left null, these let the signer behave like the software signer it wraps.
  pades::BoxedError certificate_error, chain_error, sign_error;
  // Replaces just the certificate; signatures are still made with the wrapped key. The two need
  // not match for sign_pdf to succeed, which DisplayName relies on.
  std::optional<Bytes> certificate_bytes;
  std::vector<Bytes> chain_certificates;
  bool empty_signature = false;
  std::vector<std::string> calls;

 private:
  SoftwareSigner real_;
};

// Hands each request to a callback and counts it. The callback may return an error, as for a lost
// connection, or a successful answer with unusable bytes, so one class serves both kinds of
// failure. The count lets a test see that the flow did not try again.
class FailingTsa : public tsa::TimestampClient {
 public:
  explicit FailingTsa(std::function<std::expected<Bytes, pades::BoxedError>(ByteView)> answer)
      : answer_(std::move(answer)) {}
  std::expected<Bytes, pades::BoxedError> send_request(ByteView request) override {
    ++calls;
    return answer_(request);
  }
  int calls = 0;

 private:
  // Lambdas passed in may capture locals by reference, so those locals have to outlive the client.
  std::function<std::expected<Bytes, pades::BoxedError>(ByteView)> answer_;
};

// The order in which the flow must ask the signer. A run that fails after the chain was fetched
// but before signing matches the shorter list below.
const std::vector<std::string> kAllCalls = {"certificate", "chain", "sign_sha256"};
const std::vector<std::string> kUpToChain = {"certificate", "chain"};

// The keys and certificates are shared between tests and are held by const reference. The input is
// built anew for each test, as gtest creates a fixture object per test.
class SignPdf : public ::testing::Test {
 protected:
  const Pki& pki = Pki::shared();
  const Bytes input = two_pages();
};

// ---- the whole flow --------------------------------------------------------------------------

TEST_F(SignPdf, SignsWithEveryStepInOrder) {
  SoftwareSigner signer(pki.signer, {pki.ca.der});
  SignOptions o = options(2);
  o.reason = "Conformidad";
  o.location = "Madrid";
  // A null client means that no time stamp is requested, hence the count of zero unsigned
  // attributes checked below.
  auto out = pades::sign_pdf(input, signer, nullptr, o);
  ASSERT_TRUE(out.has_value()) << out.error();

  EXPECT_EQ(signer.calls, kAllCalls);
  ASSERT_TRUE(out->size() > input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), out->begin())) << "input not kept as prefix";

  const SignatureInFile sig = signature_in(*out, 0);
  // The ranges are two pairs of start and length. The second must end at the last byte of the
  // file, otherwise something could follow that the signature does not cover.
  EXPECT_EQ(sig.ranges[2] + sig.ranges[3], out->size()) << "the ranges do not reach the end";
  // These are the bytes on both sides of the hole that holds the signature. cms_verify reports
  // success as an empty string.
  const Bytes covered = sig.signed_bytes(*out);
  EXPECT_EQ(cms_verify(sig.cms, covered, pki.ca.cert.get()), "");

  // The document digest sits in messageDigest; the signer was given the digest of the signed
  // attributes, which is another value.
  const SignerParts parts = signer_parts(sig.cms);
  const auto document_digest = pades::sha256(covered);
  EXPECT_EQ(to_hex(parts.message_digest), to_hex(document_digest));
  ASSERT_EQ(signer.digests.size(), 1u);
  EXPECT_EQ(to_hex(signer.digests[0]), to_hex(pades::sha256(parts.signed_attributes)));
  EXPECT_NE(to_hex(signer.digests[0]), to_hex(document_digest));
  EXPECT_EQ(parts.unsigned_count, 0) << "no time-stamp client, no unsigned attributes";

  // The signature is the software key's, over exactly that digest.
  EXPECT_EQ(to_hex(parts.signature), to_hex(rsa_sign_digest(pki.signer.key.get(), signer.digests[0])));

  // Appearance, date, reason and location reached the update.
  EXPECT_TRUE(contains(*out, expected_appearance("Test Signer", o)));
  // The date is searched for in hex because the update writes its strings that way.
  EXPECT_TRUE(contains(*out, "/M " + pades::pdf::hex_string(std::string_view(
                                         pades::time::UtcTime::from_unix(kTime).pdf_date()))));
  EXPECT_TRUE(contains(*out, "/Reason " + pades::pdf::text_string("Conformidad")));
  EXPECT_TRUE(contains(*out, "/Location " + pades::pdf::text_string("Madrid")));

  // The result reads as a document again, and the widget sits on page 2.
  auto again = pades::pdf::load(*out);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto pages = again->pages();
  ASSERT_TRUE(pages.has_value());
  // Index 1 is page 2. The outer result tells whether the lookup worked and the inner one whether
  // the key is there, so both are tested.
  auto annots = again->lookup((*pages)[1].number, (*pages)[1].generation, "Annots");
  ASSERT_TRUE(annots.has_value() && annots->has_value());
}

TEST_F(SignPdf, TheSameInputsGiveTheSameFile) {
  // Two separate signers keep state left by the first run from influencing the second.
  SoftwareSigner a(pki.signer), b(pki.signer);
  auto first = pades::sign_pdf(input, a, nullptr, options());
  auto second = pades::sign_pdf(input, b, nullptr, options());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first == *second) << "PKCS#1 v1.5 is deterministic; so must the flow be";
}

// ---- the rectangle -------------------------------------------------------------------------------

TEST_F(SignPdf, RectangleIsCheckedFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Rect rect;
    const char* text;
  };
  // The checks run in a fixed order: finite, then not negative, then a positive size. Entries with
  // two faults pin this down: {nan, 0, 0, 10} also has no width, yet it must be reported as not
  // finite. A width of -0.0f equals zero and so is not positive.
  const Case cases[] = {
      {{nan, 0, 0, 10}, "coordinates must be finite numbers"},  // before the zero width
      {{0, nan, 10, 10}, "coordinates must be finite numbers"},
      {{inf, 0, 10, 10}, "coordinates must be finite numbers"},
      {{0, 0, -inf, 10}, "coordinates must be finite numbers"},
      {{0, 0, 10, nan}, "coordinates must be finite numbers"},
      {{-1, 0, 0, 10}, "x and y must not be negative"},  // before the zero width
      {{0, -0.5f, 10, 10}, "x and y must not be negative"},
      {{0, 0, 0, 10}, "width and height must be positive"},
      {{0, 0, 10, -1}, "width and height must be positive"},
      {{0, 0, -0.0f, 10}, "width and height must be positive"},
  };
  // An unreadable file: the rectangle is judged before the document is read.
  const Bytes garbage = bytes_of("this is not a PDF");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedSigner signer(pki.signer);
    SignOptions o = options();
    o.rect = c.rect;
    auto out = pades::sign_pdf(garbage, signer, nullptr, o);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::InvalidRect(c.text));
    EXPECT_EQ(out.error().message(), std::string("invalid signature rectangle: ") + c.text);
    // The signer must not have been asked for anything, not even its certificate.
    EXPECT_TRUE(signer.calls.empty());
  }
}

TEST_F(SignPdf, NegativeZeroPassesTheSignTest) {
  SoftwareSigner signer(pki.signer);
  SignOptions o = options();
  // -0.0f < 0 is false, so the corner is accepted. /Rect holds two corners rather than a size, so
  // 100 and 40 are the sums of position and extent.
  o.rect = {-0.0f, -0.0f, 100, 40};
  auto out = pades::sign_pdf(input, signer, nullptr, o);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The number writer keeps the sign of zero; PDF reads "-0" as 0.
  EXPECT_TRUE(contains(*out, "/Rect [-0 -0 100 40]"));
}

// ---- document, signer and certificate, in that order ---------------------------------------------

TEST_F(SignPdf, AnUnreadableDocumentFailsBeforeTheSignerIsAsked) {
  for (const Bytes& bad : {bytes_of("%PDF-1.7\nnothing here\n"), Bytes{}}) {
    ScriptedSigner signer(pki.signer);
    // Were the signer asked first, this certificate would cause a different error from the one
    // expected.
    signer.certificate_bytes = bytes_of("not DER either");
    auto out = pades::sign_pdf(bad, signer, nullptr, options());
    ASSERT_FALSE(out.has_value());
    // The expected error is taken from the loader itself, so the test checks that sign_pdf passes
    // it on unaltered whatever its wording.
    auto load = pades::pdf::load(bad);
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(out.error(), load.error());
    EXPECT_TRUE(signer.calls.empty());
  }
}

TEST_F(SignPdf, SignerFailuresAreReturnedUnchanged) {
  // One shared object is used throughout, so that the comparison further down is by identity and
  // not by message.
  auto cancelled = std::make_shared<Cancelled>();
  struct Case {
    const char* name;
    std::function<void(ScriptedSigner&)> setup;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"certificate", [&](ScriptedSigner& s) { s.certificate_error = cancelled; }, {"certificate"}},
      {"chain", [&](ScriptedSigner& s) { s.chain_error = cancelled; }, kUpToChain},
      {"sign_sha256", [&](ScriptedSigner& s) { s.sign_error = cancelled; }, kAllCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSigner signer(pki.signer);
    c.setup(signer);
    // A working authority is supplied on purpose: it must receive no request, because a time stamp
    // needs a signature value, which none of these runs obtains.
    LocalTsa tsa(pki);
    auto out = pades::sign_pdf(input, signer, &tsa, options());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), Error::Kind::Signer);
    EXPECT_EQ(out.error().inner(), cancelled) << "the signer's own error object";
    // Because the boxed object survives with its own type, a caller can tell a cancellation from
    // other failures.
    EXPECT_NE(dynamic_cast<const Cancelled*>(out.error().inner().get()), nullptr);
    EXPECT_EQ(out.error().message(), "the signer failed: the signature was cancelled");
    EXPECT_EQ(signer.calls, c.calls);
    EXPECT_TRUE(tsa.requests.empty());
  }
}

// The signer reports success here, so the flow has to notice the missing bytes and create the
// inner error itself. It must do so before it turns to the time-stamp authority.
TEST_F(SignPdf, AnEmptySignatureIsASignerFailure) {
  ScriptedSigner signer(pki.signer);
  signer.empty_signature = true;
  LocalTsa tsa(pki);
  auto out = pades::sign_pdf(input, signer, &tsa, options());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::Signer);
  ASSERT_NE(out.error().inner(), nullptr);
  EXPECT_EQ(out.error().inner()->message(), "the signer returned an empty signature");
  EXPECT_EQ(out.error().message(), "the signer failed: the signer returned an empty signature");
  EXPECT_TRUE(tsa.requests.empty());
}

TEST_F(SignPdf, BadCertificateAfterTheChainAndBeforeThePage) {
  // One byte too many and one too few: the certificate must be a single DER element that fills the
  // input exactly.
  Bytes trailing = pki.signer.der;
  trailing.push_back(0x00);
  Bytes truncated(pki.signer.der.begin(), pki.signer.der.end() - 1);
  for (const Bytes& cert : {bytes_of("garbage"), trailing, truncated, Bytes{}}) {
    SCOPED_TRACE(cert.size());
    ScriptedSigner signer(pki.signer);
    signer.certificate_bytes = cert;
    // Two things are wrong here, the certificate and the page. The certificate error has to win,
    // and the chain has been fetched by then.
    auto out = pades::sign_pdf(input, signer, nullptr, options(99));  // page 99 of 2
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::InvalidCertificate());
    EXPECT_EQ(out.error().message(), "the signing certificate is not a valid X.509 certificate");
    EXPECT_EQ(signer.calls, kUpToChain);
  }
  // With a good certificate the page is what fails, and nothing is signed.
  ScriptedSigner signer(pki.signer);
  auto out = pades::sign_pdf(input, signer, nullptr, options(99));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Error::PageOutOfRange(99, 2));
  EXPECT_EQ(signer.calls, kUpToChain);
}

// ---- the certificate's fields ---------------------------------------------------------------------

// Rebuilds a certificate with the TBSCertificate's elements passed through f.
Bytes with_tbs(ByteView cert, const std::function<void(std::vector<Bytes>&)>& f) {
  // value() throws on malformed DER, so the input must be a well-formed certificate. Tag 0x30 is
  // SEQUENCE.
  auto outer = der::children(der::read_exact(cert, 0x30).value().content).value();
  auto tbs = der::children(outer.at(0).content).value();
  std::vector<Bytes> elements;
  // The elements are copied so that f can drop, replace or retag them without touching the source.
  for (const auto& e : tbs) elements.emplace_back(e.encoded.begin(), e.encoded.end());
  f(elements);
  Bytes tbs_content;
  for (const auto& e : elements) tbs_content.insert(tbs_content.end(), e.begin(), e.end());
  // tlv computes the length afresh here and again for the outer SEQUENCE. An edit that changes the
  // size therefore still gives consistent nesting, and a refusal is due to the edit itself.
  Bytes content = der::tlv(0x30, tbs_content);
  // Element 0 is the part just rebuilt; the signature algorithm and signature value after it are
  // carried over unchanged.
  for (std::size_t i = 1; i < outer.size(); ++i)
    content.insert(content.end(), outer[i].encoded.begin(), outer[i].encoded.end());
  return der::tlv(0x30, content);
}
// Changes the first byte and leaves length and content alone. That is enough for the single-byte
// tags used here; the element must not be empty.
Bytes retag(const Bytes& element, std::uint8_t tag) {
  Bytes out = element;
  out[0] = tag;
  return out;
}

TEST(CertificateFields, PositionsInTheTbsCertificate) {
  const Pki& pki = Pki::shared();
  const Bytes& cert = pki.signer.der;
  // The expected serial and issuer are encoded by OpenSSL, so the parser under test is not
  // measured against itself.
  const Bytes serial = encode<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(pki.signer.cert.get()));
  const Bytes issuer = encode<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(pki.signer.cert.get()));

  auto fields = pades::internal::certificate_fields(cert);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(to_hex(fields->serial), to_hex(serial));
  EXPECT_EQ(to_hex(fields->issuer), to_hex(issuer));
  EXPECT_EQ(fields->common_name, "Test Signer");
  // Views into the certificate itself.
  EXPECT_GE(fields->serial.data(), cert.data());
  EXPECT_LE(fields->issuer.data() + fields->issuer.size(), cert.data() + cert.size());

  const Bytes null = {0x05, 0x00};
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> edit;
    bool valid;
  };
  // With a version present the elements are 0 version, 1 serial, 2 signature algorithm, 3 issuer,
  // 4 validity, 5 subject, with the extensions last. So resize(5) cuts off the subject and
  // resize(3) the issuer as well. Erasing element 0 moves the rest down by one, which the parser
  // must allow for because the version is optional.
  const Case cases[] = {
      {"version 1: no [0] version", [](auto& e) { e.erase(e.begin()); }, true},
      {"signature algorithm not examined", [&](auto& e) { e[2] = null; }, true},
      {"validity not examined", [&](auto& e) { e[4] = null; }, true},
      {"no extensions", [](auto& e) { e.pop_back(); }, true},
      {"serial not an INTEGER", [](auto& e) { e[1] = retag(e[1], 0x04); }, false},
      {"issuer not a SEQUENCE", [](auto& e) { e[3] = retag(e[3], 0x31); }, false},
      {"subject not a SEQUENCE", [](auto& e) { e[5] = retag(e[5], 0x31); }, false},
      {"no subject", [](auto& e) { e.resize(5); }, false},
      {"no issuer", [](auto& e) { e.resize(3); }, false},
      {"nothing", [](auto& e) { e.clear(); }, false},
      {"version only", [](auto& e) { e.resize(1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes edited = with_tbs(cert, c.edit);
    auto got = pades::internal::certificate_fields(edited);
    EXPECT_EQ(got.has_value(), c.valid);
    if (got && c.valid) {
      EXPECT_EQ(got->common_name, "Test Signer");
    }
  }

  // The whole input is one SEQUENCE whose first element is a SEQUENCE.
  Bytes trailing = cert;
  trailing.push_back(0);
  EXPECT_FALSE(pades::internal::certificate_fields(trailing));
  EXPECT_FALSE(pades::internal::certificate_fields(retag(cert, 0x31)));
  // An empty SEQUENCE has no first element, and in the next check the first element is a SET, tag
  // 0x31.
  EXPECT_FALSE(pades::internal::certificate_fields(der::tlv(0x30, {})));
  EXPECT_FALSE(pades::internal::certificate_fields(der::tlv(0x30, der::tlv(0x31, {}))));
  EXPECT_FALSE(pades::internal::certificate_fields({}));

  // Nothing is verified: a broken certificate signature still gives the fields.
  Bytes bad_signature = cert;
  // The signature value is the last element, so this flips one bit inside it and leaves tags and
  // lengths intact.
  bad_signature[bad_signature.size() - 5] ^= 0x01;
  EXPECT_TRUE(pades::internal::certificate_fields(bad_signature));
}

// ---- the display name -----------------------------------------------------------------------------

TEST_F(SignPdf, DisplayName) {
  // The certificate without a common name gets a key of its own, while the scripted signer goes on
  // signing with the usual one.
  PKey key = rsa_key();
  Cert no_cn = pki.issue(key.get(), {{{"O", "Ovek Tests"}, {"OU", "No Name"}}}, Role::Signer, 40);
  const Bytes no_cn_der = der_of(no_cn.get());
  struct Case {
    const char* what;
    const Bytes* certificate;
    std::optional<std::string> signer_name;
    std::string shown;
  };
  // A missing signer_name falls back to the common name and then to a fixed text. An empty one
  // counts as given and shows nothing, so absent and empty must stay distinct.
  const Case cases[] = {
      {"common name", &pki.signer.der, std::nullopt, "Test Signer"},
      {"signer_name overrides", &pki.signer.der, "María Pérez", "María Pérez"},
      {"empty signer_name used as is", &pki.signer.der, "", ""},
      {"no common name", &no_cn_der, std::nullopt, "Unknown signer"},
      {"no common name, a signer_name", &no_cn_der, "Ana", "Ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSigner signer(pki.signer);
    signer.certificate_bytes = *c.certificate;
    SignOptions o = options();
    o.signer_name = c.signer_name;
    auto out = pades::sign_pdf(input, signer, nullptr, o);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(contains(*out, expected_appearance(c.shown, o)));
  }
}

// ---- time stamp -----------------------------------------------------------------------------------

TEST_F(SignPdf, TimeStampOverTheSignatureValue) {
  SoftwareSigner signer(pki.signer);
  LocalTsa tsa(pki);
  auto out = pades::sign_pdf(input, signer, &tsa, options());
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(tsa.requests.size(), 1u);
  EXPECT_EQ(signer.calls, kAllCalls);

  const SignatureInFile sig = signature_in(*out, 0);
  EXPECT_EQ(cms_verify(sig.cms, sig.signed_bytes(*out), pki.ca.cert.get()), "");
  const SignerParts parts = signer_parts(sig.cms);
  // The imprint is the hash of the signature value, not of the document. The nonce is derived from
  // the same value and the signing time, which lets the test rebuild the request byte for byte.
  const auto imprint = pades::sha256(parts.signature);
  const auto nonce = tsa::nonce(parts.signature, kTime);
  EXPECT_EQ(to_hex(tsa.requests[0]), to_hex(tsa::request(imprint, nonce)));

  // The token embedded is the one the authority sent, and it is bound to the signature value.
  EXPECT_EQ(parts.unsigned_count, 1);
  ASSERT_TRUE(parts.token.has_value());
  auto token = der::read_exact(*parts.token, 0x30);
  ASSERT_TRUE(token.has_value());
  auto fields = tsa::tst_info_fields(*token);
  ASSERT_TRUE(fields.has_value()) << fields.error();
  // The third field of TSTInfo is the message imprint, after version and policy. Its encoding must
  // contain the hash of this very signature.
  EXPECT_NE(to_hex((*fields)[2].encoded).find(to_hex(imprint)), std::string::npos);

  using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
  using VerifyCtx = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
  // d2i_PKCS7 advances the pointer it is given, so it works on a copy of the data pointer.
  const unsigned char* p = parts.token->data();
  Pkcs7 pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(parts.token->size())));
  ASSERT_NE(pkcs7, nullptr);
  VerifyCtx ctx(TS_VERIFY_CTX_new());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki.ca.cert.get());
  // The context takes over the store and frees it at the end, which is why the store has no owner
  // of its own. The memory BIO below is handed over likewise; it refers to parts.signature without
  // copying, so parts must live until the verification is done.
  TS_VERIFY_CTX_set_store(ctx.get(), store);
  TS_VERIFY_CTX_set_data(ctx.get(), BIO_new_mem_buf(parts.signature.data(),
                                                    static_cast<int>(parts.signature.size())));
  // The chosen flags cover the version, the token's signature, the signer and the stamped data.
  // They leave out the nonce, which is covered by the comparison of the request above.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_DATA);
  EXPECT_EQ(TS_RESP_verify_token(ctx.get(), pkcs7.get()), 1) << "OpenSSL rejects the token";
}

TEST_F(SignPdf, TimeStampFailures) {
  auto offline = std::make_shared<Cancelled>();
  SoftwareSigner probe(pki.signer);
  // The signature value is deterministic: learn it to build the wrong answers below.
  auto reference = pades::sign_pdf(input, probe, nullptr, options());
  ASSERT_TRUE(reference.has_value());
  const Bytes sig_value = signer_parts(signature_in(*reference, 0).cms).signature;
  const auto imprint = pades::sha256(sig_value);
  const auto nonce = tsa::nonce(sig_value, kTime);

  // A genuine answer from the working authority for the right imprint, but with a nonce computed
  // for one second later. It parses well and must still be rejected, since it does not answer this
  // request.
  LocalTsa authority(pki);
  const Bytes for_other_time =
      *authority.send_request(tsa::request(imprint, tsa::nonce(sig_value, kTime + 1)));
  const Bytes garbage = bytes_of("HTTP/1.1 502 Bad Gateway");

  SoftwareSigner signer(pki.signer);
  FailingTsa unreachable([&](ByteView) { return std::unexpected(pades::BoxedError(offline)); });
  auto out = pades::sign_pdf(input, signer, &unreachable, options());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::TsaUnreachable);
  EXPECT_EQ(out.error().inner(), offline);
  EXPECT_EQ(out.error().message(),
            "the timestamp authority could not be reached: the signature was cancelled");
  // A single call shows that the flow gives up without a second attempt.
  EXPECT_EQ(unreachable.calls, 1);

  for (const Bytes* response : {&for_other_time, &garbage}) {
    SoftwareSigner s(pki.signer);
    FailingTsa wrong([&](ByteView) { return *response; });
    auto result = pades::sign_pdf(input, s, &wrong, options());
    ASSERT_FALSE(result.has_value());
    // The same response is given to token_from_response directly, and sign_pdf must return that
    // very error. This holds for the wrong nonce as well as for bytes that are no response at all.
    auto expected = tsa::token_from_response(*response, imprint, nonce);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(result.error(), expected.error()) << result.error();
    EXPECT_EQ(wrong.calls, 1);
  }
}

// ---- the reserved space ---------------------------------------------------------------------------

TEST_F(SignPdf, SignedDataOfExactlyTheReservedSizeFits) {
  constexpr std::size_t kReserved = 32768;
  // A filler "certificate" in the chain sets the SignedData's size; the engine does not read
  // chain entries, and every length around it keeps its two-byte form over this range.
  auto sign_with_filler = [&](std::size_t filler) {
    ScriptedSigner signer(pki.signer);
    signer.chain_certificates = {der::tlv(0x30, Bytes(filler, 0xAB))};
    return pades::sign_pdf(input, signer, nullptr, options());
  };
  // The first run is meant to fail: 40000 bytes of filler exceed the space, and the error tells
  // how large the SignedData would have been.
  auto probe = sign_with_filler(40000);
  ASSERT_FALSE(probe.has_value());
  ASSERT_EQ(probe.error().kind(), Error::Kind::SignatureTooLarge);
  const std::size_t probe_size = probe.error().first();
  // One filler byte changes the total by one byte, so the surplus over 32769 can simply be taken
  // off. If the probe needed 41500 bytes, the surplus would be 8731 and the filler 31269, which
  // lands one byte above the limit.
  const std::size_t filler = 40000 - (probe_size - (kReserved + 1));

  auto too_large = sign_with_filler(filler);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), Error::SignatureTooLarge(32769, 32768));
  EXPECT_EQ(too_large.error().message(),
            "the signature does not fit the reserved space (32769 > 32768 bytes)");

  // One byte less fills the reserved space to the last byte, so the limit itself is allowed.
  auto fits = sign_with_filler(filler - 1);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  const SignatureInFile sig = signature_in(*fits, 0);
  EXPECT_EQ(sig.cms.size(), kReserved);
  // The hole lies between the end of the first range, which starts at 0, and the start of the
  // second. It holds two hex digits per byte and the two angle brackets: 2 * 32768 + 2 = 65538.
  EXPECT_EQ(sig.ranges[2] - sig.ranges[1], 2 * kReserved + 2) << "the hole is the reserved size";
  // OpenSSL will not parse the filler; the messageDigest is found by its bytes instead.
  const auto digest = pades::sha256(sig.signed_bytes(*fits));
  // The digest is preceded by its DER header: tag 0x04 for an OCTET STRING and length 0x20 for 32
  // bytes.
  Bytes attribute = {0x04, 0x20};
  attribute.insert(attribute.end(), digest.begin(), digest.end());
  EXPECT_TRUE(contains(sig.cms, attribute));
}

// ---- in place --------------------------------------------------------------------------------------

TEST_F(SignPdf, InPlaceGivesTheFileSignPdfReturns) {
  // One input without a final line end, so that the update starts with one.
  Bytes unterminated = input;
  unterminated.pop_back();
  std::vector<std::pair<std::string, Bytes>> documents = {{"two pages", input},
                                                         {"no final line end", unterminated}};
  for (const auto& sample : pdf_test::signable_corpus())
    documents.emplace_back(sample.what, Bytes(sample.pdf.begin(), sample.pdf.end()));

  for (const auto& [what, pdf] : documents) {
    SCOPED_TRACE(what);
    SignOptions o = options();
    o.reason = "Conformidad";
    o.location = "Madrid";
    // One signer for each of the three calls, so that the call list of b describes a single run.
    SoftwareSigner a(pki.signer), b(pki.signer), c(pki.signer);
    auto copy = pades::sign_pdf(pdf, a, nullptr, o);
    ASSERT_TRUE(copy.has_value()) << copy.error();

    // With the documented headroom the buffer is neither moved nor grown.
    Bytes buffer;
    // The order matters: reserve first, then assign, which keeps the larger capacity. The pointer
    // and capacity are read after that, as the baseline for the two checks below.
    buffer.reserve(pdf.size() + pades::kSignatureUpdateHeadroom);
    buffer.assign(pdf.begin(), pdf.end());
    const auto* data = buffer.data();
    const auto capacity = buffer.capacity();
    auto in_place = pades::sign_pdf_in_place(buffer, b, nullptr, o);
    ASSERT_TRUE(in_place.has_value()) << in_place.error();
    EXPECT_TRUE(buffer == *copy) << "not the bytes sign_pdf returns";
    EXPECT_EQ(buffer.data(), data) << "reallocated";
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(b.calls, kAllCalls);

    // Without spare room the buffer has to move; the document must be gone by then (the
    // sanitiser build would see it read freed memory).
    Bytes tight = pdf;
    // shrink_to_fit is a request that the library may ignore; where it is honoured, the first
    // appended byte forces a reallocation.
    tight.shrink_to_fit();
    ASSERT_TRUE(pades::sign_pdf_in_place(tight, c, nullptr, o));
    EXPECT_TRUE(tight == *copy);
  }
}

TEST_F(SignPdf, InPlaceWithATimeStamp) {
  SoftwareSigner signer(pki.signer);
  LocalTsa tsa(pki);
  Bytes buffer = input;
  // A success carries no file, the result is in the buffer. The token has to end up inside the
  // space that was reserved before the authority was asked, so the document's bytes in front of it
  // stay the same.
  ASSERT_TRUE(pades::sign_pdf_in_place(buffer, signer, &tsa, options()));
  ASSERT_EQ(tsa.requests.size(), 1u);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), buffer.begin()));
  const SignatureInFile sig = signature_in(buffer, 0);
  EXPECT_EQ(cms_verify(sig.cms, sig.signed_bytes(buffer), pki.ca.cert.get()), "");
  EXPECT_EQ(signer_parts(sig.cms).unsigned_count, 1);
}

TEST_F(SignPdf, InPlaceFailureLeavesTheBufferAsItWas) {
  auto cancelled = std::make_shared<Cancelled>();
  Bytes unterminated = input;  // the update would have added a line end too
  unterminated.pop_back();
  pdf_test::ClassicPdf encrypted = pdf_test::one_page(pdf_test::kLetter);
  // The mere presence of the key counts: even with a null value the document is treated as
  // encrypted and refused.
  encrypted.trailer_extra = "/Encrypt null ";
  pdf_test::ClassicPdf::Options off_by_three;
  // Moves the startxref value three bytes away from the real position. Signing expects an
  // Unsupported error for such a file.
  off_by_three.startxref_delta = 3;
  const Bytes damaged = bytes_of(pdf_test::one_page(pdf_test::kLetter).build(off_by_three));
  // qpdf reads the bad escape #ge as a null byte, which no name can be written with.
  const Bytes null_in_name = bytes_of(pdf_test::one_page(pdf_test::kLetter + " /Odd /P#ge").build());
  const Bytes dangling_annots =
      bytes_of(pdf_test::one_page(pdf_test::kLetter + " /Annots 9 0 R").build());

  FailingTsa unreachable([&](ByteView) { return std::unexpected(pades::BoxedError(cancelled)); });
  FailingTsa garbage([](ByteView) { return bytes_of("HTTP/1.1 502 Bad Gateway"); });

  // setup changes the signer or the options, a null tsa means no time stamp, and kind guards
  // against a case failing for some other reason than the one it names.
  struct Case {
    const char* what;
    Bytes pdf;
    std::function<void(ScriptedSigner&, SignOptions&)> setup;
    tsa::TimestampClient* tsa;
    Error::Kind kind;
  };
  const auto none = [](ScriptedSigner&, SignOptions&) {};
  const Case cases[] = {
      // Refused before the update is written.
      {"rectangle", unterminated, [](auto&, auto& o) { o.rect.width = 0; }, nullptr,
       Error::Kind::InvalidRect},
      {"unreadable", bytes_of("%PDF-1.7\nnothing here\n"), none, nullptr, Error::Kind::Pdf},
      {"encrypted", bytes_of(encrypted.build()), none, nullptr, Error::Kind::Unsupported},
      {"damaged cross-reference table", damaged, none, nullptr, Error::Kind::Unsupported},
      {"certificate", unterminated,
       [&](auto& s, auto&) { s.certificate_error = cancelled; }, nullptr, Error::Kind::Signer},
      {"chain", unterminated, [&](auto& s, auto&) { s.chain_error = cancelled; }, nullptr,
       Error::Kind::Signer},
      {"not a certificate", unterminated,
       [](auto& s, auto&) { s.certificate_bytes = bytes_of("garbage"); }, nullptr,
       Error::Kind::InvalidCertificate},
      {"page out of range", unterminated, [](auto&, auto& o) { o.page = 99; }, nullptr,
       Error::Kind::PageOutOfRange},
      {"null byte in a name", null_in_name, none, nullptr, Error::Kind::Unsupported},
      {"annotations refer to nothing", dangling_annots, none, nullptr, Error::Kind::Pdf},
      // Refused after the update was appended: it has to be cut off again.
      {"sign_sha256", unterminated, [&](auto& s, auto&) { s.sign_error = cancelled; }, nullptr,
       Error::Kind::Signer},
      {"empty signature", unterminated, [](auto& s, auto&) { s.empty_signature = true; }, nullptr,
       Error::Kind::Signer},
      {"time-stamp authority unreachable", unterminated, none, &unreachable,
       Error::Kind::TsaUnreachable},
      {"time-stamp response", unterminated, none, &garbage, Error::Kind::TsaResponse},
      {"signature too large", unterminated,
       [](auto& s, auto&) { s.chain_certificates = {der::tlv(0x30, Bytes(40000, 0xAB))}; },
       nullptr, Error::Kind::SignatureTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignOptions o = options();
    ScriptedSigner copying(pki.signer), in_place(pki.signer);
    c.setup(copying, o);
    // Both setups act on the same options. That works because they assign fixed values, so
    // applying one twice changes nothing more.
    c.setup(in_place, o);
    // The copying call supplies the reference: the in-place call must fail with the same message
    // after the same signer calls.
    auto expected = pades::sign_pdf(c.pdf, copying, c.tsa, o);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(expected.error().kind(), c.kind) << expected.error();

    Bytes buffer;
    // With this headroom an update can be appended without moving the buffer, so leftovers of a
    // failed run would stay visible in it.
    buffer.reserve(c.pdf.size() + pades::kSignatureUpdateHeadroom);
    buffer.assign(c.pdf.begin(), c.pdf.end());
    auto out = pades::sign_pdf_in_place(buffer, in_place, c.tsa, o);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), expected.error().message());
    EXPECT_EQ(in_place.calls, copying.calls);
    // The comparison includes the length, so even a single line end left over from the update
    // would fail it.
    EXPECT_TRUE(buffer == c.pdf) << "the buffer was not restored";
  }
}

}  // namespace
