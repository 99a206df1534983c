#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "pades/page_boxes.hpp"
#include "pades/pdf.hpp"
#include "pdf_test_util.hpp"

namespace {

using namespace pades::pdf;
using pades::Error;
using pades::Rect;
using pdf_test::ClassicPdf;
using pdf_test::deep_tree;
using pdf_test::kLetter;
using pdf_test::ObjectStreamPdf;
using pdf_test::one_page;
using pdf_test::view;

using Expected = std::variant<std::vector<Rect>, std::string>;

void expect_outcome(const std::string& what, const std::string& pdf, const Expected& expected) {
  auto result = pades::page_boxes(view(pdf));
  if (const auto* boxes = std::get_if<std::vector<Rect>>(&expected)) {
    ASSERT_TRUE(result.has_value()) << what << ": " << result.error();
    ASSERT_EQ(result->size(), boxes->size()) << what;
    for (std::size_t i = 0; i < boxes->size(); ++i) {
      EXPECT_EQ((*result)[i], (*boxes)[i])
          << what << " page " << i + 1 << ": " << (*result)[i].x << " " << (*result)[i].y << " "
          << (*result)[i].width << " " << (*result)[i].height;
    }
  } else {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().message(), std::get<std::string>(expected)) << what;
  }
}

const Rect kLetterRect{0, 0, 612, 792};
std::string pdf_error(const std::string& inner) { return "the PDF could not be read: " + inner; }

TEST(PdfPageBoxes, MediaBoxOutcomes) {
  const std::string big = "1" + std::string(40, '0') + ".0";  // beyond the float range
  const std::string near_max = "300000000000000000000000000000000000000.0";
  struct Case {
    std::string what;
    std::string pdf;
    Expected expected;
  } cases[] = {
      {"own box", one_page(kLetter).build(), std::vector{kLetterRect}},
      {"inherited from the root", one_page("", kLetter).build(), std::vector{kLetterRect}},
      {"own box wins", one_page("/MediaBox [0 0 100 200]", kLetter).build(),
       std::vector{Rect{0, 0, 100, 200}}},
      {"corners swapped", one_page("/MediaBox [612 792 0 0]").build(), std::vector{kLetterRect}},
      {"corners mixed", one_page("/MediaBox [612 0 0 792]").build(), std::vector{kLetterRect}},
      {"reals and negatives", one_page("/MediaBox [-10.5 -20 595.28 841.89]").build(),
       std::vector{Rect{-10.5f, -20.0f, 595.28f + 10.5f, 841.89f + 20.0f}}},
      {"indirect numbers",
       one_page("/MediaBox [4 0 R 4 0 R 5 0 R 6 0 R]").add(4, "0").add(5, "612").add(6, "792.0")
           .build(),
       std::vector{kLetterRect}},
      {"indirect array", one_page("/MediaBox 4 0 R").add(4, "[0 0 612 792]").build(),
       std::vector{kLetterRect}},
      {"zero width", one_page("/MediaBox [0 0 0 792]").build(), pdf_error("a MediaBox is empty")},
      {"zero height", one_page("/MediaBox [5 7 9 7]").build(), pdf_error("a MediaBox is empty")},
      {"infinite corner", one_page("/MediaBox [0 0 " + big + " 10]").build(),
       pdf_error("a MediaBox is empty")},
      {"extent overflows", one_page("/MediaBox [-" + near_max + " 0 " + near_max + " 10]").build(),
       pdf_error("a MediaBox is empty")},
      {"name item", one_page("/MediaBox [0 0 /W 792]").build(),
       pdf_error("type mismatch: expected Integer or Real, found Name")},
      {"string item", one_page("/MediaBox [0 0 612 (792)]").build(),
       pdf_error("type mismatch: expected Integer or Real, found String")},
      {"indirect name item", one_page("/MediaBox [0 0 4 0 R 792]").add(4, "/X").build(),
       pdf_error("type mismatch: expected Integer or Real, found Name")},
      {"three items", one_page("/MediaBox [0 0 612]").build(),
       pdf_error("a MediaBox must have four numbers")},
      {"five items", one_page("/MediaBox [0 0 612 792 1]").build(),
       pdf_error("a MediaBox must have four numbers")},
      {"box is a name", one_page("/MediaBox /Letter").build(),
       pdf_error("type mismatch: expected Array, found Name")},
      {"box is a dictionary", one_page("/MediaBox << /A 1 >>").build(),
       pdf_error("type mismatch: expected Array, found Dictionary")},
      {"box refers to nothing", one_page("/MediaBox 9 0 R").build(),
       pdf_error("object 9 0 does not exist")},
      {"box is null", one_page("/MediaBox null", kLetter).build(),
       pdf_error("type mismatch: expected Array, found Null")},
      {"no box anywhere", one_page("").build(), pdf_error("a page has no MediaBox")},
      {"parent refers to nothing",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
           .add(3, "<< /Type /Page /Parent 8 0 R >>")
           .build(),
       pdf_error("object 8 0 does not exist")},
      {"parent is not a reference",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 " + kLetter + " >>")
           .add(3, "<< /Type /Page /Parent << " + kLetter + " >> >>")
           .build(),
       pdf_error("a page has no MediaBox")},
      {"parent loop",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 5 0 R >>")
           .add(3, "<< /Type /Page /Parent 4 0 R >>")
           .add(4, "<< /Type /Pages /Parent 5 0 R >>")
           .add(5, "<< /Type /Pages /Parent 4 0 R >>")
           .build(),
       pdf_error("the page tree is too deep")},
      {"own parent",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
           .add(3, "<< /Type /Page /Parent 3 0 R >>")
           .build(),
       pdf_error("the page tree is too deep")},
      {"box 63 levels up", deep_tree(63), std::vector{kLetterRect}},
      {"box 64 levels up", deep_tree(64), pdf_error("the page tree is too deep")},
  };
  for (const auto& c : cases) expect_outcome(c.what, c.pdf, c.expected);
}

