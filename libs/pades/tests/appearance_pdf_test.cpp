// Draws appearance streams in a small PDF and reads them back with poppler and qpdf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pades/appearance.hpp"
#include "pdf_test_util.hpp"

namespace {

namespace ap = pades::appearance;
using Lines = std::vector<std::string>;

using pdf_test::Output;
using pdf_test::run;

// One page that places each appearance as a form XObject, as a signature widget's
// appearance would be drawn, with Helvetica/WinAnsiEncoding as /F1.
std::string pdf_with_forms(const std::vector<std::pair<pades::Rect, pades::Bytes>>& forms) {
  std::vector<std::string> objects;
  const std::size_t n = forms.size();
  // Object numbers follow the order of the push_back calls below: catalog 1, page tree 2, page 3,
  // the forms from 4, then the font and the page content. With two forms these are 4 and 5, the
  // font is 6 and the content 7. Moving a push_back would break the references.
  const std::size_t font = 4 + n;
  std::string xobjects, content;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [r, bytes] = forms[i];
    xobjects += "/S" + std::to_string(i) + ' ' + std::to_string(4 + i) + " 0 R ";
    // The matrix moves the origin to the rectangle's lower left corner, as the form draws from 0
    // 0. q and Q undo the move, so the offsets of several forms do not add up.
    content += "q 1 0 0 1 " + ap::num(r.x) + ' ' + ap::num(r.y) + " cm /S" + std::to_string(i) +
               " Do Q\n";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] /Resources << /XObject << " +
                    xobjects + ">> >> /Contents " + std::to_string(font + 1) + " 0 R >>");
  for (const auto& [r, bytes] : forms) {
    // /Length counts the stream's bytes only; the line break before endstream is not part of it.
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 " + ap::num(r.width) + ' ' +
                      ap::num(r.height) + "] /Resources << /Font << /F1 " + std::to_string(font) +
                      " 0 R >> >> /Length " + std::to_string(bytes.size()) + " >>\nstream\n" +
                      std::string(bytes.begin(), bytes.end()) + "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                    "\nendstream");

  // The comment line of four bytes above 127 marks the file as binary for tools that would
  // otherwise treat it as text.
  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is written, so it points at the first digit of its
    // number, as the xref table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the table has one entry more than there are objects;
  // /Size below counts the same way.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[24];
    // Each xref entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the n, and
    // a two-byte line end, here space and newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Gives each test a temporary directory; write returns the path as a string, ready to be put into
// a shell command.
class AppearanceInPdf : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    pdf_test::write_file(dir_.file(name), bytes);
    return dir_.file(name).string();
  }
  pdf_test::TempDir dir_{"appearance"};
};

TEST_F(AppearanceInPdf, PopplerReadsTheLinesBack) {
  const auto time = pades::time::UtcTime::from_unix(1'741'338'301);
  // Only the signer and date labels are replaced; the reason and location lines are expected below
  // with their English words.
  const auto labels = ap::AppearanceLabels::from_labels("Firmado por", "Fecha");
  const Lines wide = ap::lines(labels, "JOSÉ PÉREZ O'Brien (ACME) \\ Ñandú", time,
                               "Pago de 5 €", "Logroño");
  // A narrow box: the name wraps at its spaces and the size goes down.
  const Lines narrow = ap::lines({}, "MARÍA DEL PILAR", time, std::nullopt, std::nullopt);

  // The boxes span y 250 to 340 and 100 to 180, so they do not overlap and each crop reads the
  // text of one appearance only.
  const pades::Rect a{20, 250, 360, 90}, b{20, 100, 90, 80};
  const auto pdf = write("appearance.pdf", pdf_with_forms({{a, ap::stream(wide, a.width, a.height)},
                                                           {b, ap::stream(narrow, b.width, b.height)}}));

  // qpdf exits with 0 only when it finds neither errors nor warnings, so this also checks the
  // hand-built file around the appearances.
  const Output check = run("qpdf --check '" + pdf + "' 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;

  const auto box_text = [&](const pades::Rect& r) {
    // Page coordinates in pdftotext's top-left system, 400 units high.
    const std::string crop = " -x " + std::to_string(static_cast<int>(r.x)) + " -y " +
                             std::to_string(static_cast<int>(400 - r.y - r.height)) + " -W " +
                             std::to_string(static_cast<int>(r.width)) + " -H " +
                             std::to_string(static_cast<int>(r.height));
    return run("pdftotext -enc UTF-8" + crop + " '" + pdf + "' - 2>&1");
  };

  const Output top = box_text(a);
  ASSERT_EQ(top.status, 0) << top.output;
  EXPECT_NE(top.output.find("Firmado por: JOSÉ PÉREZ O'Brien (ACME) \\ Ñandú\n"), std::string::npos)
      << top.output;
  EXPECT_NE(top.output.find("Fecha: 2025-03-07 09:05:01 UTC\n"), std::string::npos) << top.output;
  // The euro sign is expected to come back as a question mark, while the accented letters in the
  // other lines survive.
  EXPECT_NE(top.output.find("Reason: Pago de 5 ?\n"), std::string::npos) << top.output;
  EXPECT_NE(top.output.find("Location: Logroño\n"), std::string::npos) << top.output;

  // The layout is computed for the same lines and box as the drawn stream, so its wrapped lines
  // are what the page should show.
  const auto l = ap::layout(narrow, b.width, b.height);
  ASSERT_GT(l.lines.size(), narrow.size());  // the case is only useful if it wraps
  const Output bottom = box_text(b);
  ASSERT_EQ(bottom.status, 0) << bottom.output;
  std::string want;
  for (const auto& line : l.lines) want += line + '\n';
  // Searching for the joined text checks that the wrapped lines come back in order with nothing
  // between them.
  EXPECT_NE(bottom.output.find(want), std::string::npos) << bottom.output << "--- want\n" << want;
}

}  // namespace
