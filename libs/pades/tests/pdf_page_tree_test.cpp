// The page list is read from the bytes of page-tree nodes that are written plainly, and through
// qpdf otherwise; either way it must be the list qpdf alone gives, errors included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <variant>
#include <iterator>
#include <string>
#include <vector>

#include "pades/pdf.hpp"
#include "pdf_internal.hpp"
#include "pdf_syntax.hpp"
#include "pdf_test_util.hpp"

namespace {

namespace pdf = pades::pdf;
using pdf::Object;
using pdf::syntax::TreeNode;
using pdf_test::ClassicPdf;
using pdf_test::ObjectStreamPdf;
using pdf_test::kLetter;
using pdf_test::view;

std::string describe(const pdf::ReadResult<std::vector<pdf::Reference>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& p : *r) s += std::to_string(p.number) + "/" + std::to_string(p.generation) + " ";
  return s;
}

// pages() and the walk through qpdf alone, on the same bytes; both loads must agree too.
// Returns how many nodes pages() read from their bytes.
std::size_t expect_same_pages(const std::string& pdf) {
  auto doc = pdf::load_borrowed(view(pdf));
  auto built = pdf::detail::walk_page_tree(view(pdf), false);
  auto read = pdf::detail::walk_page_tree(view(pdf), true);
  EXPECT_EQ(doc.has_value(), built.has_value());
  EXPECT_EQ(doc.has_value(), read.has_value());
  if (!doc || !built || !read) return 0;
  const std::string expected = describe(built->pages);
  EXPECT_EQ(describe(doc->pages()), expected);
  EXPECT_EQ(describe(read->pages), expected);
  EXPECT_EQ(built->from_bytes, 0u);
  return read->from_bytes;
}

// ---- the strict reading of one object -------------------------------------------------------

TEST(TreeNode, ReadsPlainDictionaries) {
  auto page = pdf::syntax::tree_node(
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font "
      "<< /F1 5 0 R >> /XObject << >> >> /Contents 7 0 R /T (a\\)b(c)) /H <0A 1b> >>\nendobj\n",
      0, true);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->type, TreeNode::Type::Page);
  EXPECT_FALSE(page->has_kids);

  auto node = pdf::syntax::tree_node(
      "<</Type/Pages/Kids[4 0 R 12 1 R]/Count 2>>", 0, false);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->type, TreeNode::Type::Pages);
  ASSERT_TRUE(node->has_kids);
  ASSERT_EQ(node->kids.size(), 2u);
  EXPECT_TRUE(node->kids[0].reference);
  EXPECT_EQ(node->kids[0].number, 4u);
  EXPECT_EQ(node->kids[1].number, 12u);
  EXPECT_EQ(node->kids[1].generation, 1u);

  // Direct kids keep their kind, for the error the walk gives about them; "1 2" is two integers.
  auto mixed = pdf::syntax::tree_node(
      "<< /Kids [1 2 (s) /N 1.5 -.5 null true [3 0 R] << /A 1 >> 9 0 R] /Type 7 >>", 0, false);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->type, TreeNode::Type::Other);
  std::vector<Object::Kind> kinds;
  for (const auto& k : mixed->kids) kinds.push_back(k.reference ? Object::Kind::Reference : k.kind);
  using K = Object::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Integer, K::Integer, K::String, K::Name, K::Real, K::Real,
                                   K::Null, K::Boolean, K::Array, K::Dictionary, K::Reference}));

  auto untyped = pdf::syntax::tree_node("<< /Parent 2 0 R >>", 0, false);
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(untyped->type, TreeNode::Type::Absent);
}