TEST(PdfPageBoxes, PageTreeOutcomes) {
  const Rect a{0, 0, 100, 100}, b{0, 0, 200, 200}, c{0, 0, 300, 300};
  ClassicPdf three;
  three.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .add(2, "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 3 >>")
      .add(3, "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 200 200] >>")
      .add(4, "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 300 300] >>")
      .add(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>")
      .add(6, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>");
  struct Case {
    std::string what;
    std::string pdf;
    Expected expected;
  } cases[] = {
      {"page-tree order, not number order", three.build(), std::vector{a, b, c}},
      {"page listed twice", one_page(kLetter).add(2, "<< /Type /Pages /Kids [3 0 R 3 0 R] >>")
                                .build(),
       std::vector{kLetterRect, kLetterRect}},
      {"untyped nodes",
       ClassicPdf{}
           .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
           .add(2, "<< /Kids [3 0 R] " + kLetter + " >>")
           .add(3, "<< /Parent 2 0 R >>")
           .build(),
       std::vector{kLetterRect}},
      {"empty kids", one_page(kLetter).add(2, "<< /Type /Pages /Kids [] /Count 0 >>").build(),
       pdf_error("the document has no pages")},
      {"no page tree", one_page(kLetter).add(1, "<< /Type /Catalog >>").build(),
       pdf_error("the document has no pages")},
      {"kid refers to nothing", one_page(kLetter).add(2, "<< /Type /Pages /Kids [7 0 R] >>")
                                    .build(),
       pdf_error("object 7 0 does not exist")},
      {"kids not an array", one_page(kLetter).add(2, "<< /Type /Pages /Kids 3 >>").build(),
       pdf_error("type mismatch: expected Array, found Integer")},
      {"direct kid",
       one_page(kLetter).add(2, "<< /Type /Pages /Kids [<< /Type /Page " + kLetter + " >>] >>")
           .build(),
       pdf_error("type mismatch: expected Reference, found Dictionary")},
      {"kid not a dictionary", one_page(kLetter).add(2, "<< /Type /Pages /Kids [4 0 R] >>")
                                   .add(4, "42")
                                   .build(),
       pdf_error("type mismatch: expected Dictionary, found Integer")},
      {"kids loop", one_page(kLetter).add(2, "<< /Type /Pages /Kids [3 0 R 2 0 R] >>").build(),
       pdf_error("the page tree reaches object 2 0 twice")},
      {"inner node shared",
       one_page(kLetter)
           .add(2, "<< /Type /Pages /Kids [4 0 R 4 0 R] >>")
           .add(4, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] >>")
           .build(),
       pdf_error("the page tree reaches object 4 0 twice")},
      {"catalog not a dictionary", one_page(kLetter).add(1, "[1 2]").build(),
       pdf_error("type mismatch: expected Dictionary, found Array")},
      {"no root", [] {
         auto p = one_page(kLetter);
         p.root = 9;
         return p.build();
       }(),
       pdf_error("object 9 0 does not exist")},
  };
  for (const auto& c : cases) expect_outcome(c.what, c.pdf, c.expected);
}

// Thousands of pages under one node that holds their box and a /Kids array naming all of them.
TEST(PdfPageBoxes, ManyPagesShareOneParent) {
  const int count = 20000;
  ClassicPdf pdf;
  std::string kids = "[";
  for (int i = 0; i < count; ++i) {
    pdf.add(static_cast<std::uint32_t>(3 + i), "<< /Type /Page /Parent 2 0 R >>");
    kids += std::to_string(3 + i) + " 0 R ";
  }
  pdf.add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add(2, "<< /Type /Pages /Count " + std::to_string(count) + " " + kLetter + " /Kids " + kids +
                 "] >>");
  auto boxes = pades::page_boxes(view(pdf.build()));
  ASSERT_TRUE(boxes.has_value()) << boxes.error();
  ASSERT_EQ(boxes->size(), static_cast<std::size_t>(count));
  EXPECT_EQ(boxes->front(), kLetterRect);
  EXPECT_EQ(boxes->back(), kLetterRect);
}

TEST(PdfLoad, RefusesEncryptedDocuments) {
  const std::string plain = one_page(kLetter).build();
  const std::string empty_user = pdf_test::qpdf_rewrite(plain, "--encrypt '' owner 256 --");
  const std::string with_objstm =
      pdf_test::qpdf_rewrite(plain, "--object-streams=generate --encrypt '' owner 256 --");
  for (const auto* pdf : {&empty_user, &with_objstm}) {
    auto doc = load(view(*pdf));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), "unsupported PDF: encrypted documents cannot be signed");
    EXPECT_EQ(pades::page_boxes(view(*pdf)).error(), doc.error());
  }

  // /Encrypt whose value qpdf reads as null still marks the document as encrypted.
  for (const char* value : {"9 0 R", "null"}) {
    ClassicPdf p = one_page(kLetter);
    p.trailer_extra = std::string("/Encrypt ") + value + " ";
    auto d = load(view(p.build()));
    ASSERT_FALSE(d.has_value()) << value;
    EXPECT_EQ(d.error(), Error::Unsupported("encrypted documents cannot be signed")) << value;
  }
  ClassicPdf bogus = one_page(kLetter);
  bogus.trailer_extra = "/Encrypt << /Filter /Standard /V 99 >> ";
  auto unreadable = load(view(bogus.build()));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), Error::Kind::Pdf);
  EXPECT_NE(unreadable.error().text().find("encryption dictionary"), std::string::npos)
      << unreadable.error();

  // A password we do not have: the reader cannot open it at all.
  const std::string locked = pdf_test::qpdf_rewrite(plain, "--encrypt secret owner 256 --");
  auto doc = load(view(locked));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind(), Error::Kind::Pdf);
  EXPECT_EQ(doc.error().message(), pdf_error("invalid password"));
}

