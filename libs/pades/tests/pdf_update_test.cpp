// Incremental updates written with our serialiser must be read back by qpdf (as a peer) and by our
// own loader without any repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pades/pdf.hpp"
#include "pdf_test_util.hpp"

namespace {

using namespace pades::pdf;
using pdf_test::ClassicPdf;
using pdf_test::ObjectStreamPdf;
using pdf_test::view;

// The MediaBox sits on the parent node: page 4 has none of its own and inherits 612 by 792, while
// page 5 overrides it with 100 by 100. Comparing page_boxes before and after an update therefore
// covers both cases.
const std::string kPages =
    "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 /MediaBox [0 0 612 792] >>";

// Rewrites the catalog with two more keys and adds one object, closing the update with the same
// kind of section as the document's last one.
std::string append_update(const std::string& original, const Document& doc) {
  pades::Bytes buf(original.begin(), original.end());
  // The line end goes in before the first begin_object, so the offsets recorded from the buffer's
  // size already count it.
  if (buf.back() != '\n' && buf.back() != '\r') buf.push_back('\n');
  const auto root = *doc.trailer().find("Root")->get_if<Reference>();
  auto catalog = doc.dictionary(root.number, root.generation);
  EXPECT_TRUE(catalog.has_value());
  // Object numbers start at 0, so a size of n makes n the first free number. The new object takes
  // it, and added + 1 is passed on as the size; a cross-reference stream then uses that number for
  // itself.
  const std::uint32_t added = doc.xref_size();

  std::vector<OffsetEntry> offsets;
  catalog->set("Lang", Object::string("es-ES"));
  // On a second update both keys exist already: set replaces their values in place, and Extra
  // moves on to the newest added object.
  catalog->set("Extra", Object::reference(added, 0));
  auto put = [&](const std::string& s) { buf.insert(buf.end(), s.begin(), s.end()); };
  begin_object(buf, offsets, added, 0);
  put("<< /Note " + text_string("\xE2\x82\xAC") + " /Box ");
  EXPECT_TRUE(write_object(buf, Object::array({Object::real(0.5f), Object::integer(-3)})));
  put(" >>");
  const std::string endobj = "\nendobj\n";
  buf.insert(buf.end(), endobj.begin(), endobj.end());
  // The catalog is written second although its number is lower, so the offsets reach the section
  // writer unsorted; the writer does the sorting.
  begin_object(buf, offsets, root.number, root.generation);
  EXPECT_TRUE(write_dictionary(buf, *catalog));
  buf.insert(buf.end(), endobj.begin(), endobj.end());

  Object root_ref = Object::reference(root.number, root.generation);
  // write_object appends to bytes, so the trailer entries are built in a small buffer of their
  // own, for example "/Root 1 0 R".
  pades::Bytes trailer = {'/', 'R', 'o', 'o', 't', ' '};
  EXPECT_TRUE(write_object(trailer, root_ref));
  const std::string entries(trailer.begin(), trailer.end());
  if (doc.last_xref_kind() == XrefKind::Table) {
    write_xref_table(buf, offsets, added + 1, doc.startxref(), entries);
  } else {
    EXPECT_TRUE(write_xref_stream(buf, offsets, added + 1, doc.startxref(), entries));
  }
  return {buf.begin(), buf.end()};
}

// Reads the page boxes and catalog keys from the original first, so that the updated file is held
// against values taken before the change. The return type must stay void, because the ASSERT
// macros return from the function.
void check_update(const std::string& what, const std::string& original) {
  SCOPED_TRACE(what);
  auto before = load(view(original));
  ASSERT_TRUE(before.has_value()) << before.error();
  const auto boxes = page_boxes(*before);
  ASSERT_TRUE(boxes.has_value()) << boxes.error();
  const auto root = *before->trailer().find("Root")->get_if<Reference>();
  const auto old_keys = before->dictionary(root.number, root.generation)->entries();

  const std::string updated = append_update(original, *before);
  ASSERT_EQ(updated.substr(0, original.size()), original);  // the input is never changed

  std::string report;
  EXPECT_EQ(pdf_test::qpdf_check(updated, &report), 0) << report;
  EXPECT_NE(report.find("No syntax or stream encoding errors found"), std::string::npos) << report;
  EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;

  auto after = load(view(updated));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->last_xref_kind(), before->last_xref_kind());
  // The new section has to start past the original bytes; a smaller value would mean that the
  // loader had ended up on the old section.
  EXPECT_GT(after->startxref(), original.size());
  // The update rewrites no page object, so equal boxes show that the loader still reaches the
  // older section through /Prev.
  EXPECT_EQ(*page_boxes(*after), *boxes);

  auto catalog = after->dictionary(root.number, root.generation);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // Old keys keep their places; new ones follow in the order they were set.
  std::vector<std::string> expected_keys;
  for (const auto& e : old_keys) expected_keys.push_back(e.key);
  // After an earlier update the catalog holds these keys already, so they are added to the
  // expectation just when absent.
  for (const char* k : {"Lang", "Extra"})
    if (std::find(expected_keys.begin(), expected_keys.end(), k) == expected_keys.end())
      expected_keys.push_back(k);
  std::vector<std::string> keys;
  for (const auto& e : *catalog) keys.push_back(e.key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(*catalog->find("Lang"), Object::string("es-ES"));
  auto extra = after->resolve(*catalog->find("Extra"));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  const Dictionary* note = extra->get_if<Dictionary>();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(decode_text(note->find("Note")->get_if<String>()->bytes), "\xE2\x82\xAC");
  EXPECT_EQ(*note->find("Box"), Object::array({Object::real(0.5f), Object::integer(-3)}));
}

TEST(PdfUpdate, PeersReadOurSections) {
  ClassicPdf classic;
  classic.add(1, "<< /Type /Catalog /Pages 3 0 R /PageMode /UseNone >>")
      .add(3, kPages)
      .add(4, "<< /Type /Page /Parent 3 0 R >>")
      .add(5, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>");
  const std::string table = classic.build();
  check_update("classic table", table);
  // The first update's output becomes the original of the second, which makes a chain of three
  // sections and a catalog that already has Lang and Extra.
  check_update("two updates", [&] {
    auto doc = load(view(table));
    return append_update(table, *doc);
  }());

  check_update("hand-made object and cross-reference streams",
               ObjectStreamPdf{}
                   .add(2, "<< /Type /Catalog /Pages 3 0 R /PageMode /UseNone >>")
                   .add(3, kPages)
                   .add(4, "<< /Type /Page /Parent 3 0 R >>")
                   .add(5, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>")
                   .build());
  // Here qpdf packs objects into object streams, so the update is appended to a file that a peer
  // laid out.
  check_update("qpdf object streams", pdf_test::qpdf_rewrite(table, "--object-streams=generate"));
}

}  // namespace
