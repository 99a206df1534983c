/*
 * Exercises the separate steps of the signing commands without a keychain: placement checks, page
 * descriptions, file comparison, names for display, error conversion, request parsing, the
 * replacing write, and opening or revealing the last signed copy. Most cases are tables run
 * through one loop, with inputs built in memory or in a temporary folder. The open and reveal test
 * differs in that it has a sequence: it stores a path in shared state, changes the file behind it
 * and checks the reply after each step.
 */
#include "signing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnveil_desktop_lib;
using commands::Json;
using signing::RectDto;

// A folder of the test's own.
struct TempDir {
  testkit::TempDir dir{"signing"};
  // Initialised from dir, so it has to stay declared after it.
  fs::path path = dir.path();
};

// A small PDF whose pages have the given media boxes, with a correct cross-reference table.
std::vector<std::uint8_t> pdf_with_pages(const std::vector<std::string>& media_boxes) {
  std::vector<std::string> objects;
  std::string kids;
  // Object 1 is the catalog and object 2 the page tree, so pages are numbered from 3. Two media
  // boxes give "3 0 R 4 0 R ".
  for (std::size_t i = 0; i < media_boxes.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(media_boxes.size()) + " >>");
  for (const auto& box : media_boxes) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "] >>");
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  // The count includes the free entry for object 0: two pages make four objects and a table of
  // five.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return {out.begin(), out.end()};
}

// Gives the message and not the code, because the placement errors are told apart here by their
// text.
std::string outcome(const commands::CommandResult<void>& r) {
  return r ? "ok" : r.error().message();
}

// The rows fix the order of the checks as well as their limits. A box at x = -5 with width 0 is
// reported as empty, so the size is judged before the position. Negative zero is accepted, as it
// does not compare below zero.
TEST(ValidateRequest, PlacementTable) {
  const auto a4 = pdf_with_pages({"0 0 595.28 841.89", "0 0 595.28 841.89"});
  const auto offset = pdf_with_pages({"10 10 310 410"});
  struct Row {
    const std::vector<std::uint8_t>* pdf;
    std::uint32_t page;
    RectDto rect;
    const char* expected;
  };
  // NaN fails every ordered comparison, so a plain "size <= 0" test would let it through; the
  // table makes sure that it is refused.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The fit has a small tolerance. On a page 595.28 wide, a box of 240 may start at 355.28: 0.005
  // more still passes and 0.02 more does not. In the offset document the page runs from 10 to 310
  // and from 10 to 410, so 300 x 400 at 10,10 fills it exactly, while x = 5 lies outside although
  // it is positive.
  const Row rows[] = {
      {&a4, 1, {40, 40, 240, 60}, "ok"},
      {&a4, 2, {40, 40, 240, 60}, "ok"},
      {&a4, 0, {40, 40, 240, 60}, "the page does not exist"},
      {&a4, 3, {40, 40, 240, 60}, "the page does not exist"},
      {&a4, 1, {-5, 40, 0, 60}, "the signature box is empty or not a number"},
      {&a4, 1, {40, 40, 240, nan}, "the signature box is empty or not a number"},
      {&a4, 1, {40, 40, 240, -1}, "the signature box is empty or not a number"},
      {&a4, 1, {-0.5f, 40, 240, 60}, "the signature box has a negative position"},
      {&a4, 1, {-0.0f, 40, 240, 60}, "ok"},
      {&a4, 1, {595.28f - 240 + 0.005f, 40, 240, 60}, "ok"},
      {&a4, 1, {595.28f - 240 + 0.02f, 40, 240, 60}, "the signature box does not fit the page"},
      {&a4, 1, {40, 841.89f - 60 + 0.02f, 240, 60}, "the signature box does not fit the page"},
      // A media box that does not start at 0 0 is honoured.
      {&offset, 1, {10, 10, 300, 400}, "ok"},
      {&offset, 1, {5, 10, 100, 100}, "the signature box does not fit the page"},
      {&offset, 1, {10, 10, 300.02f, 400}, "the signature box does not fit the page"},
  };
  for (const auto& row : rows) {
    // Rows have no names, so the trace prints page and box when one of them fails.
    SCOPED_TRACE(::testing::Message() << row.page << " " << row.rect.x << " " << row.rect.y << " "
                                      << row.rect.width << " " << row.rect.height);
    EXPECT_EQ(outcome(signing::validate_request(*row.pdf, row.page, row.rect)), row.expected);
  }
  // Bytes that are no PDF must give an error about the document, even though page and box look
  // plausible.
  auto damaged = signing::validate_request({'n', 'o', 't'}, 1, {1, 1, 1, 1});
  ASSERT_FALSE(damaged);
  EXPECT_STREQ(damaged.error().code(), "invalidPdf");
}

