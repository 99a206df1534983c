/*
 * Writes small archives entry by entry, unpacks them into a fresh folder and checks the exact
 * error as well as what is on disk. Apart from a lone link and a junk file, the archives are the
 * good tree with extra entries behind it, so a refusal is due to those entries or to the limits.
 * Tests that unpack more than once empty the folder in between, because a path that already exists
 * is an error of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "unpack.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace update_test;
using ovek_updater::detail::unpack;
using ovek_updater::detail::UnpackLimits;

// The archive lies beside dest in the temporary folder, so an entry that climbs one level out of
// dest would land where a test can see it.
class Unpack : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  void SetUp() override { fs::create_directories(dest); }

  // unpack gets an open descriptor, not a path, and the caller closes it. The limits are unpacked
  // bytes, then entries; the defaults of 1048576 and 1000 are far above what the good tree needs.
  std::expected<void, std::string> unpack_entries(const std::vector<Entry>& entries,
                                                  UnpackLimits limits = {1 << 20, 1000}) {
    fs::path archive = tmp.path() / "a.tar.gz";
    write_archive(archive, entries);
    int fd = open(archive.c_str(), O_RDONLY);
    auto r = unpack(fd, dest, limits);
    close(fd);
    return r;
  }
};

TEST_F(Unpack, WritesFilesFoldersAndLinksInsideTheTree) {
  auto entries = good_tree("0.3.0");
  entries.push_back(file("Ovek.app/Contents/MacOS/setuid", "x", 04755));
  // A link's target counts from the link's own folder, so this one goes from Resources up to
  // Contents and down into MacOS, which stays inside the tree.
  entries.push_back(softlink("Ovek.app/Contents/Resources/up", "../MacOS/tarnveil-desktop"));
  auto r = unpack_entries(entries);
  ASSERT_TRUE(r) << r.error();
  fs::path t = dest / "Ovek.app";
  EXPECT_EQ(read_file(t / "Contents/MacOS/tarnveil-desktop"), marker_program("0.3.0"));
  // This one is a hard link in the archive, so it must read the same as version.txt.
  EXPECT_EQ(read_file(t / "Contents/Resources/version-copy.txt"), "0.3.0\n");
  EXPECT_EQ(fs::read_symlink(t / "Contents/Resources/current"), "version.txt");
  EXPECT_EQ(read_file(t / "Contents/Resources/up"), marker_program("0.3.0"));
  // perms::all covers just 0777. The check of the setuid file below uses perms::mask, 07777, as
  // all would hide the very bit it looks for.
  EXPECT_EQ(fs::status(t / "Contents/MacOS/tarnveil-desktop").permissions() & fs::perms::all,
            fs::perms(0755));
  // Set-user-id and group/other write do not survive.
  EXPECT_EQ(fs::status(t / "Contents/MacOS/setuid").permissions() & (fs::perms::mask), fs::perms(0755));
}

TEST_F(Unpack, RefusesEntriesThatLeaveTheTreeOrAreNotPlainFiles) {
  const std::string inside = "Ovek.app/Contents/";
  struct Case {
    const char* what;
    std::vector<Entry> extra;
    std::string error;
  };
  // Targets must be followed through earlier links, not just tidied as text. From
  // Ovek.app/Contents, "here" leads to Ovek.app, so "here/../.." ends two levels above Ovek.app,
  // while as text it reduces to Ovek.app itself. The first link of such a pair is allowed, and the
  // error names the second.
  const std::vector<Case> cases = {
      {"dot-dot", {file("Ovek.app/../x", "x")}, "the archive entry \"Ovek.app/../x\" leaves the tree"},
      {"leading dot-dot", {file("../x", "x")}, "the archive entry \"../x\" leaves the tree"},
      {"absolute", {file("/tmp/ovek-absolute-x", "x")}, "the archive entry \"/tmp/ovek-absolute-x\" leaves the tree"},
      {"outside the tree folder", {file("Other.app/x", "x")}, "the archive entry \"Other.app/x\" is not inside Ovek.app"},
      {"link up and out", {softlink(inside + "out", "../../../x")},
       "the archive's link \"Ovek.app/Contents/out\" leads out of the tree"},
      {"absolute link", {softlink(inside + "etc", "/etc")},
       "the archive's link \"Ovek.app/Contents/etc\" leads out of the tree"},
      // "here" is the tree's own folder; "here/.." reads as inside but is its parent.
      {"link through a link", {softlink(inside + "here", ".."), softlink(inside + "escape", "here/../..")},
       "the archive's link \"Ovek.app/Contents/escape\" leads out of the tree"},
      {"link via link then dot-dot", {softlink(inside + "top", "."), softlink(inside + "sneak", "top/../../..")},
       "the archive's link \"Ovek.app/Contents/sneak\" leads out of the tree"},
      {"hard link out", {hardlink(inside + "passwd", "/etc/passwd")},
       "the archive's hard link \"Ovek.app/Contents/passwd\" leads out of the tree"},
      {"hard link up", {hardlink(inside + "h", "Ovek.app/../a.tar.gz")},
       "the archive's hard link \"Ovek.app/Contents/h\" leads out of the tree"},
      {"fifo", {Entry{Entry::Fifo, inside + "fifo", "", 0644}},
       "the archive entry \"Ovek.app/Contents/fifo\" is not a file, folder or link"},
      {"device", {Entry{Entry::CharDevice, inside + "null", "", 0644}},
       "the archive entry \"Ovek.app/Contents/null\" is not a file, folder or link"},
  };
  for (const auto& c : cases) {
    // A refused archive may leave its earlier entries behind, and these would make the next round
    // fail on an existing path.
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto entries = good_tree("0.3.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = unpack_entries(entries);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The right error alone does not prove that nothing was written before it, so the places the
  // absolute and the leading dot-dot entry point to are looked at as well.
  EXPECT_FALSE(fs::exists("/tmp/ovek-absolute-x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST_F(Unpack, NeitherOverwritesNorChangesTheModeOfWhatIsThere) {
  const fs::path t = dest / "Ovek.app";
  const std::string program = "Ovek.app/Contents/MacOS/tarnveil-desktop";
  struct Case {
    const char* what;
    std::vector<Entry> extra;  // after the good tree
    std::string error;
  };
  // The odd modes, such as 07777 and 0005, differ from the good tree's 0755, so a mode applied to
  // an existing path shows in the checks below. A trailing slash does not make a name a different
  // path.
  const std::vector<Case> cases = {
      {"a link over a file", {{Entry::Symlink, program, "../Info.plist", 07777}},
       "the archive entry \"" + program + "\" names a path that already exists"},
      {"a link over a folder", {{Entry::Symlink, "Ovek.app/Contents/MacOS/", ".", 07777}},
       "the archive entry \"Ovek.app/Contents/MacOS/\" names a path that already exists"},
      {"a file over a file", {file(program, "other", 06777)},
       "the archive entry \"" + program + "\" names a path that already exists"},
      {"a file over a folder", {file("Ovek.app/Contents", "x", 0005)},
       "the archive entry \"Ovek.app/Contents\" names a path that already exists"},
      // The archive writer ends a folder's name with "/".
      {"a folder over a folder", {{Entry::Dir, "Ovek.app/Contents/MacOS", "", 07777}},
       "the archive entry \"Ovek.app/Contents/MacOS/\" names a path that already exists"},
      {"a hard link over a file", {hardlink("Ovek.app/Contents/Info.plist", program)},
       "the archive entry \"Ovek.app/Contents/Info.plist\" names a path that already exists"},
      {"a file over the tree", {file("Ovek.app", "x", 0005)},
       "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one"},
      {"a link named as the tree", {{Entry::Symlink, "Ovek.app/", "Contents", 07777}},
       "the archive entry \"Ovek.app/\" is not a folder, but Ovek.app must be one"},
      {"a hard link named as the tree", {hardlink("Ovek.app", program)},
       "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto entries = good_tree("0.3.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = unpack_entries(entries);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // What the good tree put there is as it was.
    EXPECT_EQ(fs::symlink_status(t / "Contents/MacOS/tarnveil-desktop").permissions(), fs::perms(0755)) << c.what;
    // symlink_status looks at the path itself, so a link put in the folder's place would not be
    // followed and mistaken for it.
    EXPECT_EQ(fs::symlink_status(t / "Contents/MacOS").permissions(), fs::perms(0755)) << c.what;
    EXPECT_EQ(fs::symlink_status(t).permissions(), fs::perms(0755)) << c.what;
    // The bytes are checked too, since a file truncated before the refusal would still have its
    // old mode.
    EXPECT_EQ(read_file(t / "Contents/MacOS/tarnveil-desktop"), marker_program("0.3.0")) << c.what;
  }
  // A link named as the tree before anything else: refused before it exists.
  fs::remove_all(dest);
  fs::create_directories(dest);
  // If this link were made, Ovek.app would stand for dest itself and later entries would land
  // directly in dest.
  auto r = unpack_entries({{Entry::Symlink, "Ovek.app", ".", 07777}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "Ovek.app")));
}

// chmod follows links, so setting a link entry's mode by path would give 07777 to the program or
// folder behind it. Both targets must keep 0755.
TEST_F(Unpack, ALinkWithEveryModeBitChangesNothingItPointsAt) {
  auto entries = good_tree("0.3.0");
  entries.push_back({Entry::Symlink, "Ovek.app/Contents/Resources/run", "../MacOS/tarnveil-desktop", 07777});
  entries.push_back({Entry::Symlink, "Ovek.app/Contents/Resources/here", ".", 07777});
  auto r = unpack_entries(entries);
  ASSERT_TRUE(r) << r.error();
  const fs::path t = dest / "Ovek.app";
  EXPECT_EQ(fs::symlink_status(t / "Contents/MacOS/tarnveil-desktop").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::symlink_status(t / "Contents/Resources").permissions(), fs::perms(0755));
}

TEST_F(Unpack, WritesThroughNoLink) {
  auto entries = good_tree("0.3.0");
  // This link is allowed, as it stays in the tree. The next entry is refused although its real
  // place, Resources/via-link, would be inside too: no entry may pass through a link.
  entries.push_back(softlink("Ovek.app/Contents/res", "Resources"));
  entries.push_back(file("Ovek.app/Contents/res/via-link", "x"));
  EXPECT_FALSE(unpack_entries(entries));
  EXPECT_FALSE(fs::exists(dest / "Ovek.app/Contents/Resources/via-link"));
}

TEST_F(Unpack, StopsAtTheSizeAndEntryLimits) {
  auto entries = good_tree("0.3.0");
  entries.push_back(file("Ovek.app/Contents/Resources/big", std::string(200000, 'b')));
  // The limit is on unpacked bytes: 200000 equal letters shrink to far less in the gzip file, yet
  // must count in full against 100000.
  auto r = unpack_entries(entries, {100000, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the unpacked update would be larger than 100000 bytes");
  fs::remove_all(dest);
  fs::create_directories(dest);
  // The same archive passes with 300000, so the refusal above came from the size limit alone.
  ASSERT_TRUE(unpack_entries(entries, {300000, 1000}));
  fs::remove_all(dest);
  fs::create_directories(dest);
  // The archive has 11 entries, ten of the good tree and the big file, against a limit of 5.
  r = unpack_entries(entries, {300000, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the archive has more than 5 entries");
}

TEST_F(Unpack, RefusesWhatIsNotATarArchive) {
  write_file(tmp.path() / "junk", std::string(4096, 'j'));
  int fd = open((tmp.path() / "junk").c_str(), O_RDONLY);
  // Called directly, because unpack_entries can only build real archives.
  auto r = unpack(fd, dest, {1 << 20, 1000});
  close(fd);
  EXPECT_FALSE(r);
}

}  // namespace
