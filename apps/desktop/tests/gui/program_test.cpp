// The real program under Xvfb: its window seen from the X server, its page through WebDriver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"
#include "testkit/process.hpp"

namespace {

using namespace gui;
using Clock = std::chrono::steady_clock;

std::string run_tool(const std::string& cmd) { return testkit::run_shell(cmd).output; }

// The visible top-level window titled exactly "Ovek" of `pid`, if there is one.
std::string visible_window(pid_t pid) {
  auto ids = run_tool("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                      " --name '^Ovek$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// Seconds from start until the window is visible, or none within `limit`.
std::optional<double> time_to_visible(Process& p, Clock::time_point start, std::chrono::seconds limit) {
  while (Clock::now() - start < limit) {
    if (!visible_window(p.pid()).empty())
      return std::chrono::duration<double>(Clock::now() - start).count();
    if (p.poll()) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The program started in a folder of its own, and the seconds until its window showed (none
// within 10 s).
struct Shown {
  explicit Shown(const char* program) : app({program}, dir.env()), after(time_to_visible(app, start, 10s)) {}
  TempDir dir;
  Clock::time_point start = Clock::now();
  Process app;
  std::optional<double> after;
};

TEST(Window, APageThatNeverAsksIsShownByTheFallbackNotBeforeThreeSeconds) {
  Shown shown(PROGRAM_HIDDEN);
  Process& app = shown.app;
  const auto& t = shown.after;
  ASSERT_TRUE(t) << "never shown";
  EXPECT_GE(*t, 3.0);
  EXPECT_LT(*t, 6.0);
  const std::string id = visible_window(app.pid());
  EXPECT_EQ(run_tool("xdotool getwindowname " + id), "Ovek\n");
  auto geometry = run_tool("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 520x640"), std::string::npos) << geometry;
  // Not resizable: the smallest and largest sizes are the same; no resize or maximise function.
  auto hints = run_tool("xprop -id " + id + " WM_NORMAL_HINTS _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("minimum size: 520 by 640"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 520 by 640"), std::string::npos) << hints;
  EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x1, 0x13,"), std::string::npos) << hints;
  EXPECT_FALSE(app.poll()) << "the program ended";
}

TEST(Window, APageThatShowsItselfIsShownBeforeTheFallback) {
  Shown shown(PROGRAM_SHOWS);
  Process& app = shown.app;
  const auto& t = shown.after;
  ASSERT_TRUE(t) << "never shown";
  EXPECT_LT(*t, 3.0) << "shown no earlier than the fall-back";
  std::this_thread::sleep_for(3s);  // past the fall-back: still one window, still running
  EXPECT_FALSE(app.poll());
  auto ids = run_tool("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^Ovek$'");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 1) << ids;
}

#ifdef HOME_SHIM
// A FIFO in place of the settings file: start-up reads no settings from it and goes on.
TEST(Window, AFifoAsTheSettingsFileDoesNotHoldTheWindowBack) {
  TempDir dir;
  const std::filesystem::path home = dir.path / "home";
  const std::filesystem::path data = home / ".local/share/com.velmora.tarnveil";
  std::filesystem::create_directories(data);
  ASSERT_EQ(mkfifo((data / "metrics.json").c_str(), 0600), 0);
  auto env = dir.env();
  env["LD_PRELOAD"] = HOME_SHIM;
  env["TOKEND_TEST_HOME"] = home.string();
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  const auto start = Clock::now();
  Process app({PROGRAM_SHOWS}, env);
  EXPECT_TRUE(time_to_visible(app, start, 20s)) << "never shown";
  EXPECT_FALSE(app.poll()) << "the program ended";
  EXPECT_TRUE(std::filesystem::is_fifo(data / "metrics.json"));  // read as invalid, never rewritten
  app.stop();
}
#endif

class Page : public testing::Test {
 protected:
  void SetUp() override { driver_ = std::make_unique<WebDriver>(PROGRAM_PROBE, dir_); }
  void TearDown() override { driver_.reset(); }
  // The reply as the page receives it: the text of a JSON object, compared byte for byte.
  std::string call(const std::string& message) {
    const Json r = driver_->execute("return window.webkit.messageHandlers.ipc.postMessage(" + message + ");");
    return r.is_string() ? r.get<std::string>() : "not text: " + r.dump();
  }
  Json wait_for(const std::string& expr) {
    Json v;
    for (int i = 0; i < 100; ++i) {
      v = driver_->execute("return " + expr + ";");
      if (!v.is_null() && v != false) break;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  }
  TempDir dir_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(Page, CallsCommandsAndShowsItsWindow) {
  ASSERT_EQ(wait_for("window.__assetRan === true"), true);
  EXPECT_EQ(call("{kind: 'invoke', command: 'pin_attempts', args: {}}"),
            R"({"ok":true,"value":{"remaining":3,"max":3,"blocked":false}})");
  // Missing args read as an empty object.
  EXPECT_EQ(call("{kind: 'invoke', command: 'pin_attempts'}"),
            R"({"ok":true,"value":{"remaining":3,"max":3,"blocked":false}})");
  for (auto name : {"pin_attempt", "pin_attemptss", "PIN_ATTEMPTS"})
    EXPECT_EQ(call(std::string("{kind: 'invoke', command: '") + name + "', args: {}}"),
              std::string(R"({"ok":false,"error":"command )") + name + R"( not found"})");
  EXPECT_EQ(call("{kind: 'invoke', command: 'pin_attempts', args: 5}"),
            R"({"ok":false,"error":"invalid args `args` for command `pin_attempts`: expected an object"})");
  EXPECT_EQ(call("{kind: 'show_window'}"), R"({"ok":true,"value":null})");
  // A request of no known kind is answered, not dropped.
  EXPECT_EQ(call("{kind: 'other'}"), R"({"ok":false,"error":"unknown request kind other"})");
}

TEST_F(Page, ThePolicyRunsHashedScriptsOnly) {
  ASSERT_EQ(wait_for("window.__assetRan === true"), true);
  EXPECT_EQ(driver_->execute("return window.__hashedRan === true;"), true);
  EXPECT_EQ(driver_->execute("return typeof window.__unhashedRan;"), "undefined");
  auto violations = driver_->execute("return window.__violations;");
  ASSERT_TRUE(violations.is_array()) << violations;
  bool script_blocked = false;
  for (const auto& v : violations) script_blocked |= v.get<std::string>().starts_with("script-src");
  EXPECT_TRUE(script_blocked) << violations;
}

TEST_F(Page, FramesOtherSchemesAndNavigationAwayAreRefused) {
  ASSERT_EQ(wait_for("window.__assetRan === true"), true);
  std::this_thread::sleep_for(1s);  // time for the frames to have run if they could
  EXPECT_EQ(driver_->execute("return [typeof window.__frameRan, typeof window.__frameReply];"),
            (Json{"undefined", "undefined"}));
  auto messages = driver_->execute("return window.__frameMessages;");
  EXPECT_EQ(messages, Json::array()) << messages;

  // Navigation away from the app, by the page and by the driver.
  driver_->execute("window.location.href = 'https://example.org/'; return 1;");
  driver_->navigate("data:text/html,<p>other</p>");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(driver_->current_url().starts_with("app://index.html")) << driver_->current_url();
  EXPECT_EQ(driver_->execute("return window.__assetRan === true;"), true);  // same page, not reloaded
  // No new windows.
  EXPECT_EQ(driver_->execute("return window.open('app://index.html') === null;"), true);
  // The not-found page of the app is the app's but not its command page.
  driver_->execute("window.location.href = 'app://index.html/404.html'; return 1;");
  ASSERT_EQ(wait_for("document.title === 'Not found'"), true);
  auto refused = driver_->execute(
      "return window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: "
      "'pin_attempts', args: {}}).then(() => 'answered', (e) => 'refused');");
  EXPECT_EQ(refused, "refused");
}

}  // namespace
