/*
 * Checks the exact text of each error in a table, that an error raised by a signer can be
 * recovered with its own type, and the default and replaced labels of a signature's appearance.
 * Cancelled plays a caller's own error class: it is boxed as a shared pointer, passed through
 * Error::Signer and reached again through inner(). The texts are compared whole, so a change of
 * wording in the library has to be made here too.
 */
#include <gtest/gtest.h>

#include "pades/error.hpp"
#include "pades/types.hpp"

namespace {

using pades::Error;

struct Cancelled final : pades::DynError {
  std::string message() const override { return "the signature was cancelled"; }
};

TEST(EngineError, Messages) {
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {Error::Pdf("bad xref"), "the PDF could not be read: bad xref"},
      {Error::Unsupported("encrypted PDF"), "unsupported PDF: encrypted PDF"},
      {Error::PageOutOfRange(5, 3), "page 5 does not exist; the document has 3 pages"},
      {Error::InvalidRect("zero width"), "invalid signature rectangle: zero width"},
      {Error::InvalidCertificate(), "the signing certificate is not a valid X.509 certificate"},
      {Error::Signer(std::make_shared<Cancelled>()),
       "the signer failed: the signature was cancelled"},
      {Error::InvalidTsaUrl("ftp://x"), "invalid timestamp authority URL: ftp://x"},
      {Error::TsaUnreachable(pades::boxed_message("timed out")),
       "the timestamp authority could not be reached: timed out"},
      {Error::TsaResponse("status 2"), "invalid timestamp response: status 2"},
      {Error::SignatureTooLarge(32769, 32768),
       "the signature does not fit the reserved space (32769 > 32768 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(EngineError, SignerErrorKeepsItsType) {
  Error e = Error::Signer(std::make_shared<Cancelled>());
  EXPECT_NE(dynamic_cast<const Cancelled*>(e.inner().get()), nullptr);
  // A plain boxed message must not cast to Cancelled, or the check above would prove nothing.
  EXPECT_EQ(dynamic_cast<const Cancelled*>(Error::Signer(pades::boxed_message("x")).inner().get()),
            nullptr);
}

TEST(AppearanceLabels, DefaultsAndConversion) {
  pades::appearance::AppearanceLabels d;
  EXPECT_EQ(d.signed_by, "Signed by");
  EXPECT_EQ(d.date, "Date");
  EXPECT_EQ(d.reason, "Reason");
  EXPECT_EQ(d.location, "Location");
  // Only the first two labels are given; reason and location keep their defaults.
  auto l = pades::appearance::AppearanceLabels::from_labels("Firmado por", "Fecha");
  EXPECT_EQ(l.signed_by, "Firmado por");
  EXPECT_EQ(l.date, "Fecha");
  EXPECT_EQ(l.reason, "Reason");
  EXPECT_EQ(l.location, "Location");
}

}  // namespace