TEST(DescribePdf, PagesInOrderWithTheirBoxes) {
  const auto pdf = pdf_with_pages({"0 0 595.28 841.89", "10 20 310 420"});
  auto described = signing::describe_pdf("/docs/Contrato.pdf", pdf);
  ASSERT_TRUE(described.has_value());
  // The second box shows that width and height are differences: 310 - 10 = 300 and 420 - 20 = 400.
  // Comparing the dumped text also fixes the order of the keys and the precision: a float widened
  // to double would print 595.280029296875.
  EXPECT_EQ(described->dump(),
            R"({"path":"/docs/Contrato.pdf","name":"Contrato.pdf","pages":[)"
            R"({"x":0.0,"y":0.0,"width":595.28,"height":841.89},{"x":10.0,"y":20.0,"width":300.0,"height":400.0}]})");
}

TEST(SameFile, Table) {
  TempDir dir;
  auto a = dir.path / "a.pdf";
  std::ofstream(a) << "x";
  // A hard link is a second name for the same file, so comparing paths, even resolved ones, would
  // miss it.
  ASSERT_EQ(link(a.c_str(), (dir.path / "hard.pdf").c_str()), 0);
  fs::create_symlink(a, dir.path / "soft.pdf");
  // The folder has to exist for the file system to resolve "sub/.." further down.
  fs::create_directories(dir.path / "sub");
  std::ofstream(dir.path / "b.pdf") << "y";
  EXPECT_TRUE(signing::same_file(a, a));
  EXPECT_TRUE(signing::same_file(a, dir.path / "hard.pdf"));
  EXPECT_TRUE(signing::same_file(a, dir.path / "soft.pdf"));
  EXPECT_TRUE(signing::same_file(a, dir.path / "sub" / ".." / "a.pdf"));
  EXPECT_FALSE(signing::same_file(a, dir.path / "b.pdf"));
  // When only one of the two exists, they cannot be the same file.
  EXPECT_FALSE(signing::same_file(a, dir.path / "new.pdf"));
  // Neither exists: compared literally, component by component.
  EXPECT_TRUE(signing::same_file("/no/such//./x.pdf", "/no/such/x.pdf"));
  // Without files to consult, ".." is not folded away, since "such" might be a symbolic link
  // leading elsewhere.
  EXPECT_FALSE(signing::same_file("/no/such/../x.pdf", "/no/x.pdf"));
}

TEST(FileAndFolderNames, Table) {
  EXPECT_EQ(signing::file_name("/home/ana/Docs/firmado.pdf"), "firmado.pdf");
  EXPECT_EQ(signing::folder_name("/home/ana/Docs/firmado.pdf"), "Docs");
  // The parent is the root, which has no name of its own, so the result is empty and not "/".
  EXPECT_EQ(signing::folder_name("/firmado.pdf"), "");
  EXPECT_EQ(signing::folder_name("firmado.pdf"), "");
  EXPECT_EQ(signing::file_name("/"), "");
  // The byte 0xFF never occurs in UTF-8. It becomes U+FFFD, encoded as EF BF BD, so that the name
  // can be put into JSON.
  EXPECT_EQ(signing::file_name("/tmp/\xff.pdf"), "\xef\xbf\xbd.pdf");
}