TEST(PdfLoad, RefusesRepairedCrossReferences) {
  const ClassicPdf base = one_page(kLetter);
  const ObjectStreamPdf stream_pdf = ObjectStreamPdf{}
                                         .add(2, "<< /Type /Catalog /Pages 3 0 R >>")
                                         .add(3, "<< /Type /Pages /Kids [4 0 R] " + kLetter + " >>")
                                         .add(4, "<< /Type /Page /Parent 3 0 R >>");
  ASSERT_TRUE(load(view(stream_pdf.build())).has_value());
  auto with = [&](auto change) {
    ClassicPdf::Options o;
    change(o);
    return base.build(o);
  };
  ClassicPdf junk = base;
  junk.header = "JUNK\n" + junk.header;  // every offset now misses by five bytes
  struct Case {
    std::string what;
    std::string pdf;
  } cases[] = {
      {"startxref 3 bytes past xref", with([](auto& o) { o.startxref_delta = 3; })},
      {"startxref 3 bytes before xref", with([](auto& o) { o.startxref_delta = -3; })},
      {"startxref on the line end before xref", with([](auto& o) { o.startxref_delta = -1; })},
      {"no cross-reference table", with([](auto& o) { o.with_table = false; })},
      {"no startxref", with([](auto& o) { o.with_startxref = false; })},
      {"entry off its object", with([](auto& o) { o.entry_delta[3] = 2; })},
      {"entry at offset 0", with([](auto& o) { o.entry_delta[2] = -100000; })},
      {"junk before the header", junk.build()},
      // qpdf skips the line end silently here, but /Prev would not point at the section.
      {"stream startxref on the line end before it", stream_pdf.build(-1)},
      // Object 3 is both the page tree in the object stream and the cross-reference stream.
      {"stream numbered like another object", [&] {
         ObjectStreamPdf p = stream_pdf;
         p.stream_number = 3;
         return p.build();
       }()},
  };
  // The reader can open each of them: the damage is what it repaired.
  for (const auto& c : cases) {
    auto doc = load(view(c.pdf));
    ASSERT_FALSE(doc.has_value()) << c.what;
    EXPECT_EQ(doc.error().message(), "unsupported PDF: the cross-reference table is damaged")
        << c.what;
  }
  // A missing header moves no offset.
  ClassicPdf headless = base;
  headless.header = "%PDX-1.7\n";
  EXPECT_TRUE(load(view(headless.build())).has_value());
}

