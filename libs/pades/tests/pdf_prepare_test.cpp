// The signature update on every kind of document we accept: what it writes, what qpdf and our own
// loader make of it, and the refusals that keep a broken file from being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pades/appearance.hpp"
#include "pades/pdf.hpp"
#include "pades/time.hpp"
#include "pdf_test_util.hpp"
#include "pdf_update.hpp"

namespace {

using namespace pades::pdf;
using pades::Bytes;
using pades::Error;
using pades::Rect;
using pdf_test::ClassicPdf;
using pdf_test::kLetter;
using pdf_test::ObjectStreamPdf;
using pdf_test::one_page;
using pdf_test::view;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
std::string text(pades::ByteView b) { return {b.begin(), b.end()}; }

std::string written(const Dictionary& d) {
  Bytes out;
  EXPECT_TRUE(write_dictionary(out, d));
  return text(out);
}

std::string ref(std::uint32_t number, std::uint16_t generation = 0) {
  return std::to_string(number) + " " + std::to_string(generation) + " R";
}

const auto kTime = pades::time::UtcTime::from_unix(1'741'338'301);

SignatureFields fields_for(std::uint32_t page, Rect rect = {72.5f, 60, 220, 70.25f},
                           const std::string& name = "JOSÉ ÁLVAREZ PEÑA") {
  SignatureFields f;
  const auto lines = pades::appearance::lines({}, name, kTime, std::nullopt, std::nullopt);
  f.appearance = pades::appearance::stream(lines, rect.width, rect.height);
  f.date = kTime.pdf_date();
  f.rect = rect;
  f.page = page;
  return f;
}

// Both end the test case (gtest reports the exception) when the engine refuses.
Document loaded(const std::string& pdf) {
  auto doc = load(view(pdf));
  if (!doc) throw std::runtime_error("load: " + doc.error().message());
  return std::move(*doc);
}

Prepared prepared(const std::string& pdf, const SignatureFields& f) {
  auto doc = loaded(pdf);
  auto p = prepare(view(pdf), doc, f);
  if (!p) throw std::runtime_error("prepare: " + p.error().message());
  return std::move(*p);
}

// qpdf's warnings without the file name and offsets, which differ between an input and its update.
std::set<std::string> qpdf_warnings(const std::string& report) {
  static const std::regex where(R"(^WARNING: [^,:]*(, )?|at offset [0-9]+:? ?)");
  std::set<std::string> out;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("WARNING: ")) out.insert(std::regex_replace(line, where, ""));
  return out;
}

// qpdf finds nothing wrong with the file, or nothing it did not find in `input` already.
void expect_qpdf_accepts(const std::string& pdf, const std::string& input = "") {
  std::string report;
  const int status = pdf_test::qpdf_check(pdf, &report);
  std::set<std::string> known;
  if (!input.empty()) {
    std::string input_report;
    (void)pdf_test::qpdf_check(input, &input_report);
    known = qpdf_warnings(input_report);
  }
  const auto warnings = qpdf_warnings(report);
  for (const auto& w : warnings) EXPECT_TRUE(known.contains(w)) << w << "\n" << report;
  EXPECT_EQ(status, warnings.empty() ? 0 : 3) << report;
  EXPECT_TRUE(report.find("No syntax or stream encoding errors found") != std::string::npos ||
              !warnings.empty())
      << report;
}

// The /ByteRange numbers as written, read back from the file text.
std::vector<std::uint64_t> byte_range(const std::string& file, std::uint64_t contents_start) {
  const std::size_t at = file.rfind("/ByteRange ", contents_start);
  unsigned long long v[4] = {};
  if (at == std::string::npos ||
      std::sscanf(file.c_str() + at, "/ByteRange [%llu %llu %llu %llu]", &v[0], &v[1], &v[2],
                  &v[3]) != 4)
    return {};
  return {v[0], v[1], v[2], v[3]};
}

// The form dictionary of a document, wherever it lives.
Dictionary form_of(const Document& doc) {
  const auto root = *doc.trailer().find("Root")->get_if<Reference>();
  auto catalog = doc.dictionary(root.number, root.generation);
  EXPECT_TRUE(catalog.has_value());
  const Object* acroform = catalog->find("AcroForm");
  if (!acroform) return {};
  auto form = doc.resolve(*acroform);
  EXPECT_TRUE(form.has_value());
  const Dictionary* d = form->get_if<Dictionary>();
  return d ? *d : Dictionary{};
}

Array array_of(const Document& doc, const Dictionary& d, const char* key) {
  const Object* v = d.find(key);
  if (!v) return {};
  auto r = doc.resolve(*v);
  EXPECT_TRUE(r.has_value());
  const Array* a = r->get_if<Array>();
  return a ? *a : Array{};
}

// Everything a prepared update must be, checked against the input it was made from. Returns the
// number of the signature dictionary.
std::uint32_t check_prepared(const std::string& input, const SignatureFields& f,
                             const Prepared& p) {
  auto before = loaded(input);
  const std::string out = text(p.bytes);
  const std::uint32_t n = before.xref_size();

  // The input is a prefix, followed by the first new object.
  EXPECT_EQ(out.substr(0, input.size()), input);
  const bool line_end = input.back() == '\n' || input.back() == '\r';
  EXPECT_EQ(out.substr(input.size(), line_end ? 0 : 1), line_end ? "" : "\n");
  const std::string sig_head = std::to_string(n) +
                               " 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter "
                               "/ETSI.CAdES.detached /ByteRange ";
  const std::size_t update = input.size() + (line_end ? 0 : 1);
  EXPECT_EQ(out.substr(update, sig_head.size()), sig_head);

  // The hole and the byte range around it.
  EXPECT_EQ(p.contents_end - p.contents_start, Prepared::kContentsDigits + 2);
  EXPECT_EQ(p.contents_start, update + sig_head.size() + 36 + std::string(" /Contents ").size());
  EXPECT_EQ(out.substr(p.contents_start, p.contents_end - p.contents_start),
            "<" + std::string(Prepared::kContentsDigits, '0') + ">");
  EXPECT_EQ(byte_range(out, p.contents_start),
            (std::vector<std::uint64_t>{0, p.contents_start, p.contents_end,
                                        out.size() - p.contents_end}));
  std::string range = "[0 " + std::to_string(p.contents_start) + " " +
                      std::to_string(p.contents_end) + " " +
                      std::to_string(out.size() - p.contents_end) + "]";
  range.resize(36, ' ');
  EXPECT_EQ(out.substr(update + sig_head.size(), 36 + 11), range + " /Contents ");
  const auto ranges = p.signed_ranges();
  EXPECT_EQ(ranges[0].data(), p.bytes.data());
  EXPECT_EQ(ranges[0].size(), p.contents_start);
  EXPECT_EQ(ranges[1].data(), p.bytes.data() + p.contents_end);
  EXPECT_EQ(ranges[1].size(), p.bytes.size() - p.contents_end);

  expect_qpdf_accepts(out, input);

  // Our own loader reads it back without repairs, and finds what was written where it belongs.
  auto after = loaded(out);
  EXPECT_EQ(after.last_xref_kind(), before.last_xref_kind());
  EXPECT_EQ(*after.pages(), *before.pages());
  EXPECT_EQ(*page_boxes(after), *page_boxes(before));
  const bool stream = before.last_xref_kind() == XrefKind::Stream;
  EXPECT_EQ(*after.trailer().find("Size"), Object::integer(n + (stream ? 5 : 4)));
  EXPECT_EQ(*after.trailer().find("Prev"),
            Object::integer(static_cast<std::int64_t>(before.startxref())));
  for (const char* key : {"Root", "Info", "ID"}) {
    const Object* old = before.trailer().find(key);
    const Object* now = after.trailer().find(key);
    EXPECT_EQ(old == nullptr, now == nullptr) << key;
    if (old && now) {
      EXPECT_EQ(*now, *old) << key;
    }
  }
  if (stream) {
    auto xref = after.object(n + 4, 0);
    EXPECT_TRUE(xref && xref->get_if<Stream>()) << "no cross-reference stream " << n + 4;
  } else {
    EXPECT_EQ(out.substr(after.startxref(), 5), "xref\n");
  }

  auto sig = after.dictionary(n, 0);
  EXPECT_TRUE(sig.has_value()) << sig.error();
  if (!sig) return n;
  EXPECT_EQ(*sig->find("Contents"), Object::string(std::string(Prepared::kReserved, '\0')));
  EXPECT_EQ(*sig->find("M"), Object::string(f.date));
  EXPECT_EQ(sig->contains("Reason"), f.reason.has_value());
  EXPECT_EQ(sig->contains("Location"), f.location.has_value());

  const Reference page = (*before.pages())[f.page - 1];
  const std::string field_name = unique_field_name(before, array_of(before, form_of(before), "Fields"));
  const auto num = [](float v) { return pades::appearance::num(v); };
  EXPECT_EQ(written(*after.dictionary(n + 1, 0)),
            "<</Type /Annot /Subtype /Widget /FT /Sig /T " + hex_string(field_name) + " /V " +
                ref(n) + " /F 132 /P " + ref(page.number, page.generation) + " /Rect [" +
                num(f.rect.x) + " " + num(f.rect.y) + " " + num(f.rect.x + f.rect.width) + " " +
                num(f.rect.y + f.rect.height) + "] /AP <</N " + ref(n + 2) + " >> >>");
  auto ap = after.object(n + 2, 0);
  EXPECT_TRUE(ap.has_value());
  if (const Stream* s = ap ? ap->get_if<Stream>() : nullptr) {
    EXPECT_EQ(s->data, f.appearance);
    EXPECT_EQ(written(s->dictionary),
              "<</Type /XObject /Subtype /Form /BBox [0 0 " + num(f.rect.width) + " " +
                  num(f.rect.height) + "] /Resources <</Font <</F1 " + ref(n + 3) +
                  " >> >> /Length " + std::to_string(f.appearance.size()) + " >>");
  } else {
    ADD_FAILURE() << "the appearance is not a stream";
  }
  EXPECT_EQ(written(*after.dictionary(n + 3, 0)),
            "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");

  // The page keeps its keys and gains the widget; the form lists the field.
  const auto old_page = *before.dictionary(page.number, page.generation);
  const auto new_page = *after.dictionary(page.number, page.generation);
  Array annots = array_of(before, old_page, "Annots");
  annots.push_back(Object::reference(n + 1, 0));
  Dictionary want_page = old_page;
  want_page.set("Annots", Object::array(annots));
  EXPECT_EQ(written(new_page), written(want_page));
  const Dictionary form = form_of(after);
  Array fields = array_of(before, form_of(before), "Fields");
  fields.push_back(Object::reference(n + 1, 0));
  EXPECT_EQ(*form.find("Fields"), Object::array(fields));
  EXPECT_EQ(*form.find("SigFlags"), Object::integer(3));
  return n;
}

TEST(PdfPrepare, EverySampleOnEveryPage) {
  for (const auto& sample : pdf_test::signable_corpus()) {
    for (std::uint32_t page = 1; page <= sample.pages; ++page) {
      SCOPED_TRACE(sample.what + ", page " + std::to_string(page));
      auto f = fields_for(page);
      if (page == 2) {
        f.reason = "Conformidad (revisión 2) \\ €";
        f.location = "A Coruña";
      }
      const Prepared p = prepared(sample.pdf, f);
      check_prepared(sample.pdf, f, p);
    }
  }
}

// The output buffer is reserved once, with the bound, and never grows past it: the signing flow
// relies on it to append to the caller's buffer without a second reallocation.
TEST(PdfPrepare, UpdateStaysWithinItsBound) {
  std::string annots = "/Annots [";
  for (int i = 0; i < 3000; ++i) annots += "99 0 R ";
  annots += "]";
  const float big = 1.0e37f;
  struct Case {
    std::string what;
    std::string pdf;
    SignatureFields fields;
  };
  std::vector<Case> cases;
  for (const auto& sample : pdf_test::signable_corpus())
    cases.push_back({sample.what, sample.pdf, fields_for(sample.pages)});
  auto longest = fields_for(1, {big, big, big, big}, std::string(300, 'W'));
  longest.reason = std::string(2000, 'x') + "\xF0\x9F\x96\x8A";  // four UTF-8 bytes, two units
  longest.location = std::string(1000, '\xFF');                  // each byte one U+FFFD
  cases.push_back({"long texts and wide numbers", one_page(kLetter).build(), longest});
  cases.push_back({"a page with thousands of annotations", one_page(kLetter + " " + annots).build(),
                   fields_for(1)});
  ObjectStreamPdf packed;
  packed.add(2, "<< /Type /Catalog /Pages 3 0 R >>")
      .add(3, "<< /Type /Pages /Kids [4 0 R] /Count 1 " + kLetter + " >>")
      .add(4, "<< /Type /Page /Parent 3 0 R " + annots + " >>");
  cases.push_back({"the same in a cross-reference stream", packed.build(), fields_for(1)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Document doc = loaded(c.pdf);
    auto plan = detail::plan_update(doc, c.fields);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::size_t bound = detail::update_size_bound(*plan, c.fields);
    Bytes file(c.pdf.begin(), c.pdf.end());
    file.shrink_to_fit();
    auto hole = detail::append_update(file, *plan, c.fields);
    ASSERT_TRUE(hole.has_value()) << hole.error();
    EXPECT_LE(file.size(), c.pdf.size() + bound);
    EXPECT_EQ(file.capacity(), c.pdf.size() + bound) << "grown more than once";
    const Prepared p = prepared(c.pdf, c.fields);
    EXPECT_TRUE(p.bytes == file) << "prepare writes what the two halves write";
  }
}

TEST(PdfPrepare, SignatureDictionaryText) {
  const std::string pdf = one_page(kLetter).build();
  auto f = fields_for(1);
  const auto tail = [&](const Prepared& p) {
    const std::string out = text(p.bytes);
    return out.substr(p.contents_end, out.find("\nendobj\n", p.contents_end) - p.contents_end);
  };
  const std::string date = "<443A32303235303330373039303530312B303027303027>";  // D:...+00'00'
  EXPECT_EQ(tail(prepared(pdf, f)), " /M " + date + " >>");
  f.reason = "é";
  f.location = "A";
  EXPECT_EQ(tail(prepared(pdf, f)), " /M " + date + " /Reason <FEFF00E9> /Location <FEFF0041> >>");
  f.reason = "";
  f.location.reset();
  EXPECT_EQ(tail(prepared(pdf, f)), " /M " + date + " /Reason <FEFF> >>");
}

// How the catalog, the form and the page are rewritten, as our writer prints the objects back.
TEST(PdfPrepare, FormAndPageRewrites) {
  struct Case {
    std::string what;
    ClassicPdf pdf;
    std::string catalog;   // expected text of object 1 after the update
    std::string form;      // expected text of the form object 5, if there is one
    std::string page;      // expected text of page 3
    bool catalog_rewritten;
  };
  const std::string widget = ref(6 + 1);  // objects 1-5 exist, so the field is N+1 = 7
  auto base = [](const std::string& catalog_extra, const std::string& page_extra = kLetter) {
    ClassicPdf p = one_page(page_extra);
    p.add(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
    p.add(4, "<< /T (Other) /FT /Tx >>");
    p.add(5, "null");
    return p;
  };
  const std::string page_with = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [";
  Case cases[] = {
      {"no form", base("/Lang (es)"),
       "<</Type /Catalog /Pages 2 0 R /Lang <6573> /AcroForm <</Fields [" + widget +
           "] /SigFlags 3 >> >>",
       "", page_with + widget + "] >>", true},
      {"direct form with flags 1 in place",
       base("/AcroForm << /SigFlags 1 /Fields [4 0 R] /DA (/Helv 0 Tf) >> /Lang (es)"),
       "<</Type /Catalog /Pages 2 0 R /AcroForm <</SigFlags 3 /Fields [4 0 R " + widget +
           "] /DA <2F48656C762030205466> >> /Lang <6573> >>",
       "", page_with + widget + "] >>", true},
      {"form of another kind", base("/AcroForm 12"),
       "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [" + widget + "] /SigFlags 3 >> >>", "",
       page_with + widget + "] >>", true},
      {"indirect form",
       base("/AcroForm 5 0 R").add(5, "<< /NeedAppearances false /Fields [4 0 R] >>"),
       "<</Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>",
       "<</NeedAppearances false /Fields [4 0 R " + widget + "] /SigFlags 3 >>",
       page_with + widget + "] >>", false},
      {"indirect fields array left alone",
       base("/AcroForm 5 0 R").add(5, "<< /Fields 6 0 R >>").add(6, "[4 0 R]"),
       "<</Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>",
       "<</Fields [4 0 R " + ref(8) + "] /SigFlags 3 >>", page_with + ref(8) + "] >>", false},
      {"annotations by reference",
       base("", kLetter + " /Annots 5 0 R").add(5, "[4 0 R]"),
       "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [" + widget + "] /SigFlags 3 >> >>", "",
       page_with + "4 0 R " + widget + "] >>", true},
      {"annotations in place, before other keys",
       base("", "/Annots [4 0 R] " + kLetter),
       "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [" + widget + "] /SigFlags 3 >> >>", "",
       "<</Type /Page /Parent 2 0 R /Annots [4 0 R " + widget + "] /MediaBox [0 0 612 792] >>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = c.pdf.build();
    const auto f = fields_for(1);
    const Prepared p = prepared(input, f);
    check_prepared(input, f, p);
    auto after = loaded(text(p.bytes));
    EXPECT_EQ(written(*after.dictionary(1, 0)), c.catalog);
    EXPECT_EQ(written(*after.dictionary(3, 0)), c.page);
    if (!c.form.empty()) {
      EXPECT_EQ(written(*after.dictionary(5, 0)), c.form);
    }
    const std::string update = text(p.bytes).substr(input.size());
    EXPECT_EQ(update.find("\n1 0 obj\n") != std::string::npos, c.catalog_rewritten);
    // Arrays of the file stay as they were: the new lists are direct.
    if (c.what == "indirect fields array left alone") {
      EXPECT_EQ(*after.object(6, 0), Object::array({Object::reference(4, 0)}));
    }
    if (c.what == "annotations by reference") {
      EXPECT_EQ(*after.object(5, 0), Object::array({Object::reference(4, 0)}));
    }
  }
}

TEST(PdfPrepare, FieldNames) {
  struct Case {
    std::string what;
    std::string fields;  // the /Fields array of a direct form; objects 4-7 are available
    std::string expected;
  } cases[] = {
      {"no fields", "[]", "Signature1"},
      {"text string and Latin-1", "[4 0 R 5 0 R]", "Signature3"},
      {"case matters", "[6 0 R]", "Signature1"},
      {"gap", "[5 0 R]", "Signature1"},
      {"not a dictionary, no /T, missing object, /T not a string",
       "[(Signature1) << /FT /Sig >> 9 0 R << /T /Signature1 >>]", "Signature1"},
      {"kids are not visited", "[<< /T (Parent) /Kids [<< /T (Signature1) >>] >>]", "Signature1"},
      {"direct field", "[<< /T (Signature1) >>]", "Signature2"},
      {"indirect /T", "[<< /T 7 0 R >>]", "Signature2"},
      {"an accented name is another name", "[<< /T (Signatur\xE9\x31) >>]", "Signature1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassicPdf pdf = one_page(kLetter);
    pdf.add(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields " + c.fields + " >> >>");
    pdf.add(4, "<< /T <FEFF005300690067006E006100740075007200650031> >>");
    pdf.add(5, "<< /T (Signature2) >>");
    pdf.add(6, "<< /T (signature1) >>");
    pdf.add(7, "(Signature1)");
    const std::string input = pdf.build();
    auto doc = loaded(input);
    EXPECT_EQ(unique_field_name(doc, array_of(doc, form_of(doc), "Fields")), c.expected);
    const Prepared p = prepared(input, fields_for(1));
    auto after = loaded(text(p.bytes));
    const Array fields = array_of(after, form_of(after), "Fields");
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(*after.dictionary(fields.back().get_if<Reference>()->number, 0)->find("T"),
              Object::string(c.expected));
  }
}

TEST(PdfPrepare, NewObjectNumbers) {
  struct Case {
    std::string what;
    std::string size;  // the trailer's /Size text
    std::uint32_t first;
  } cases[] = {
      {"size below the highest number", "5", 10},
      {"size above it", "100", 100},
      {"negative size", "-3", 10},
      {"the largest that leaves room for five more", "2147483642", 2147483642},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassicPdf pdf = one_page(kLetter);
    pdf.add(9, "null");
    pdf.trailer_size = c.size;
    const std::string input = pdf.build();
    const Prepared p = prepared(input, fields_for(1));
    auto after = loaded(text(p.bytes));
    const Array annots = array_of(after, *after.dictionary(3, 0), "Annots");
    ASSERT_EQ(annots.size(), 1u);
    EXPECT_EQ(annots[0], Object::reference(c.first + 1, 0));
    EXPECT_EQ(*after.trailer().find("Size"), Object::integer(std::int64_t{c.first} + 4));
    expect_qpdf_accepts(text(p.bytes));
  }
}

TEST(PdfPrepare, LineEndBeforeTheUpdate) {
  const std::string base = one_page(kLetter).build();  // ends in "%%EOF\n"
  const std::string stem = base.substr(0, base.size() - 1);
  for (const std::string ending : {"\n", "\r\n", "\r", ""}) {
    SCOPED_TRACE("ending of " + std::to_string(ending.size()) + " bytes");
    const std::string input = stem + ending;
    const auto f = fields_for(1);
    const Prepared p = prepared(input, f);
    check_prepared(input, f, p);
  }
}

TEST(PdfPrepare, Refusals) {
  const std::string letter_page = "<< /Type /Page /Parent 2 0 R " + kLetter + " >>";
  auto three_pages = [&] {
    ClassicPdf p;
    p.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .add(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>")
        .add(3, letter_page)
        .add(4, letter_page)
        .add(5, letter_page);
    return p;
  };
  auto with_catalog = [&](const std::string& extra) {
    ClassicPdf p = one_page(kLetter);
    p.add(1, "<< /Type /Catalog /Pages 2 0 R " + extra + " >>");
    return p;
  };
  ClassicPdf catalog_page;  // the catalog is its own page tree and its only page
  catalog_page.add(1, "<< /Type /Catalog /Pages 1 0 R " + kLetter + " >>");
  ClassicPdf too_many = one_page(kLetter);
  too_many.trailer_size = "2147483643";
  const float big = std::numeric_limits<float>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  struct Case {
    std::string what;
    std::string pdf;
    SignatureFields fields;
    Error expected;
  } cases[] = {
      {"page 0", three_pages().build(), fields_for(0), Error::PageOutOfRange(0, 3)},
      {"page after the last", three_pages().build(), fields_for(4), Error::PageOutOfRange(4, 3)},
      {"far page", three_pages().build(), fields_for(4'000'000'000u),
       Error::PageOutOfRange(4'000'000'000u, 3)},
      {"form refers to nothing", with_catalog("/AcroForm 9 0 R").build(), fields_for(1),
       Error::Pdf("object 9 0 does not exist")},
      {"form is not a dictionary", with_catalog("/AcroForm 4 0 R").add(4, "[1]").build(),
       fields_for(1), Error::Pdf("type mismatch: expected Dictionary, found Array")},
      {"fields not an array", with_catalog("/AcroForm << /Fields 5 >>").build(), fields_for(1),
       Error::Pdf("type mismatch: expected Array, found Integer")},
      {"fields refer to nothing", with_catalog("/AcroForm << /Fields 9 0 R >>").build(),
       fields_for(1), Error::Pdf("object 9 0 does not exist")},
      {"annotations not an array", one_page(kLetter + " /Annots (x)").build(), fields_for(1),
       Error::Pdf("type mismatch: expected Array, found String")},
      {"annotations refer to nothing", one_page(kLetter + " /Annots 9 0 R").build(),
       fields_for(1), Error::Pdf("object 9 0 does not exist")},
      {"page that is the catalog", catalog_page.build(), fields_for(1),
       Error::Pdf("the page is also the document catalog")},
      {"page that is the form", with_catalog("/AcroForm 3 0 R").build(), fields_for(1),
       Error::Pdf("the page is also the interactive form")},
      // qpdf reads the bad escape #ge as a null byte, and no reader accepts one written as #00.
      {"name with a null byte on the page", one_page(kLetter + " /Odd /P#ge").build(),
       fields_for(1), Error::Unsupported("a name with a null byte cannot be written")},
      {"name with a null byte in the form", with_catalog("/AcroForm << /DA /P#ge >>").build(),
       fields_for(1), Error::Unsupported("a name with a null byte cannot be written")},
      {"object numbers past the reader's range", too_many.build(), fields_for(1),
       Error::Unsupported("the document has too many objects")},
      {"far corner beyond the float range", one_page(kLetter).build(),
       fields_for(1, {big, 0, big, 10}),
       Error::InvalidRect("the far corner of the box is not a finite number")},
      {"top beyond the float range", one_page(kLetter).build(), fields_for(1, {0, big, 10, big}),
       Error::InvalidRect("the far corner of the box is not a finite number")},
      {"NaN", three_pages().build(), fields_for(9, {nan, 0, 10, 10}),
       Error::InvalidRect("coordinates must be finite numbers")},
      {"infinite height", one_page(kLetter).build(), fields_for(1, {0, 0, 10, inf}),
       Error::InvalidRect("coordinates must be finite numbers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = loaded(c.pdf);
    auto p = prepare(view(c.pdf), doc, c.fields);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.expected) << p.error();
  }
  EXPECT_EQ(Error::PageOutOfRange(4, 3).message(), "page 4 does not exist; the document has 3 pages");
}

TEST(PdfEmbed, WritesIntoTheHoleOnly) {
  const std::string input = one_page(kLetter).build();
  const Prepared blank = prepared(input, fields_for(1));
  const std::string before = text(blank.bytes);
  const std::string head = before.substr(0, blank.contents_start + 1);
  const std::string tail = before.substr(blank.contents_end - 1);

  struct Case {
    std::size_t size;
  } cases[] = {{0}, {1}, {3000}, {Prepared::kReserved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Prepared p = blank;
    Bytes cms(c.size);
    for (std::size_t i = 0; i < cms.size(); ++i) cms[i] = static_cast<std::uint8_t>(i * 7 + 0xA5);
    ASSERT_TRUE(p.embed(cms));
    const std::string after = text(p.bytes);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, head.size()), head);
    EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
    const std::string hole = after.substr(head.size(), Prepared::kContentsDigits);
    EXPECT_EQ(hole, hex_upper(pades::ByteView(cms)) +
                        std::string(Prepared::kContentsDigits - 2 * c.size, '0'));
    EXPECT_EQ(text(p.signed_ranges()[0]), text(blank.signed_ranges()[0]));
    EXPECT_EQ(text(p.signed_ranges()[1]), text(blank.signed_ranges()[1]));
    auto doc = loaded(after);
    EXPECT_EQ(*doc.dictionary(4, 0)->find("Contents"),
              Object::string(text(cms) + std::string(Prepared::kReserved - c.size, '\0')));
  }

  Prepared p = blank;
  auto too_large = p.embed(Bytes(Prepared::kReserved + 1, 0x30));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), Error::SignatureTooLarge(32769, 32768));
  EXPECT_EQ(text(p.bytes), before);

  // A second, shorter SignedData leaves nothing of the first behind.
  ASSERT_TRUE(p.embed(Bytes(100, 0xFF)));
  ASSERT_TRUE(p.embed(Bytes(10, 0x11)));
  EXPECT_EQ(text(p.bytes).substr(head.size(), Prepared::kContentsDigits),
            std::string(20, '1') + std::string(Prepared::kContentsDigits - 20, '0'));
}

// A signed file gets a second field; the first signature's bytes stay a prefix of the result.
TEST(PdfPrepare, SecondSignatureKeepsTheFirst) {
  for (const auto& sample : pdf_test::signable_corpus()) {
    SCOPED_TRACE(sample.what);
    Prepared first = prepared(sample.pdf, fields_for(1));
    const std::uint32_t n1 = check_prepared(sample.pdf, fields_for(1), first);
    Bytes cms(4321);
    for (std::size_t i = 0; i < cms.size(); ++i) cms[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    ASSERT_TRUE(first.embed(cms));
    const std::string signed_once = text(first.bytes);

    const auto f2 = fields_for(sample.pages, {300, 20, 150, 40}, "SEGUNDA FIRMANTE");
    const Prepared second = prepared(signed_once, f2);
    const std::uint32_t n2 = check_prepared(signed_once, f2, second);
    const std::string signed_twice = text(second.bytes);
    ASSERT_EQ(signed_twice.substr(0, signed_once.size()), signed_once);
    EXPECT_EQ(byte_range(signed_twice, first.contents_start),
              (std::vector<std::uint64_t>{0, first.contents_start, first.contents_end,
                                          signed_once.size() - first.contents_end}));

    auto doc = loaded(signed_twice);
    const Array fields = array_of(doc, form_of(doc), "Fields");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0], Object::reference(n1 + 1, 0));
    EXPECT_EQ(fields[1], Object::reference(n2 + 1, 0));
    EXPECT_GT(n2, n1 + 3);
    EXPECT_EQ(*doc.dictionary(n1 + 1, 0)->find("T"), Object::string("Signature1"));
    EXPECT_EQ(*doc.dictionary(n2 + 1, 0)->find("T"), Object::string("Signature2"));
    EXPECT_EQ(*doc.dictionary(n1, 0)->find("Contents"),
              Object::string(text(cms) + std::string(Prepared::kReserved - cms.size(), '\0')));
    const auto pages = *doc.pages();
    std::vector<Object> widgets;
    for (std::uint32_t page : {1u, sample.pages}) {
      const Array annots = array_of(doc, *doc.dictionary(pages[page - 1].number, 0), "Annots");
      widgets.insert(widgets.end(), annots.begin(), annots.end());
      if (sample.pages == 1) break;
    }
    EXPECT_EQ(widgets, (std::vector<Object>{Object::reference(n1 + 1, 0),
                                            Object::reference(n2 + 1, 0)}));
  }
}

// ---------------------------------------------------------------------------------------------
// What poppler shows of the signed page.

// A greyscale page rendered by pdftoppm at 144 dots per inch: two pixels per PDF unit, enough
// for the half-unit frame to cover whole pixels on every side.
constexpr int kScale = 2;
struct Image {
  int width = 0;
  int height = 0;
  std::string pixels;
  int at(int x, int y) const {
    return static_cast<unsigned char>(pixels[static_cast<std::size_t>(y * width + x)]);
  }
};

Image render(const std::string& pdf, std::uint32_t page) {
  pdf_test::TempDir dir;
  pdf_test::write_file(dir.file("in.pdf"), pdf);
  const std::string p = std::to_string(page);
  const auto r = pdf_test::run("pdftoppm -r " + std::to_string(72 * kScale) + " -gray -singlefile -f " + p + " -l " + p + " '" +
                               dir.file("in.pdf").string() + "' '" + dir.file("page").string() +
                               "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string pgm = pdf_test::read_text(dir.file("page.pgm"));
  Image img;
  int maxval = 0, consumed = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &img.width, &img.height, &maxval, &consumed) != 3 ||
      maxval != 255) {
    ADD_FAILURE() << "not an 8-bit PGM";
    return {};
  }
  img.pixels = pgm.substr(static_cast<std::size_t>(consumed) + 1);
  EXPECT_EQ(img.pixels.size(), static_cast<std::size_t>(img.width * img.height));
  return img;
}

std::string page_text(const std::string& pdf, std::uint32_t page, const std::string& crop = "") {
  pdf_test::TempDir dir;
  pdf_test::write_file(dir.file("in.pdf"), pdf);
  const std::string p = std::to_string(page);
  const auto r = pdf_test::run("pdftotext -enc UTF-8 -f " + p + " -l " + p + crop + " '" +
                               dir.file("in.pdf").string() + "' - 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

TEST(PdfPrepare, PopplerDrawsTheBoxWhereTheRectangleSays) {
  const auto corpus = pdf_test::signable_corpus();
  struct Case {
    std::size_t sample;
    std::uint32_t page;
    Rect rect;
  } cases[] = {
      {0, 2, {40, 100, 120, 60}},        // the 200 x 200 page in the middle of three
      {1, 1, {72.5f, 60, 220, 70.25f}},  // beside a grey square that must stay as it is
      {5, 2, {10, 10, 80, 45}},          // cross-reference streams
  };
  for (const auto& c : cases) {
    const auto& sample = corpus[c.sample];
    SCOPED_TRACE(sample.what);
    const auto f = fields_for(c.page, c.rect);
    const std::string signed_pdf = text(prepared(sample.pdf, f).bytes);

    for (std::uint32_t page = 1; page <= sample.pages; ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      const Image blank = render(sample.pdf, page);
      const Image drawn = render(signed_pdf, page);
      ASSERT_EQ(drawn.width, blank.width);
      ASSERT_EQ(drawn.height, blank.height);
      ASSERT_GT(blank.width, 0);
      // Device rows run from the top of the page; the box spans [left, right) x [top, bottom).
      const Rect& r = c.rect;
      const int left = static_cast<int>(std::floor(r.x * kScale));
      const int right = static_cast<int>(std::ceil((r.x + r.width) * kScale));
      const int top = blank.height - static_cast<int>(std::ceil((r.y + r.height) * kScale));
      const int bottom = blank.height - static_cast<int>(std::floor(r.y * kScale));
      int changed_outside = 0;
      int changed_inside = 0;
      int frame_edges[4] = {};  // darkened pixels next to the left, right, top and bottom sides
      for (int y = 0; y < blank.height; ++y) {
        for (int x = 0; x < blank.width; ++x) {
          const bool differs = drawn.at(x, y) != blank.at(x, y);
          const bool inside = page == c.page && x >= left - 1 && x <= right && y >= top - 1 &&
                              y <= bottom;
          if (!inside) {
            changed_outside += differs;
            continue;
          }
          changed_inside += differs;
          const bool dark = drawn.at(x, y) < 200;
          if (dark && y > top + 2 && y < bottom - 3) {
            frame_edges[0] += x <= left + 2;
            frame_edges[1] += x >= right - 3;
          }
          if (dark && x > left + 2 && x < right - 3) {
            frame_edges[2] += y <= top + 2;
            frame_edges[3] += y >= bottom - 3;
          }
        }
      }
      EXPECT_EQ(changed_outside, 0);
      if (page != c.page) continue;
      EXPECT_GT(changed_inside, 0);
      // Each side of the frame is drawn along most of its length.
      EXPECT_GT(frame_edges[0], (bottom - top) / 2);
      EXPECT_GT(frame_edges[1], (bottom - top) / 2);
      EXPECT_GT(frame_edges[2], (right - left) / 2);
      EXPECT_GT(frame_edges[3], (right - left) / 2);
    }

    // The box's text, read from the box alone (pdftotext counts from the top-left corner too, in
    // PDF units at its default resolution).
    const int page_height = render(signed_pdf, c.page).height / kScale;
    const std::string crop =
        " -x " + std::to_string(static_cast<int>(c.rect.x)) + " -y " +
        std::to_string(page_height - static_cast<int>(c.rect.y + c.rect.height)) + " -W " +
        std::to_string(static_cast<int>(c.rect.width) + 1) + " -H " +
        std::to_string(static_cast<int>(c.rect.height) + 1);
    const std::string in_box = page_text(signed_pdf, c.page, crop);
    const auto l = pades::appearance::layout(
        pades::appearance::lines({}, "JOSÉ ÁLVAREZ PEÑA", kTime, std::nullopt, std::nullopt),
        c.rect.width, c.rect.height);
    std::string want;
    for (const auto& line : l.lines) want += line + '\n';
    EXPECT_NE(in_box.find(want), std::string::npos) << in_box << "--- want\n" << want;
    for (const char* word : {"JOSÉ", "ÁLVAREZ", "PEÑA"})
      EXPECT_NE(in_box.find(word), std::string::npos) << word << " in\n" << in_box;
    EXPECT_EQ(page_text(sample.pdf, c.page).find("JOS"), std::string::npos);
  }
}

}  // namespace