TEST(PadesError, Table) {
  struct Row {
    pades::Error error;
    const char* code;
  };
  // A signer failure arrives boxed, and its code depends on what is inside: a cancelled keychain
  // error stays a cancel, while another keychain error or a foreign error becomes signingFailed.
  const Row rows[] = {
      {pades::Error::Pdf("broken"), "invalidPdf"},
      {pades::Error::Unsupported("encrypted"), "unsupportedPdf"},
      {pades::Error::PageOutOfRange(3, 2), "invalidPlacement"},
      {pades::Error::InvalidRect("empty"), "invalidPlacement"},
      {pades::Error::InvalidCertificate(), "signingFailed"},
      {pades::Error::Signer(std::make_shared<keychain_signer::Error>(keychain_signer::Error::Cancelled())),
       "cancelled"},
      {pades::Error::Signer(std::make_shared<keychain_signer::Error>(keychain_signer::Error::Keychain(-5, "wrong"))),
       "signingFailed"},
      {pades::Error::Signer(pades::boxed_message("other")), "signingFailed"},
      {pades::Error::InvalidTsaUrl("ftp://x"), "internal"},
      {pades::Error::TsaUnreachable(pades::boxed_message("down")), "tsaUnavailable"},
      {pades::Error::TsaResponse("bad"), "timestampRejected"},
      {pades::Error::SignatureTooLarge(70000, 65536), "signingFailed"},
  };
  for (const auto& row : rows) {
    auto converted = signing::pades_error(row.error);
    EXPECT_STREQ(converted.code(), row.code) << row.error.message();
    // Only the code is translated; the message passes through unchanged.
    EXPECT_EQ(converted.message(), row.error.message());
    EXPECT_FALSE(converted.remaining().has_value());
  }
}

TEST(ReadRequest, ObjectAndArrayFormsAndTheirErrors) {
  // The unknown key "extra" is there on purpose: it must be ignored and not refused.
  auto object = Json::parse(R"({"path":"/a.pdf","page":2,"rect":{"x":1,"y":2.5,"width":240,"height":60},
      "suggestedName":"a-firmado","labels":{"signedBy":"Firmado por","date":"Fecha"},"extra":true})");
  // The array form has no keys, so the position decides: path, page, box, suggested name, labels.
  // The box and the labels are positional too.
  auto array = Json::parse(R"(["/a.pdf",2,[1,2.5,240,60],"a-firmado",["Firmado por","Fecha"]])");
  for (const auto& json : {object, array}) {
    auto request = signing::read_request(json);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->path, "/a.pdf");
    EXPECT_EQ(request->page, 2u);
    // 2.5 has an exact float representation, so plain equality is enough.
    EXPECT_EQ(request->rect.y, 2.5f);
    EXPECT_EQ(request->rect.width, 240.0f);
    EXPECT_EQ(request->suggested_name, "a-firmado");
    EXPECT_EQ(request->labels.signed_by, "Firmado por");
    EXPECT_EQ(request->labels.date, "Fecha");
  }
  // Numbers are not bent to fit. The page 4294967296 is 2^32, one more than 32 unsigned bits can
  // hold, and would wrap to 0 if it were cut. A fraction, a negative page and a number given as
  // text are refused as well, and so is a missing member at either level.
  const char* refused[] = {
      R"({"page":2,"rect":[1,2,3,4],"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":-1,"rect":[1,2,3,4],"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":4294967296,"rect":[1,2,3,4],"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":1.5,"rect":[1,2,3,4],"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":1,"rect":[1,2,3],"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":1,"rect":{"x":1,"y":2,"width":"3","height":4},"suggestedName":"a","labels":["a","b"]})",
      R"({"path":"/a.pdf","page":1,"rect":[1,2,3,4],"suggestedName":"a","labels":{"signedBy":"a"}})",
      R"(["/a.pdf",1,[1,2,3,4],"a"])",
      R"("just text")",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(signing::read_request(Json::parse(text)).has_value()) << text;
  }
}

TEST(WriteReplacing, ReplacesWholeOrLeavesTheOldFile) {
  TempDir dir;
  auto target = dir.path / "out.pdf";
  std::ofstream(target) << "old contents";
  // The new contents are shorter than the old, so leftover bytes of the old file would show up in
  // the comparison.
  ASSERT_TRUE(signing::write_replacing(target, {'n', 'e', 'w'}).has_value());
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "new");

  // A folder that cannot be written: the failure is reported and the old file stays whole.
  if (geteuid() == 0) {
    // root writes anyway; use a file as the "folder" so creating beside it fails.
    auto not_a_folder = dir.path / "file";
    std::ofstream(not_a_folder) << "x";
    auto failed = signing::write_replacing(not_a_folder / "out.pdf", {'z'});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Not a directory");
  } else {
    // Without write permission on the folder no entry can be created or renamed in it, but the
    // existing file could still be overwritten in place. The failure expected here therefore also
    // shows that the target is not written directly.
    chmod(dir.path.c_str(), 0555);
    auto failed = signing::write_replacing(target, {'z'});
    // Restored before the assertions, so that the temporary folder can be emptied even if one of
    // them ends the test.
    chmod(dir.path.c_str(), 0755);
    ASSERT_FALSE(failed.has_value());
    std::ifstream again(target);
    std::string kept((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(kept, "new");
  }
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The comparison adds 1 for each name that starts with a dot.
  for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u);
}

