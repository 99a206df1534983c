/*
 * Covers the three jobs around the token extension: reading its state from a plug-in listing,
 * finding it inside the application bundle, and registering it in the background. In place of the
 * system tool the tests write small shell scripts that record their arguments and then print or
 * exit as the case needs. Registration reports back only through the log, so those tests install a
 * logger first and wait for its warning.
 */
#include "token_extension.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/log.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
namespace te = tarnveil_desktop_lib::token_extension;

namespace {

// A folder of the test's own.
struct TempDir {
  testkit::TempDir dir{"te"};
  // Depends on dir having been constructed, so the order of the two members matters.
  fs::path path = dir.path();
};

fs::path write_tool(const fs::path& path, const std::string& body) {
  // The stream is a temporary, closed at the end of the statement. The script is thus complete and
  // no longer open for writing when it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The expected states are 0 for present and not disabled, 1 for not listed and 2 for disabled.
// Only a "-" flag disables; any other flag, or none, counts as enabled. With several matching
// lines a single enabled one is enough.
TEST(ExtensionState, ListingTable) {
  struct Row {
    const char* output;
    int state;
  };
  const Row rows[] = {
      {"", 1},
      {"\n\n", 1},
      {"-    com.velmora.tarnveil.token(1.0)\t/x\n", 2},
      {"+    com.velmora.tarnveil.token(1.0)\t/x\n", 0},
      {"     com.velmora.tarnveil.token(1.0)\t/x\n", 0},
      {"=    com.velmora.tarnveil.token(1.0)\n", 0},
      {"!    com.velmora.tarnveil.token(1.0)\n", 0},
      {"+    com.other.app.token(1.0)\n", 1},
      // A disabled and an enabled one of ours, in either order, is enabled.
      {"-    com.velmora.tarnveil.token(1)\n+    com.velmora.tarnveil.card.token(1)\n", 0},
      {"+    com.velmora.tarnveil.card.token(1)\n-    com.velmora.tarnveil.token(1)\n", 0},
      {"-    com.velmora.tarnveil.token(1)\n-    com.velmora.tarnveil.x.token(2)\n", 2},
      // The last component must be exactly "token"; another application's prefix does not count.
      {"+    com.velmora.tarnveil.tokens(1)\n", 1},
      {"+    com.velmora.tarnveilx.token(1)\n", 1},
      {"+    com.velmora.tarnveil.tokenizer(1)\n", 1},
      // Cut at a tab, a space or "(".
      {"+\tcom.velmora.tarnveil.token\t(1.0)\n", 0},
      {"+ com.velmora.tarnveil.token (1.0)\n", 0},
      {"+com.velmora.tarnveil.token(1.0)\n", 0},
      {"+    com.velmora.tarnveil.token.helper(1)\n", 1},
      // Windows line ends, a last line without a line feed, Unicode white space after the flag.
      {"-    com.velmora.tarnveil.token(1)\r\n", 2},
      {"junk\r\n-    com.velmora.tarnveil.token(1)", 2},
      {"-\u00a0\u2003com.velmora.tarnveil.token(1)\n", 2},
      // Invalid UTF-8 elsewhere in the output changes nothing.
      {"\xff\xfe\n-    com.velmora.tarnveil.token(1)\n", 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(te::state_from_listing(row.output), row.state) << row.output;
  }
}

TEST(ExtensionState, RunsTheToolWithTheProbeArguments) {
  TempDir dir;
  auto args = dir.path / "args";
  // The first printf records one argument per line and the second prints a listing. The "--" is
  // needed there because the format itself starts with a dash.
  auto tool = write_tool(dir.path / "pluginkit",
                         "printf '%s\\n' \"$@\" > " + args.string() +
                             "\nprintf -- '-    com.velmora.tarnveil.token(0.1.0)\\t/p\\n'");
  EXPECT_EQ(te::extension_state(tool), 2);
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "-m\n-p\ncom.apple.ctk-tokens\n");
}

TEST(ExtensionState, AFailingOrMissingToolCountsAsPresent) {
  TempDir dir;
  // The script prints a listing that would mean 2 and then exits with 1, so the result 0 shows
  // that output from a failed run is disregarded.
  auto failing = write_tool(dir.path / "failing",
                            "printf -- '-    com.velmora.tarnveil.token(1)\\n'; exit 1");
  EXPECT_EQ(te::extension_state(failing), 0);
  EXPECT_EQ(te::extension_state(dir.path / "missing"), 0);
}

TEST(Registration, OnlyFromInsideABundleWithTheExtension) {
  TempDir dir;
  auto app = dir.path / "Ovek.app" / "Contents";
  fs::create_directories(app / "MacOS");
  // Asked before the extension folder exists: the right place inside a bundle is not enough. The
  // executable itself is never created, so only its path matters.
  EXPECT_FALSE(te::bundled_extension(app / "MacOS" / "tarnveil-desktop"));
  fs::create_directories(app / "PlugIns" / "TarnveilToken.appex");
  EXPECT_EQ(te::bundled_extension(app / "MacOS" / "tarnveil-desktop"),
            app / "PlugIns" / "TarnveilToken.appex");
  // The names are compared whole and case-sensitively.
  fs::create_directories(dir.path / "x" / "contents" / "MacOS");
  fs::create_directories(dir.path / "x" / "contents" / "PlugIns" / "TarnveilToken.appex");
  EXPECT_FALSE(te::bundled_extension(dir.path / "x" / "contents" / "MacOS" / "p"));
  fs::create_directories(app / "MacOSX");
  EXPECT_FALSE(te::bundled_extension(app / "MacOSX" / "tarnveil-desktop"));
  EXPECT_FALSE(te::bundled_extension(dir.path / "build" / "tarnveil-desktop"));
}

// Collects warnings while it lives. The logger holds a pointer to this object, so the destructor
// takes it out again.
struct Warnings {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  Warnings() {
    shell::log::set_logger([this](const shell::log::Record& record) {
      // Other levels are dropped, so the tests can count on exact numbers of entries.
      if (record.level != shell::log::Level::Warn) return;
      std::lock_guard lock(mutex);
      seen.push_back(std::string(record.target) + ": " + std::string(record.message));
      changed.notify_all();
    });
  }
  ~Warnings() { shell::log::set_logger(nullptr); }
  std::vector<std::string> wait_for_one() {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a warning that came early is not missed. After
    // ten seconds the wait gives up and the list returned is empty, which fails the size check
    // instead of hanging the run.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); });
    return seen;
  }
};

TEST(Registration, RunsTheToolOnItsOwnThreadAndWarnsOnFailure) {
  TempDir dir;
  auto extension = dir.path / "TarnveilToken.appex";
  fs::create_directories(extension);
  auto args = dir.path / "args";
  // The arguments go to a temporary name and are then moved, so the final file appears only when
  // it is complete. The exit status 4 provokes the warning that the test waits for.
  auto tool = write_tool(dir.path / "pluginkit",
                         "printf '%s\\n' \"$@\" > " + args.string() + ".tmp; mv " + args.string() +
                             ".tmp " + args.string() + "; exit 4");
  // Must exist before the registration starts, or the warning could be logged with nobody
  // listening.
  Warnings warnings;
  te::register_in_background(tool, extension);
  auto seen = warnings.wait_for_one();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tarnveil_desktop_lib::token_extension: pluginkit -a exited with exit status: 4");
  // The warning carries the exit status, so the tool has finished by now and its file can be read.
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "-a\n" + extension.string() + "\n");
}

TEST(Registration, AToolThatCannotStartIsAWarning) {
  TempDir dir;
  Warnings warnings;
  // A tool that cannot be started has no exit status, so the warning gives the system's reason
  // instead.
  te::register_in_background(dir.path / "missing", dir.path);
  auto seen = warnings.wait_for_one();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "tarnveil_desktop_lib::token_extension: could not run pluginkit: No such file or directory");
}

}  // namespace
