// The program as the desktop sees it: one instance per user (each test runs on a session bus
// of its own), a window whose class is the desktop entry's, the page area of the configured
// size under the menu bar on every start, and a clear end without a display.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "testkit/process.hpp"

extern char** environ;

namespace {

using namespace gui;

std::string run_tool(const std::string& cmd) { return testkit::run_shell(cmd).output; }

// The visible top-level windows titled exactly "Ovek" on this display, of `pid` when given.
std::vector<std::string> visible_windows(std::optional<pid_t> pid = std::nullopt) {
  auto ids = run_tool("xdotool search --onlyvisible" + (pid ? " --pid " + std::to_string(*pid) : std::string()) +
                      " --name '^Ovek$' 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(ids);
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) out.push_back(id);
  return out;
}

std::vector<std::string> wait_visible(std::optional<pid_t> pid, std::size_t n, std::chrono::seconds limit = 10s) {
  std::vector<std::string> ids;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if ((ids = visible_windows(pid)).size() == n) break;
  return ids;
}

std::string entry_key(const std::string& key) {
  std::ifstream in(DESKTOP_ENTRY);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// A home of the test's own beside its XDG folders.
std::map<std::string, std::string> program_env(const TempDir& dir) {
  auto env = dir.env();
  env["HOME"] = dir.path.string();
  return env;
}

TEST(Instance, TheDesktopEntryIsValidAndNamesTheWindowsClass) {
  auto checked = testkit::run({"/usr/bin/desktop-file-validate", DESKTOP_ENTRY});
  EXPECT_EQ(checked.status, 0) << checked.output;
  // Hints (suggestions for the menu's categories) are not faults of the entry.
  EXPECT_EQ(checked.output.find("error:"), std::string::npos) << checked.output;
  EXPECT_EQ(checked.output.find("warning:"), std::string::npos) << checked.output;
  EXPECT_EQ(entry_key("StartupWMClass"), "com.velmora.tarnveil");
}

TEST(Instance, ASecondStartPresentsTheFirstWindowAndEnds) {
  TempDir dir;
  Process first({PROGRAM_SHOWS}, program_env(dir));
  auto ids = wait_visible(first.pid(), 1);
  ASSERT_EQ(ids.size(), 1u) << "the first start shows no window";
  // The class that desktop shells match against the entry.
  auto wm_class = run_tool("xprop -id " + ids[0] + " WM_CLASS");
  const std::string wanted = entry_key("StartupWMClass");
  EXPECT_EQ(wm_class, "WM_CLASS(STRING) = \"" + wanted + "\", \"" + wanted + "\"\n");

  // A second start ends at once and opens nothing of its own.
  auto second = testkit::run({PROGRAM_SHOWS}, testkit::environment_with({"HOME=" + dir.path.string(),
      "XDG_RUNTIME_DIR=" + dir.path.string(), "XDG_DATA_HOME=" + (dir.path / "data").string(),
      "XDG_CACHE_HOME=" + (dir.path / "cache").string(), "XDG_CONFIG_HOME=" + (dir.path / "config").string()}));
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(wait_visible(first.pid(), 1), ids);
  EXPECT_EQ(visible_windows().size(), 1u) << "the second start opened a window of its own";
  EXPECT_FALSE(first.poll()) << "the first instance ended";
}

// The page's real build sets the menu bar; the window's height is the page's and the bar's.
TEST(Window, ThePageAreaIsTheConfiguredSizeUnderTheMenuBarOnEveryStart) {
  if (SHOWS_IS_FIXTURE) GTEST_SKIP() << "no web build: the page sets no menu bar";
  std::vector<int> heights;
  for (int start = 0; start < 3; ++start) {
    TempDir dir;
    WebDriver driver(PROGRAM_SHOWS, dir);
    std::string geometry;
    int width = 0, height = 0;
    for (int i = 0; i < 200; ++i) {
      auto ids = visible_windows();
      if (ids.size() == 1) {
        geometry = run_tool("xdotool getwindowgeometry " + ids[0]);
        std::smatch m;
        if (std::regex_search(geometry, m, std::regex("Geometry: (\\d+)x(\\d+)"))) {
          width = std::stoi(m[1]);
          height = std::stoi(m[2]);
          if (height > 640) break;  // the menu bar is there
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);  // the page has laid itself out: nothing grows after that
    auto ids = visible_windows();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(run_tool("xdotool getwindowgeometry " + ids[0]).find("Geometry: " + std::to_string(width) + "x" +
                                                                    std::to_string(height)),
              std::string::npos);
    EXPECT_EQ(driver.execute("return [window.innerWidth, window.innerHeight];"), (Json{520, 640})) << start;
    EXPECT_EQ(width, 520) << geometry;
    auto hints = run_tool("xprop -id " + ids[0] + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 520 by " + std::to_string(height)), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 520 by " + std::to_string(height)), std::string::npos) << hints;
    heights.push_back(height);
  }
  const int bar = heights[0] - 640;
  EXPECT_GT(bar, 0);
  EXPECT_LT(bar, 80);
  EXPECT_EQ(heights, (std::vector<int>{640 + bar, 640 + bar, 640 + bar}));
}

TEST(Program, WithoutADisplayItSaysSoInOneLineAndEndsWithStatus101) {
  TempDir dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("XDG_RUNTIME_DIR="))
      continue;
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + dir.path.string());  // no Wayland socket in it
  for (const char* program : {PROGRAM_SHOWS, PROGRAM_HIDDEN}) {
    auto ran = testkit::run({program}, env);
    EXPECT_EQ(ran.status, 101) << program;
    EXPECT_EQ(ran.output, "error while running the application: cannot open a display\n") << program;
  }
}

}  // namespace