TEST(PdfLoad, UnreadableFiles) {
  struct Case {
    std::string what;
    std::string pdf;
    std::string message;
  } cases[] = {
      {"not a PDF", "hello world",
       pdf_error("unable to find trailer dictionary while recovering damaged file")},
      {"empty", "", ""},
      {"header only", "%PDF-1.7\n", ""},
      // Without a classic trailer there is nothing for the reader to rebuild from.
      {"stream startxref off", ObjectStreamPdf{}
                                   .add(2, "<< /Type /Catalog /Pages 3 0 R >>")
                                   .add(3, "<< /Type /Pages /Kids [4 0 R] " + kLetter + " >>")
                                   .add(4, "<< /Type /Page /Parent 3 0 R >>")
                                   .build(2),
       pdf_error("unable to find trailer dictionary while recovering damaged file")},
  };
  for (const auto& c : cases) {
    auto doc = load(view(c.pdf));
    ASSERT_FALSE(doc.has_value()) << c.what;
    EXPECT_EQ(doc.error().kind(), Error::Kind::Pdf) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().message(), c.message) << c.what;
    }
    EXPECT_GT(doc.error().text().size(), 0u) << c.what;
  }
}

TEST(PdfLoad, ObjectStreamsFromQpdf) {
  ClassicPdf three;
  three.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .add(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 " + kLetter + " >>")
      .add(3, "<< /Type /Page /Parent 2 0 R >>")
      .add(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] >>")
      .add(5, "<< /Type /Page /Parent 2 0 R /MediaBox [10 10 20 30] >>");
  const std::string classic = three.build();
  const std::string compressed = pdf_test::qpdf_rewrite(classic, "--object-streams=generate");
  ASSERT_NE(compressed.find("/ObjStm"), std::string::npos);

  auto a = load(view(classic));
  auto b = load(view(compressed));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->last_xref_kind(), XrefKind::Table);
  EXPECT_EQ(b->last_xref_kind(), XrefKind::Stream);
  EXPECT_EQ(classic.substr(a->startxref(), 5), "xref\n");
  EXPECT_EQ(compressed.substr(compressed.rfind("startxref")),
            "startxref\n" + std::to_string(b->startxref()) + "\n%%EOF\n");
  auto boxes_a = page_boxes(*a);
  auto boxes_b = page_boxes(*b);
  ASSERT_TRUE(boxes_a && boxes_b);
  EXPECT_EQ(*boxes_a, (std::vector<Rect>{kLetterRect, {0, 0, 595.28f, 841.89f}, {10, 10, 10, 20}}));
  EXPECT_EQ(*boxes_a, *boxes_b);
  // qpdf renumbers; what matters is that pages and their dictionaries resolve through the stream.
  auto pages = b->pages();
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 3u);
  auto page = b->dictionary((*pages)[1].number, (*pages)[1].generation);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page->find("Type"), Object::name("Page"));
  ASSERT_NE(b->trailer().find("Root"), nullptr);
  EXPECT_EQ(b->trailer().find("Root")->kind(), Object::Kind::Reference);
}

std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> out;
  for (const auto& e : d) out.push_back(e.key);
  return out;
}

