// Malformed files end in a result, never a crash or a hang (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "pades/page_boxes.hpp"
#include "pades/pdf.hpp"
#include "pdf_internal.hpp"
#include "pdf_test_util.hpp"

namespace {

using pdf_test::ClassicPdf;
using pdf_test::ObjectStreamPdf;
using pdf_test::view;

// Runs the whole reading path; any boxes it returns must be usable.
void read_all(const std::string& pdf) {
  // A failed ASSERT returns from read_all only, so the calling test goes on with its next input.
  auto boxes = pades::page_boxes(view(pdf));
  if (boxes) {
    for (const auto& r : *boxes) {
      ASSERT_TRUE(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
                  std::isfinite(r.height));
      ASSERT_GT(r.width, 0);
      ASSERT_GT(r.height, 0);
    }
  } else {
    ASSERT_FALSE(boxes.error().message().empty());
  }
  if (auto doc = pades::pdf::load(view(pdf))) {
    // The nodes read from their bytes give the list qpdf's own objects give.
    auto built = pades::pdf::detail::walk_page_tree(view(pdf), false);
    ASSERT_TRUE(built.has_value());
    // Either side may hold an error instead of a list, and then the errors must be equal.
    EXPECT_EQ(doc->pages(), built->pages);
    if (auto pages = doc->pages()) {
      for (const auto& p : *pages) {
        // The output is dropped: what counts is that a dictionary from a damaged file can be
        // walked to its end.
        if (auto d = doc->dictionary(p.number, p.generation)) {
          pades::Bytes out;
          (void)pades::pdf::write_dictionary(out, *d);
        }
      }
    }
  }
}

// Three ways to store objects: a classic table, an object stream, and qpdf's rewrite of the first.
// Object 5 is the number 100, so page 4's box [0 0 5 0 R 200.5] reads as 0, 0, 100, 200.5, with an
// indirect number for the damage to hit.
std::vector<std::string> seeds() {
  ClassicPdf classic;
  classic.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .add(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>")
      .add(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> >>")
      .add(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 5 0 R 200.5] /T (a\\)b) >>")
      .add(5, "100");
  const std::string table = classic.build();
  return {table,
          ObjectStreamPdf{}
              .add(2, "<< /Type /Catalog /Pages 3 0 R >>")
              .add(3, "<< /Type /Pages /Kids [4 0 R 4 0 R] /MediaBox [0 0 10 10] >>")
              .add(4, "<< /Type /Page /Parent 3 0 R /A [<00FF> (x)] >>")
              .build(),
          pdf_test::qpdf_rewrite(table, "--object-streams=generate")};
}

TEST(PdfMalformed, TruncatedAndMutatedFiles) {
  // A fixed seed, so a failing input comes back on the next run with the same standard library.
  std::mt19937 rng(20240501);
  const char kNasty[] = {'(', ')', '<', '>', '[', ']', '/', '%', '\n', '0', 'R', ' ', '\\', '#'};
  for (const auto& seed : seeds()) {
    // The intact seed has to read, or its damaged copies might all fail at the same early step.
    ASSERT_TRUE(pades::page_boxes(view(seed)).has_value());
    // At most 60 cuts for any length: 900 bytes give steps of 16 and 57 cuts, starting with the
    // empty file.
    for (std::size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 60)
      read_all(seed.substr(0, cut));
    std::uniform_int_distribution<std::size_t> pos(0, seed.size() - 1);
    for (int i = 0; i < 150; ++i) {
      std::string m = seed;
      const int edits = 1 + i % 3;
      for (int e = 0; e < edits; ++e) {
        auto at = pos(rng);
        // About half the edits put in a character that can carry meaning in PDF syntax, the rest
        // an arbitrary byte.
        if (rng() % 2)
          m[at] = kNasty[rng() % sizeof kNasty];
        else
          m[at] = static_cast<char>(rng());
      }
      read_all(m);
    }
  }
}

TEST(PdfMalformed, HostileStructures) {
  auto page = [](const std::string& page_extra, const std::string& kids = "[3 0 R]") {
    return ClassicPdf{}
        .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .add(2, "<< /Type /Pages /Kids " + kids + " /MediaBox [0 0 1 1] >>")
        .add(3, "<< /Type /Page /Parent 2 0 R " + page_extra + " >>")
        .build();
  };
  std::string many_kids = "[";
  for (int i = 0; i < 5000; ++i) many_kids += "3 0 R ";
  many_kids += "]";

  // Nesting this deep would exhaust the stack of a reader that calls itself once per level without
  // a limit.
  const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_dicts = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "<< /A ";
    for (int i = 0; i < 20000; ++i) s += ">> ";
    return s;
  }();
  read_all(page("/X " + deep_arrays));
  read_all(page("/MediaBox " + deep_arrays));
  read_all(page("/X " + deep_dicts));
  read_all(page("/X (unterminated"));
  read_all(page("/X <unterminated"));
  read_all(page("/X 99999999999999999999999 0 R"));
  // The repeated /Parent names the highest 32-bit object number, where adding one would wrap to 0.
  read_all(page("/MediaBox [0 0 1 1] /Parent 4294967295 65535 R"));
  read_all(page("/Parent 1 0 R"));

  // One page listed 5000 times gives 5000 boxes; repeated pages are neither merged nor refused.
  auto listed = pades::page_boxes(view(page("/MediaBox [0 0 2 2]", many_kids)));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 5000u);

  // A /Kids chain far deeper than the /Parent walk allows.
  ClassicPdf deep;
  // The nodes are objects 3 to 3002 and the page is 3003. Only node 3 has a /MediaBox, so the
  // page's box lies 3000 steps up the /Parent chain.
  const int levels = 3000;
  deep.add(1, "<< /Type /Catalog /Pages 3 0 R >>");
  for (int k = 0; k < levels; ++k) {
    const int self = 3 + k;
    deep.add(static_cast<std::uint32_t>(self),
             "<< /Type /Pages /Kids [" + std::to_string(self + 1) + " 0 R] /Parent " +
                 std::to_string(self - 1) + " 0 R" + (k == 0 ? " /MediaBox [0 0 1 1]" : "") +
                 " >>");
  }
  deep.add(3 + levels, "<< /Type /Page /Parent " + std::to_string(2 + levels) + " 0 R >>");
  auto far = pades::page_boxes(view(deep.build()));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(), "the PDF could not be read: the page tree is too deep");
}

}  // namespace
