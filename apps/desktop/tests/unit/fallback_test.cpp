/*
 * Runs the delayed show of the main window against four fake windows at once: hidden, visible, one
 * whose visibility query fails and one whose show fails. The fallback returns immediately and acts
 * about three seconds later, so the test sleeps in two steps around that moment and then reads the
 * counters kept by the fakes. Warnings are gathered through a temporary logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "shell/log.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class FakeWindow final : public shell::WindowBackend {
 public:
  std::expected<bool, std::string> visible_answer = false;
  std::expected<void, std::string> show_answer{};
  std::atomic<int> shows{0}, queries{0};
  // Written once, under m, at the first query; the test compares it with its own start time to
  // prove the delay.
  std::optional<Clock::time_point> first_query;
  std::mutex m;

  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_visible() override {
    std::lock_guard lock(m);
    if (!first_query) first_query = Clock::now();
    ++queries;
    return visible_answer;
  }
  std::expected<void, std::string> show() override {
    ++shows;
    return show_answer;
  }

 private:
  std::string label_ = "main";
};

TEST(WindowFallback, ShowsAHiddenWindowAfterThreeSecondsAndLeavesAVisibleOneAlone) {
  std::vector<std::string> warnings;
  std::mutex wm;
  shell::log::set_logger([&](const shell::log::Record& r) {
    // The fallback acts after its caller has gone on, so a record may arrive on another thread
    // than the test's.
    std::lock_guard lock(wm);
    warnings.push_back(std::string(r.target) + ": " + std::string(r.message));
  });

  auto hidden = std::make_shared<FakeWindow>();
  auto visible = std::make_shared<FakeWindow>();
  visible->visible_answer = true;
  auto failing_query = std::make_shared<FakeWindow>();
  failing_query->visible_answer = std::unexpected(std::string("no answer"));
  auto failing_show = std::make_shared<FakeWindow>();
  failing_show->show_answer = std::unexpected(std::string("the window is closed"));

  auto start = Clock::now();
  // The four windows wait in parallel, so the test needs one delay and not four.
  for (auto& w : {hidden, visible, failing_query, failing_show})
    tarnveil_desktop_lib::show_window_fallback(shell::Window(w));
  EXPECT_LT(Clock::now() - start, 100ms);  // returns at once

  std::this_thread::sleep_for(2800ms);
  EXPECT_EQ(hidden->queries.load() + hidden->shows.load(), 0);  // not before 3 s
  // 2800 ms + 700 ms = 3500 ms, which leaves half a second for the work due at 3 s.
  std::this_thread::sleep_for(700ms);

  EXPECT_EQ(hidden->shows.load(), 1);
  ASSERT_TRUE(hidden->first_query);
  EXPECT_GE(*hidden->first_query - start, 3s);
  EXPECT_EQ(visible->queries.load(), 1);
  EXPECT_EQ(visible->shows.load(), 0);
  EXPECT_EQ(failing_query->shows.load(), 1);  // a failed query counts as hidden
  EXPECT_EQ(failing_show->shows.load(), 1);
  shell::log::set_logger(nullptr);
  // Only the failed show is worth a warning; the failed query leaves no record.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "tarnveil_desktop_lib: could not show the main window: the window is closed");
}

}  // namespace