TEST(PdfDocument, KeysKeepFileOrder) {
  const std::string catalog =
      "<< /Type /Catalog /Pages 3 0 R /Zeta 1 /A#20B (x) /Alpha << /Y 1 /B 2 >> "
      "/Mid [<< /Q 1 /A 2 >> 7] /Dup 1 /Dup 2 /Skip null >>";
  ClassicPdf with_root = ClassicPdf{}
                             .add(2, catalog)
                             .add(3, "<< /Type /Pages /Kids [4 0 R] " + kLetter + " >>")
                             .add(4, "<< /Type /Page /Parent 3 0 R >>");
  with_root.root = 2;
  const std::string stream = ObjectStreamPdf{}
                                 .add(2, catalog)
                                 .add(3, "<< /Type /Pages /Kids [4 0 R] " + kLetter + " >>")
                                 .add(4, "<< /Type /Page /Parent 3 0 R >>")
                                 .build();
  for (const std::string& pdf : {with_root.build(), stream}) {
    auto doc = load(view(pdf));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto d = doc->dictionary(2, 0);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(keys_of(*d), (std::vector<std::string>{"Type", "Pages", "Zeta", "A B", "Alpha",
                                                      "Mid", "Dup", "Skip"}));
    EXPECT_EQ(*d->find("Dup"), Object::integer(2));
    EXPECT_EQ(keys_of(*d->find("Alpha")->get_if<Dictionary>()),
              (std::vector<std::string>{"Y", "B"}));
    const Array& mid = *d->find("Mid")->get_if<Array>();
    ASSERT_EQ(mid.size(), 2u);
    EXPECT_EQ(keys_of(*mid[0].get_if<Dictionary>()), (std::vector<std::string>{"Q", "A"}));
    pades::Bytes out;
    ASSERT_TRUE(write_dictionary(out, *d));
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "<</Type /Catalog /Pages 3 0 R /Zeta 1 /A#20B <78> /Alpha <</Y 1 /B 2 >> "
              "/Mid [<</Q 1 /A 2 >> 7] /Dup 2 /Skip null >>");
  }
}

TEST(PdfDocument, ObjectsAndTrailer) {
  ClassicPdf pdf = one_page(kLetter);
  pdf.add(4, "<< /Title (lit\\)) /Hex <6869> /R 0.5 /B true /N null /Ref 3 0 R >>");
  pdf.add(5, "42");
  pdf.add(9, "<< /Length 5 >>\nstream\nabcde\nendstream");
  pdf.trailer_extra = "/Info 4 0 R /ID [<0102> <0304>] ";
  const std::string file = pdf.build();
  auto doc = load(view(file));
  ASSERT_TRUE(doc.has_value()) << doc.error();

  EXPECT_EQ(keys_of(doc->trailer()), (std::vector<std::string>{"Size", "Root", "Info", "ID"}));
  EXPECT_EQ(*doc->trailer().find("Root"), Object::reference(1, 0));
  EXPECT_EQ(*doc->trailer().find("ID"),
            Object::array({Object::string("\x01\x02", true), Object::string("\x03\x04", true)}));
  EXPECT_EQ(doc->highest_object_number(), 9u);
  EXPECT_EQ(doc->xref_size(), 10u);
  EXPECT_EQ(doc->last_xref_kind(), XrefKind::Table);
  EXPECT_EQ(file.substr(doc->startxref(), 4), "xref");

  auto info = doc->dictionary(4, 0);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(keys_of(*info), (std::vector<std::string>{"Title", "Hex", "R", "B", "N", "Ref"}));
  EXPECT_EQ(info->find("Title")->get_if<String>()->bytes, "lit)");
  EXPECT_FALSE(info->find("Title")->get_if<String>()->hexadecimal);
  EXPECT_TRUE(info->find("Hex")->get_if<String>()->hexadecimal);
  EXPECT_EQ(*info->find("R"), Object::real(0.5f));
  EXPECT_EQ(*info->find("Ref"), Object::reference(3, 0));

  EXPECT_EQ(doc->dictionary(5, 0).error().message(),
            "type mismatch: expected Dictionary, found Integer");
  EXPECT_EQ(doc->dictionary(6, 0).error().message(), "object 6 0 does not exist");
  EXPECT_EQ(doc->dictionary(3, 1).error().message(), "object 3 1 does not exist");
  EXPECT_EQ(doc->dictionary(0, 0).error().message(), "object 0 0 does not exist");
  EXPECT_EQ(*doc->resolve(Object::reference(5, 0)), Object::integer(42));
  EXPECT_EQ(*doc->resolve(Object::name("X")), Object::name("X"));
  EXPECT_EQ(doc->resolve(Object::reference(77, 0)).error().message(), "object 77 0 does not exist");

  auto stream = doc->object(9, 0);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const Stream* s = stream->get_if<Stream>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->data.begin(), s->data.end()), "abcde");
  EXPECT_EQ(*s->dictionary.find("Length"), Object::integer(5));
  EXPECT_EQ(doc->dictionary(9, 0).error().message(),
            "type mismatch: expected Dictionary, found Stream");

  auto pages = doc->pages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(*pages, (std::vector<Reference>{{3, 0}}));
}

