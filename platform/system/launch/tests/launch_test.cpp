// Opening and revealing through GIO against a desktop of the test's own: default applications
// as desktop entries in its XDG folders (no system application is visible), a file manager on
// a session bus of its own (dbus-run-session). GLib reads the folders once, so each desktop is
// a child run of one case.
#include "ovek_launch/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_desktop.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace launch = ovek_system::launch;
using namespace std::chrono_literals;

TEST(FileUri, EveryByteOutsideTheUnreservedSetIsEncoded) {
  EXPECT_EQ(launch::file_uri("/tmp/Firmado 100%_\xC3\xB1~.pdf"), "file:///tmp/Firmado%20100%25_%C3%B1~.pdf");
  EXPECT_EQ(launch::file_uri("/a/b'c\"d#e?f"), "file:///a/b%27c%22d%23e%3Ff");
  EXPECT_EQ(launch::file_uri("/"), "file:///");
}

// The folder of the case that runs in a child: set by the parent.
fs::path work() { return fs::path(std::getenv("LAUNCH_TEST_DIR")); }

std::string wait_text(const fs::path& p, std::chrono::seconds limit = 10s) {
  std::string s;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (!(s = testkit::read_text_if_any(p)).empty()) break;
  return s;
}

launch::Outcome reveal_and_wait(const fs::path& path) {
  std::optional<launch::Outcome> got;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  launch::reveal(path, [&](launch::Outcome o) {
    got = std::move(o);
    g_main_loop_quit(loop);
  });
  if (!got) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return *got;
}

// Runs `test` alone under a session bus of its own, with a desktop in `dir`.
void run_child(const std::string& test, const fs::path& dir) {
  fs::create_directories(dir / "sys");
  fs::create_symlink("/usr/share/mime", dir / "sys" / "mime");  // types, but no applications
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto ran = testkit::run({"/usr/bin/dbus-run-session", "--", self, "--gtest_filter=" + test,
                           "--gtest_also_run_disabled_tests"},
                          testkit::environment_with({"LAUNCH_TEST_DIR=" + dir.string(),
                                                     "XDG_DATA_HOME=" + (dir / "data").string(),
                                                     "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                     "XDG_DATA_DIRS=" + (dir / "sys").string(),
                                                     "XDG_CACHE_HOME=" + (dir / "cache").string()}));
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

// A handler that logs its argument, then runs until told to end (or 30 s).
fs::path handler_script(const fs::path& dir, const std::string& name) {
  const fs::path script = dir / name;
  // Its output goes nowhere: the launch hands it the caller's, which the parent reads to the end.
  std::ofstream(script) << "#!/bin/sh\nexec >/dev/null 2>&1\necho $$ > \"$0.pid\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                           "for i in $(seq 300); do [ -e \"$0.end\" ] && break; sleep 0.1; done\n"
                           "echo ended > \"$0.ended\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(Launch, DefaultApplicationsAndTheFileManager) {
  testkit::TempDir dir("ovek-launch");
  const fs::path viewer = handler_script(dir.path(), "viewer");
  const fs::path files = handler_script(dir.path(), "files");
  fake_desktop::install_handlers(dir.path() / "data", dir.path() / "config",
                                 {{"ovek-test-viewer", "application/pdf", viewer.string() + " %f"},
                                  {"ovek-test-files", "inode/directory", files.string() + " %f"}});
  fs::create_directories(dir.path() / "Contratos firmados");
  std::ofstream(dir.path() / "Contratos firmados" / "Firmado 1.pdf") << "%PDF-1.7\n%%EOF\n";
  run_child("Launch.DISABLED_ChildDefaultApplicationsAndTheFileManager", dir.path());
  // Nothing the launches started is left running.
  for (const fs::path& h : {viewer, files}) {
    { std::ofstream end_marker(h.string() + ".end"); }
    const std::string pid = testkit::read_text_if_any(h.string() + ".pid");
    if (!pid.empty() && wait_text(h.string() + ".ended", 5s).empty()) kill(std::stoi(pid), SIGKILL);
  }
}

TEST(Launch, DISABLED_ChildDefaultApplicationsAndTheFileManager) {
  const fs::path folder = work() / "Contratos firmados";
  const fs::path pdf = folder / "Firmado 1.pdf";
  const fs::path viewer = work() / "viewer";

  // The viewer is started and keeps running after open has returned.
  ASSERT_TRUE(launch::open(pdf).has_value());
  EXPECT_EQ(wait_text(viewer.string() + ".args"), pdf.string() + "\n");
  EXPECT_FALSE(fs::exists(viewer.string() + ".ended"));

  {
    fake_desktop::FileManager manager;
    auto shown = reveal_and_wait(pdf);
    EXPECT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{
                                   {"ShowItems", launch::file_uri(pdf), ""}}));
    EXPECT_FALSE(fs::exists(work() / "files.args"));
  }
  // No file manager on the bus: the folder is opened.
  auto opened = reveal_and_wait(pdf);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(wait_text(work() / "files.args"), folder.string() + "\n");
}

TEST(Launch, NothingToLaunchGivesTheSystemsText) {
  testkit::TempDir dir("ovek-launch");
  std::ofstream(dir.path() / "Firmado.pdf") << "%PDF-1.7\n%%EOF\n";
  run_child("Launch.DISABLED_ChildNothingToLaunchGivesTheSystemsText", dir.path());
}

TEST(Launch, DISABLED_ChildNothingToLaunchGivesTheSystemsText) {
  const fs::path pdf = work() / "Firmado.pdf";
  auto opened = launch::open(pdf);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
  auto revealed = reveal_and_wait(pdf);  // no file manager, no application for the folder
  ASSERT_FALSE(revealed.has_value());
  EXPECT_FALSE(revealed.error().empty());
  EXPECT_FALSE(launch::open(work() / "missing.pdf").has_value());
}

}  // namespace
