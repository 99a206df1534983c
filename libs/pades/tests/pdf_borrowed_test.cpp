// A document that reads the caller's bytes in place answers as one that keeps a copy.
#include <gtest/gtest.h>

#include "pades/pdf.hpp"
#include "pdf_test_util.hpp"

namespace {

namespace pdf = pades::pdf;

TEST(LoadBorrowed, AnswersAsLoad) {
  for (const auto& sample : pdf_test::signable_corpus()) {
    SCOPED_TRACE(sample.what);
    // Both documents are given the same view into sample.pdf, and borrowed goes on reading through
    // it, so the sample has to outlive the calls below.
    const auto bytes = pdf_test::view(sample.pdf);
    auto copied = pdf::load(bytes);
    auto borrowed = pdf::load_borrowed(bytes);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    ASSERT_TRUE(borrowed.has_value()) << borrowed.error();
    EXPECT_EQ(borrowed->trailer(), copied->trailer());
    EXPECT_EQ(borrowed->pages(), copied->pages());
    EXPECT_EQ(borrowed->startxref(), copied->startxref());
    EXPECT_EQ(borrowed->last_xref_kind(), copied->last_xref_kind());
    EXPECT_EQ(borrowed->xref_size(), copied->xref_size());
    // Object 0 heads the free list in a cross-reference table and is never a real object, so the
    // numbers run from 1; a size of 6 means objects 1 to 5.
    for (std::uint32_t n = 1; n < copied->xref_size(); ++n) {
      EXPECT_EQ(borrowed->object(n, 0), copied->object(n, 0)) << n;
    }
    EXPECT_EQ(pdf::page_boxes(*borrowed), pdf::page_boxes(*copied));
  }
  // The failures must match too, down to the error: empty input, a bare header, and an object with
  // no trailer.
  for (const std::string bad : {"", "%PDF-1.7\n", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n"}) {
    auto copied = pdf::load(pdf_test::view(bad));
    auto borrowed = pdf::load_borrowed(pdf_test::view(bad));
    ASSERT_FALSE(copied.has_value());
    ASSERT_FALSE(borrowed.has_value());
    EXPECT_EQ(borrowed.error(), copied.error());
  }
}

}  // namespace
