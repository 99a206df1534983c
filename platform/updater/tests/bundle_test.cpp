/*
 * Tests how the version of an app tree is read from its Contents/Info.plist. Two table-driven
 * tests pass property list texts to short_version_of_plist, one for accepted texts and one for
 * exact refusal messages. The third builds a tree on disk and replaces its parts in turn with
 * links, a FIFO and an oversized file, to test declared_version.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace update_test;
using ovek_updater::detail::declared_version;
using ovek_updater::detail::short_version_of_plist;

// Wraps the body in a plist with one top-level dictionary. The body goes in unescaped, so a case
// can pass entities, comments or broken markup.
std::string dict(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

TEST(InfoPlist, ReadsTheShortVersionString) {
  struct Case {
    const char* what;
    std::string text;
    std::string version;
  };
  // The nested 6.6.6 and the commented 9.9.9 are decoys that a plain text search would pick up.
  // Entities are decoded: "&amp;" gives "&", and "&#46;" gives ".", character 46. The leading
  // space must survive, since the installer compares this text exactly with the offered version.
  const std::vector<Case> cases = {
      {"the build's form", info_plist("0.2.0"), "0.2.0"},
      {"other values before it, nested ones skipped",
       dict("<key>A</key><array><string>x</string><dict><key>CFBundleShortVersionString</key>"
            "<string>6.6.6</string></dict></array><key>B</key><true/>"
            "<key>CFBundleShortVersionString</key><string>1.2.3-rc.1</string>"),
       "1.2.3-rc.1"},
      {"entities and a comment", dict("<!-- 9.9.9 --><key>CFBundleShortVersionString</key><string>1.0.0+a&amp;b&#46;c</string>"),
       "1.0.0+a&b.c"},
      {"white space kept inside the string", dict("<key>CFBundleShortVersionString</key><string> 1.0.0</string>"),
       " 1.0.0"},
  };
  for (const auto& c : cases) {
    auto v = short_version_of_plist(c.text);
    // Ends the test on a refusal, because reading *v below needs a value.
    ASSERT_TRUE(v) << c.what << ": " << v.error();
    EXPECT_EQ(*v, c.version) << c.what;
  }
}

TEST(InfoPlist, RefusesWhatIsNotOneClearDeclaration) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::string bad = "the property list is not a dictionary of the expected form";
  // A key given twice is refused instead of letting the first or last value win. The document type
  // that defines its own entity is refused for the definition itself, while the next case reaches
  // the undefined &v; and gets another message. In the value that never closes, the closing dict
  // tag arrives while the array is still open, so the error is one of form, not of a text cut
  // short.
  const std::vector<Case> cases = {
      {"no key", dict("<key>CFBundleName</key><string>Ovek</string>"),
       "the property list has no CFBundleShortVersionString"},
      {"the key twice",
       dict("<key>CFBundleShortVersionString</key><string>9.9.9</string>"
            "<key>CFBundleShortVersionString</key><string>0.1.0</string>"),
       "the property list names CFBundleShortVersionString twice"},
      {"not a string", dict("<key>CFBundleShortVersionString</key><integer>3</integer>"),
       "CFBundleShortVersionString is not a string"},
      {"only nested", dict("<key>X</key><dict><key>CFBundleShortVersionString</key><string>1.0.0</string></dict>"),
       "the property list has no CFBundleShortVersionString"},
      {"an entity of a document type",
       "<!DOCTYPE plist [<!ENTITY v \"9.9.9\">]><plist><dict><key>CFBundleShortVersionString</key>"
       "<string>&v;</string></dict></plist>",
       "the property list's document type is not a plain one"},
      {"an unknown entity", dict("<key>CFBundleShortVersionString</key><string>&v;</string>"),
       "the property list has an unknown entity"},
      {"a second document", info_plist("0.3.0") + info_plist("0.1.0"), bad},
      {"text after it", info_plist("0.3.0") + "x", bad},
      {"elements out of order", dict("<key>CFBundleShortVersionString</key><string>1.0.0</key>"), bad},
      {"an array at the top", "<plist><array/></plist>", bad},
      {"cut short", info_plist("0.3.0").substr(0, 150), "the property list is cut short"},
      {"a value that never closes", dict("<key>A</key><array><string>x</string>"), bad},
      {"empty", "", bad},
  };
  for (const auto& c : cases) {
    auto v = short_version_of_plist(c.text);
    ASSERT_FALSE(v) << c.what << ": " << *v;
    EXPECT_EQ(v.error(), c.error) << c.what;
  }
}

TEST(InfoPlist, IsReadFromTheTreeThroughNoLinkAndWithinItsLimit) {
  TempDir tmp;
  const fs::path tree = tmp.path() / "Ovek.app";
  write_file(tree / "Contents/Info.plist", info_plist("0.3.0"));
  auto v = declared_version(tree);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "0.3.0");

  // A link in its place, or in place of Contents, declares nothing.
  write_file(tmp.path() / "elsewhere.plist", info_plist("9.9.9"));
  // Removing the file first frees the name for the link. The link's target is a valid list
  // declaring 9.9.9, so following it would succeed and fail the test.
  fs::remove(tree / "Contents/Info.plist");
  fs::create_symlink(tmp.path() / "elsewhere.plist", tree / "Contents/Info.plist");
  v = declared_version(tree);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "the update has no readable Contents/Info.plist: Too many levels of symbolic links");

  const fs::path other = tmp.path() / "Other.app";
  write_file(other / "Contents/Info.plist", info_plist("9.9.9"));
  fs::remove_all(tree / "Contents");
  // Here the link is a parent folder and the last name is a regular file, so refusing links only
  // at the last name would not be enough.
  fs::create_symlink(other / "Contents", tree / "Contents");
  EXPECT_FALSE(declared_version(tree));

  // A FIFO is refused without waiting for a writer; a huge file without reading it.
  fs::remove(tree / "Contents");
  fs::create_directories(tree / "Contents");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo((tree / "Contents/Info.plist").c_str(), 0644), 0);
  v = declared_version(tree);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "the update's Contents/Info.plist is not a file");
  fs::remove(tree / "Contents/Info.plist");
  write_file(tree / "Contents/Info.plist", "");
  // Grows the empty file to 1 << 30 bytes, 1 GiB, without the test writing that data; the limit in
  // the message is 65536.
  fs::resize_file(tree / "Contents/Info.plist", 1 << 30);
  v = declared_version(tree);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "the update's Contents/Info.plist is larger than 65536 bytes");
}

}  // namespace