TEST(TreeNode, LeavesAnythingUnusualToTheReader) {
  const char* refused[] = {
      "<< /Type /Page % a comment\n>>",
      "<< /Type /Pa#67e >>",             // qpdf reads /Page
      "<< /Type 5 0 R >>",               // qpdf resolves it
      "<< /Kids 6 0 R >>",
      "<< /Kids null >>",
      "<< /Type /Pages /Type /Page >>",  // repeated key
      "<< /Kids [0 0 R] >>",
      "<< /Kids [3 70000 R] >>",
      "<< /Kids [2147483648 0 R] >>",
      "<< /Kids [+3 0 R] >>",
      "<< /A 1e5 >>",
      "<< /A 1.2.3 >>",
      "<< /A . >>",
      "<< /A 1234567890123456789 >>",
      "<< /A endobj >>",
      "<< /A {1} >>",
      "<< /A <0G> >>",
      "<< /A (unterminated >>",
      "<< /A >>",
      "<< /A 1 2 >>",
      "<< 1 2 >>",
      "<< / 1 >>",
      "<< /A\v1 >>",
      "<< /A 1\x01 >>",
      "<< /N\xE9 1 >>",
      "[1 2]",
      "(a page)",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(pdf::syntax::tree_node(text, 0, false).has_value());
  }
  std::string deep = "<< /A ";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  EXPECT_FALSE(pdf::syntax::tree_node(deep + " >>", 0, false).has_value());

  // In a file the dictionary is a whole object: a header before it, endobj after it.
  EXPECT_TRUE(pdf::syntax::tree_node("4 0 obj <</Type/Page>> endobj", 0, true));
  EXPECT_FALSE(pdf::syntax::tree_node("4 0 obj <</Type/Page>>", 0, true));
  EXPECT_FALSE(pdf::syntax::tree_node("4 0 obj <</Type/Page>> stream\n\nendstream endobj", 0, true));
  EXPECT_FALSE(pdf::syntax::tree_node("4 0 obj <</Type/Page>> endobjx", 0, true));
  EXPECT_FALSE(pdf::syntax::tree_node("4 0 <</Type/Page>> endobj", 0, true));
}

// ---- the walk -------------------------------------------------------------------------------

