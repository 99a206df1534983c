/*
 * Builds one fake install tree and runs check_and_flush_tree on it again and again: untouched,
 * with one mode changed at a time, with a fifo, with a link inside, and through a link to it. The
 * bad modes and the fifo are undone before the next step, so one refusal cannot hide another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tree.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace update_test;
using ovek_updater::detail::check_and_flush_tree;

TEST(UnpackedTree, OnlyPlainModesPass) {
  TempDir tmp;
  const fs::path tree = tmp.path() / "Ovek.app";
  install_fake_tree(tree, "0.3.0");
  fs::create_directories(tree / "Contents/PlugIns/a/b/c");
  auto ok = check_and_flush_tree(tree);
  ASSERT_TRUE(ok) << ok.error();

  struct Case {
    const char* what;
    std::string path;  // below the tree; empty: the tree's folder
    mode_t mode;
    std::string error;
  };
  // Refused are the set-id and sticky bits and write permission for group or others, on files and
  // folders alike. The error gives the mode as four octal digits.
  const std::vector<Case> cases = {
      {"set-user-id program", "Contents/MacOS/tarnveil-desktop", 04755,
       "\"Contents/MacOS/tarnveil-desktop\" has the mode 4755"},
      {"set-group-id file", "Contents/Resources/version.txt", 02644, "\"Contents/Resources/version.txt\" has the mode 2644"},
      {"group-writable file", "Contents/Resources/version.txt", 0664, "\"Contents/Resources/version.txt\" has the mode 0664"},
      {"sticky deep folder", "Contents/PlugIns/a/b/c", 01755, "\"Contents/PlugIns/a/b/c\" has the mode 1755"},
      {"world-writable folder", "Contents", 0777, "\"Contents\" has the mode 0777"},
      {"the tree's folder", "", 0757, "the tree's folder has the mode 0757"},
  };
  for (const auto& c : cases) {
    const fs::path p = c.path.empty() ? tree : tree / c.path;
    struct stat st {};
    // The old mode is kept here and put back at the end of the round; 07777 strips the file type
    // bits from st_mode.
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << c.what;
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0) << c.what;
    auto r = check_and_flush_tree(tree);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    ASSERT_EQ(chmod(p.c_str(), st.st_mode & 07777), 0);
  }

  // Mode 0644 would pass on a plain file, so the refusal is about the type.
  ASSERT_EQ(mkfifo((tree / "Contents/pipe").c_str(), 0644), 0);
  auto r = check_and_flush_tree(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"Contents/pipe\" is not a file, folder or link");
  fs::remove(tree / "Contents/pipe");

  // Links are not followed: one to a world-writable folder outside is no part of the tree.
  fs::create_directories(tmp.path() / "open");
  // The umask can take write bits from a new folder, so the mode is set explicitly.
  chmod((tmp.path() / "open").c_str(), 0777);
  fs::create_symlink(tmp.path() / "open", tree / "Contents/open");
  EXPECT_TRUE(check_and_flush_tree(tree));

  // The tree itself must be a folder, not a link to one.
  fs::create_symlink(tree, tmp.path() / "link.app");
  EXPECT_FALSE(check_and_flush_tree(tmp.path() / "link.app"));
}

}  // namespace