TEST(PdfDocument, BrokenObjectIsAReaderError) {
  const std::string pdf = one_page(kLetter + " /Big 99999999999999999999").build();
  auto doc = load(view(pdf));
  ASSERT_TRUE(doc.has_value()) << doc.error();  // objects are read when asked for
  auto page = doc->dictionary(3, 0);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().message().find("64-bit integer"), std::string::npos)
      << page.error().message();
  auto boxes = page_boxes(*doc);
  ASSERT_FALSE(boxes.has_value());
  EXPECT_EQ(boxes.error(), invalid(page.error()));
}

TEST(PdfDocument, PageListedTwiceKeepsItsNumber) {
  auto doc = load(view(ObjectStreamPdf{}
                           .add(2, "<< /Type /Catalog /Pages 3 0 R >>")
                           .add(3, "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 2 " + kLetter + " >>")
                           .add(4, "<< /Type /Page /Parent 3 0 R >>")
                           .build()));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->last_xref_kind(), XrefKind::Stream);
  EXPECT_EQ(doc->highest_object_number(), 5u);
  auto pages = doc->pages();
  ASSERT_TRUE(pages.has_value()) << pages.error();
  EXPECT_EQ(*pages, (std::vector<Reference>{{4, 0}, {4, 0}}));
  EXPECT_EQ(*page_boxes(*doc), (std::vector<Rect>{kLetterRect, kLetterRect}));
}

// Object streams that decode to more than 128 MiB together are refused when the document is
// opened, with a text that says why; below the bound they are read as usual.
TEST(PdfObjectStreams, DecodedSizeIsBounded) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t padding;
    int extra;
    bool refused;
  } cases[] = {
      {"one stream under the bound", 64 * kMiB, 0, false},
      {"one stream over the bound", 129 * kMiB, 0, true},
      {"three streams over the bound together", 45 * kMiB, 2, true},
  };
  for (const auto& c : cases) {
    const std::string pdf = pdf_test::padded_object_streams(c.padding, c.extra);
    ASSERT_LT(pdf.size(), 2 * kMiB) << c.name;  // a small file either way
    auto doc = load_borrowed(view(pdf));
    if (c.refused) {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error(),
                Error::Unsupported("the document's object streams decode to more than 128 MiB"))
          << c.name;
      EXPECT_EQ(pades::page_boxes(view(pdf)).error(), doc.error()) << c.name;
    } else {
      ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
      auto boxes = page_boxes(*doc);
      ASSERT_TRUE(boxes) << c.name;
      EXPECT_EQ(*boxes, (std::vector<Rect>{Rect{0, 0, 612, 792}})) << c.name;
    }
  }
}

// Dictionaries of many keys: the last of a key given twice wins in its first place, and a
// strictly read page-tree node with a key given twice is left to qpdf, which reads it the same.
TEST(PdfLargeDictionaries, KeysGivenTwiceAmongMany) {
  constexpr int kKeys = 30000;
  std::string keys;
  for (int i = 0; i < kKeys; ++i) keys += " /K" + std::to_string(i) + " " + std::to_string(i);
  const std::string pdf = ClassicPdf{}
                              .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
                              .add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1" + keys + " >>")
                              .add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1]" + keys +
                                          " /K7 [0 0 5 5] /MediaBox [0 0 300 200] >>")
                              .build();
  auto doc = load(view(pdf));
  ASSERT_TRUE(doc) << doc.error().message();
  auto pages = doc->pages();
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  auto page = doc->dictionary(3, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), static_cast<std::size_t>(kKeys + 3));
  // File order, the replaced values in the place of their first occurrence.
  EXPECT_EQ(page->entries()[2].key, "MediaBox");
  EXPECT_EQ(page->entries()[3].key, "K0");
  EXPECT_EQ(page->entries()[3 + 7].key, "K7");
  EXPECT_EQ(page->entries()[3 + 7].value.kind(), Object::Kind::Array);
  EXPECT_EQ(page->entries().back().key, "K" + std::to_string(kKeys - 1));
  auto boxes = page_boxes(*doc);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(*boxes, (std::vector<Rect>{Rect{0, 0, 300, 200}}));
}

}  // namespace