TEST(PageTree, AgreesWithTheReaderOnEveryKindOfNode) {
  const std::string kids = "/Type /Pages /Kids [3 0 R 4 0 R] /Count 2";
  const std::string page = "/Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]";
  struct Variant {
    const char* what;
    std::string node;   // object 2's body
    std::string first;  // object 3's body
    std::string extra = "<< /Type /Page >>";  // object 5's body
    // Nodes read from their bytes in the file and in the object stream; -1: not checked.
    int from_file = -1, from_stream = -1;
  };
  const Variant variants[] = {
      {"plain", "<< " + kids + " >>", "<< " + page + " >>", "<< /Type /Page >>", 3, 3},
      {"comment in the page", "<< " + kids + " >>", "<< " + page + " % note\n>>"},
      {"escaped /Page", "<< " + kids + " >>", "<< /Type /Pa#67e /Parent 2 0 R /Kids [4 0 R] >>"},
      {"escaped /Pages", "<< /Type /Pag#65s /Kids [3 0 R 4 0 R] >>", "<< " + page + " >>"},
      {"indirect /Type", "<< " + kids + " >>", "<< /Type 5 0 R /Kids [4 0 R] >>",
       "/Page"},
      {"indirect /Kids", "<< /Type /Pages /Kids 5 0 R >>", "<< " + page + " >>", "[3 0 R 4 0 R]"},
      {"/Kids not an array", "<< /Type /Pages /Kids 5 >>", "<< " + page + " >>"},
      {"/Kids null", "<< /Type /Pages /Kids null >>", "<< " + page + " >>"},
      {"repeated /Type", "<< " + kids + " >>", "<< /Type /Pages /Type /Page /Kids [4 0 R] >>"},
      {"kid missing", "<< /Type /Pages /Kids [3 0 R 9 0 R] >>", "<< " + page + " >>"},
      {"kid of another generation", "<< /Type /Pages /Kids [3 0 R 4 1 R] >>", "<< " + page + " >>"},
      {"direct kid", "<< /Type /Pages /Kids [3 0 R << /Type /Page >>] >>", "<< " + page + " >>"},
      {"integer kid", "<< /Type /Pages /Kids [3 0 R 4] >>", "<< " + page + " >>"},
      {"kid that is a stream", "<< " + kids + " >>",
       "<< /Type /Page /Length 0 >>\nstream\n\nendstream"},
      {"kid that is an array", "<< " + kids + " >>", "[/Type /Page]"},
      {"node listed twice", "<< /Type /Pages /Kids [5 0 R 5 0 R] >>", "<< " + page + " >>",
       "<< /Type /Pages /Kids [3 0 R] >>"},
      {"node under itself", "<< /Type /Pages /Kids [2 0 R] >>", "<< " + page + " >>"},
      {"page listed twice", "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R] >>", "<< " + page + " >>"},
      {"untyped inner node", "<< " + kids + " >>", "<< /Kids [5 0 R] >>"},
      {"untyped leaf", "<< " + kids + " >>", "<< /Parent 2 0 R >>"},
      {"typed /Pages without /Kids", "<< " + kids + " >>", "<< /Type /Pages >>"},
      {"page with /Kids", "<< " + kids + " >>", "<< /Type /Page /Kids [5 0 R] >>"},
      {"unbalanced string", "<< " + kids + " >>", "<< /Type /Page /T (a >>"},
      {"bad name byte", "<< " + kids + " >>", "<< /Type /Page /N\xE9 1 >>"},
      {"vertical tab", "<< " + kids + " >>", "<< /Type /Page\v/A 1 >>"},
      {"odd dictionary", "<< " + kids + " >>", "<< /Type /Page /A >>"},
      {"no endobj", "<< " + kids + " >>", "<< /Type /Page >> 4"},
      // qpdf reads a whole object stream at once: one object it might read otherwise, and the
      // stream is left to it.
      {"a neighbour that is not plain", "<< " + kids + " >>", "<< " + page + " >>",
       "<< /Type /Font /A#20B 1 % note\n>>", 3, 0},
      {"a neighbour that is broken", "<< " + kids + " >>", "<< " + page + " >>", "<< /A (x"},
      {"a neighbour with a huge integer", "<< " + kids + " >>", "<< " + page + " >>",
       "<< /A 99999999999999999999999 >>"},
      {"a neighbour nested deeply", "<< " + kids + " >>", "<< " + page + " >>",
       std::string(600, '[') + std::string(600, ']')},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    ClassicPdf classic;
    classic.add(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .add(2, v.node)
        .add(3, v.first)
        .add(4, "<< /Type /Page /Parent 2 0 R >>")
        .add(5, v.extra);
    const std::size_t in_file = expect_same_pages(classic.build());
    if (v.from_file >= 0) {
      EXPECT_EQ(in_file, static_cast<std::size_t>(v.from_file));
    }

    // The same objects in an object stream (a stream cannot live in one; it stays in the file).
    ObjectStreamPdf packed;
    packed.trailer_extra = "/Root 6 0 R";
    packed.add(6, "<< /Type /Catalog /Pages 2 0 R >>")
        .add(2, v.node)
        .add(3, v.first)
        .add(4, "<< /Type /Page /Parent 2 0 R >>")
        .add(5, v.extra);
    const std::size_t in_stream = expect_same_pages(packed.build());
    if (v.from_stream >= 0) {
      EXPECT_EQ(in_stream, static_cast<std::size_t>(v.from_stream));
    }
  }
}

TEST(PageTree, AgreesWithTheReaderOnDamagedObjectStreams) {
  const std::string good = ObjectStreamPdf{}
                               .add(2, "<< /Type /Catalog /Pages 3 0 R >>")
                               .add(3, "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>")
                               .add(4, "<< /Type /Page /Parent 3 0 R >>")
                               .add(5, "<< /Type /Page /Parent 3 0 R >>")
                               .build();
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  EXPECT_EQ(expect_same_pages(good), 3u);
  expect_same_pages(edit("/Type /ObjStm", "/Type /XObjS"));  // qpdf only warns
  expect_same_pages(edit("/N 4", "/N 3"));                    // the last object is not listed
  expect_same_pages(edit("/N 4", "/N 5"));
  expect_same_pages(edit("/N 4", "/N 4.0"));
  expect_same_pages(edit("/N 4", "/N -4"));
  expect_same_pages(edit("/First ", "/First 1"));   // offsets past the header
  expect_same_pages(edit("/First ", "/First 9"));
  expect_same_pages(edit("stream\n2 0 ", "stream\n3 0 "));  // a number listed twice
  expect_same_pages(edit("stream\n2 0 ", "stream\n+2 0 "));
  expect_same_pages(edit("stream\n2 0 ", "stream\n2 99999 "));
  expect_same_pages(edit("/Type /ObjStm", "/Type /ObjStm /Filter /FlateDecode"));
}

TEST(PageTree, AgreesWithTheReaderOnTheSeedCorpora) {
  // Every document the fuzzers have kept: real producers' shapes and many broken ones.
  const auto corpus = std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus";
  int files = 0;
  for (const char* target : {"page_boxes", "pdf_prepare"}) {
    ASSERT_TRUE(std::filesystem::is_directory(corpus / target)) << corpus / target;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / target)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().filename().string());
      expect_same_pages(pdf);
      ++files;
    }
  }
  EXPECT_GT(files, 100);
  for (const auto& sample : pdf_test::signable_corpus()) {
    SCOPED_TRACE(sample.what);
    // Every node of these documents is plain, as producers write them.
    EXPECT_GE(expect_same_pages(sample.pdf), sample.pages);
  }
}

}  // namespace