// Open and reveal against fakes of the desktop: what qualifies, what is handed over, and the
// reply rules ("openFailed" with the system's text, nothing for a success).
TEST(OpenAndReveal, LastSignedCopyAndTheReplyRules) {
  TempDir dir;
  std::vector<std::string> calls;
  signing::Services::Opened open_answer;  // success
  // Keeps the callback handed to the fake file manager, so the test decides when, and with what
  // result, the reveal is answered.
  std::optional<std::function<void(signing::Services::Opened)>> pending_reveal;
  signing::Services services;
  services.open_file = [&](const fs::path& p) {
    calls.push_back("open " + p.string());
    return open_answer;
  };
  services.reveal_file = [&](const fs::path& p, std::function<void(signing::Services::Opened)> done) {
    calls.push_back("reveal " + p.string());
    pending_reveal = std::move(done);
  };
  signing::LastSignedPdf last;
  std::vector<std::string> revealed;
  auto reveal = [&] {
    // The reply comes through a callback and not as a return value; each one is appended, so a
    // missing or a repeated answer would be visible.
    signing::reveal_signed_pdf(services, last, [&](const commands::CommandResult<void>& r) { revealed.push_back(outcome(r)); });
  };

  EXPECT_EQ(outcome(signing::open_signed_pdf(services, last)), "no signed PDF to open");
  reveal();  // answered at once, nothing handed over
  EXPECT_EQ(revealed, std::vector<std::string>{"no signed PDF to open"});
  EXPECT_TRUE(calls.empty());

  // The upper-case ending must qualify as a PDF too.
  auto signed_copy = dir.path / "Firmado.PDF";
  std::ofstream(signed_copy) << "%PDF";
  *last.lock() = signed_copy;
  EXPECT_EQ(outcome(signing::open_signed_pdf(services, last)), "ok");
  revealed.clear();
  reveal();
  // The request has been handed over but not answered, so no reply may have been given yet.
  EXPECT_TRUE(revealed.empty()) << "answered before the file manager did";
  ASSERT_TRUE(pending_reveal);
  (*pending_reveal)({});
  EXPECT_EQ(revealed, std::vector<std::string>{"ok"});
  reveal();
  (*pending_reveal)(std::unexpected(std::string("No application is registered as handling this file")));
  EXPECT_EQ(revealed.back(), "No application is registered as handling this file");
  // The two refused attempts at the start left no entry: the path is checked before anything is
  // handed over.
  EXPECT_EQ(calls, (std::vector<std::string>{"open " + signed_copy.string(), "reveal " + signed_copy.string(),
                                              "reveal " + signed_copy.string()}));

  open_answer = std::unexpected(std::string("Failed to execute child process \u201cviewer\u201d"));
  auto failed = signing::open_signed_pdf(services, last);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "openFailed");
  EXPECT_EQ(failed.error().message(), "Failed to execute child process \u201cviewer\u201d");

  // The stored path is still set, but the file is gone. The opener would still fail with its own
  // text at this point, so the other message shows that it was not called.
  fs::remove(signed_copy);
  EXPECT_EQ(outcome(signing::open_signed_pdf(services, last)), "no signed PDF to open");
  EXPECT_TRUE(last.lock()->has_value());  // a failure does not clear what is stored
  *last.lock() = dir.path / "notes.txt";
  // This file exists, so it is the ending that disqualifies it.
  std::ofstream(dir.path / "notes.txt") << "x";
  reveal();
  EXPECT_EQ(revealed.back(), "no signed PDF to open");
}

}  // namespace