// ---- one page by the counts -----------------------------------------------------------------

namespace counts {

// A book's page tree: `fanout` kids per node, `levels` levels of nodes above the pages, each
// node's /Count its pages; the catalog is object 1, the root node 2.
std::string book(int fanout, int levels, bool object_streams) {
  std::map<std::uint32_t, std::string> objects;
  std::uint32_t next = 3;
  // Returns the node's number and page count.
  std::function<std::pair<std::uint32_t, int>(int, std::uint32_t, std::uint32_t)> make =
      [&](int level, std::uint32_t self, std::uint32_t parent) -> std::pair<std::uint32_t, int> {
    if (level == 0) {
      objects[self] = "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R " + kLetter + " >>";
      return {self, 1};
    }
    std::string kids;
    int count = 0;
    for (int i = 0; i < fanout; ++i) {
      auto [kid, pages] = make(level - 1, next++, self);
      kids += std::to_string(kid) + " 0 R ";
      count += pages;
    }
    objects[self] = "<< /Type /Pages" +
                    (parent ? " /Parent " + std::to_string(parent) + " 0 R" : std::string()) +
                    " /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
    return {self, count};
  };
  make(levels, 2, 0);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  if (object_streams) {
    ObjectStreamPdf pdf;
    pdf.trailer_extra = "/Root " + std::to_string(next) + " 0 R";
    for (auto& [n, body] : objects)
      if (n != 1) pdf.add(n, body);
    pdf.add(next, objects[1]);
    return pdf.build();
  }
  ClassicPdf pdf;
  for (auto& [n, body] : objects) pdf.add(n, body);
  return pdf.build();
}

// Every answer of page_by_count is the walk's, for each page and the one after the last;
// returns how many pages it answered for.
std::size_t expect_agrees(const std::string& pdf, std::size_t most = 400) {
  auto doc = pdf::load_borrowed(view(pdf));
  if (!doc) return 0;
  auto walked = doc->pages();
  std::size_t answered = 0;
  const std::size_t last = walked ? std::min(walked->size() + 1, most) : most;
  for (std::size_t n = 1; n <= last; ++n) {
    auto found = doc->page_by_count(static_cast<std::uint32_t>(n));
    if (!found) continue;
    ++answered;
    // The counts are trusted only where the walk finds a page, and the same one.
    if (!walked) continue;  // a tree broken off the way down: the walk alone finds that
    EXPECT_LE(n, walked->size()) << "page " << n;
    if (n <= walked->size()) {
      EXPECT_EQ((*walked)[n - 1], *found) << "page " << n;
    }
  }
  EXPECT_FALSE(doc->page_by_count(0).has_value());
  return answered;
}

}  // namespace counts

TEST(PageByCount, FindsEveryPageOfABookReadingOnlyTheWayDown) {
  for (bool object_streams : {false, true}) {
    SCOPED_TRACE(object_streams ? "object streams" : "classic");
    const std::string pdf = counts::book(6, 4, object_streams);  // 1,296 pages
    EXPECT_EQ(counts::expect_agrees(pdf, 2000), 1296u);
    for (std::uint32_t n : {1u, 7u, 648u, 1296u}) {
      auto found = pdf::detail::find_page_by_count(view(pdf), n);
      ASSERT_TRUE(found.has_value());
      ASSERT_TRUE(found->page.has_value()) << n;
      // Each of the four nodes on the way and its six kids.
      EXPECT_LE(found->nodes_read, 4u * 7u) << n;
    }
  }
}

TEST(PageByCount, AgreesWithTheWalkOnEveryDocumentItAnswers) {
  const auto corpus = std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus";
  for (const char* target : {"page_boxes", "pdf_prepare"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / target)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().filename().string());
      counts::expect_agrees(pdf);
    }
  }
  // As producers write them, the counts find every page.
  for (const auto& sample : pdf_test::signable_corpus()) {
    SCOPED_TRACE(sample.what);
    const std::size_t answered = counts::expect_agrees(sample.pdf);
    if (sample.what.find("untyped") == std::string::npos) {
      EXPECT_EQ(answered, static_cast<std::size_t>(sample.pages));
    }
  }
}

// Counts that do not add up, and trees the counts cannot describe: the walk answers, so signing
// picks the page it always picked and refuses what it always refused.
TEST(PageByCount, LeavesTreesWhoseCountsAreWrongToTheWalk) {
  const std::string page = "<< /Type /Page /Parent 2 0 R " + kLetter + " >>";
  auto tree = [&](const std::string& root, const std::string& node5 = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>") {
    return ClassicPdf{}
        .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .add(2, root)
        .add(3, page)
        .add(4, page)
        .add(5, node5)
        .add(6, page)
        .build();
  };
  struct Case {
    const char* what;
    std::string pdf;
    std::uint32_t page;
    std::variant<pdf::Reference, pades::Error> signed_page;  // as the walk decides
  } cases[] = {
      {"root counts more than its kids", tree("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>"),
       2, pdf::Reference{4, 0}},
      {"root counts more, page past the kids", tree("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>"),
       3, pades::Error::PageOutOfRange(3, 2)},
      {"root counts fewer than its kids", tree("<< /Type /Pages /Kids [3 0 R 4 0 R 6 0 R] /Count 2 >>"),
       3, pdf::Reference{6, 0}},
      {"inner node counts more than its kids",
       tree("<< /Type /Pages /Kids [5 0 R 4 0 R] /Count 3 >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 2 >>"),
       2, pdf::Reference{4, 0}},
      {"inner node on the way counts fewer than its kids",
       tree("<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 2 >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>"),
       1, pdf::Reference{3, 0}},
      {"negative count", tree("<< /Type /Pages /Kids [3 0 R] /Count -1 >>"), 1, pdf::Reference{3, 0}},
      {"count that is not an integer", tree("<< /Type /Pages /Kids [3 0 R] /Count 1.0 >>"), 1,
       pdf::Reference{3, 0}},
      {"indirect count", tree("<< /Type /Pages /Kids [3 0 R] /Count 6 0 R >>"), 1,
       pdf::Reference{3, 0}},
      {"untyped kid", tree("<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>", "<< /Kids [4 0 R] >>"),
       2, pdf::Reference{4, 0}},
      {"node listed twice", tree("<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 2 >>"), 1,
       pades::Error::Pdf("the page tree reaches object 5 0 twice")},
      {"node under itself", tree("<< /Type /Pages /Kids [2 0 R] /Count 1 >>"), 1,
       pades::Error::Pdf("the page tree reaches object 2 0 twice")},
      {"kid missing", tree("<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>"), 1,
       pades::Error::Pdf("object 9 0 does not exist")},
      {"direct kid", tree("<< /Type /Pages /Kids [3 0 R << /Type /Page >>] /Count 2 >>"), 1,
       pades::Error::Pdf("type mismatch: expected Reference, found Dictionary")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = pdf::load_borrowed(view(c.pdf));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_FALSE(doc->page_by_count(c.page).has_value());
    pdf::SignatureFields fields;
    fields.rect = {10, 10, 100, 40};
    fields.date = "D:20240101000000Z";
    fields.page = c.page;
    auto prepared = pdf::prepare(view(c.pdf), *doc, fields);
    if (const auto* error = std::get_if<pades::Error>(&c.signed_page)) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), *error) << prepared.error();
    } else {
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      const auto& ref = std::get<pdf::Reference>(c.signed_page);
      const std::string text(prepared->bytes.begin(), prepared->bytes.end());
      EXPECT_NE(text.find("/P " + std::to_string(ref.number) + " 0 R"), std::string::npos);
    }
  }
}
