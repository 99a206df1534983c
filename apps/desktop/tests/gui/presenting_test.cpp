// The shell in this process as the first instance, on the generated context of the probe pages
// (the program's identifier): its window hidden by the menu's Hide, and presented again when
// the real program is started a second time, which ends at once. The window's height is the
// page area's and the menu bar's.
#include <gtest/gtest.h>

#include <thread>

#include "context.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"
#include "shell/testing.hpp"
#include "testkit/process.hpp"

namespace {

using namespace std::chrono_literals;
using Facts = std::expected<shell::testing::WindowFacts, std::string>;

Facts wait_facts(shell::App& app, bool visible) {
  Facts f = std::unexpected(std::string("never"));
  for (int i = 0; i < 200; ++i) {
    f = shell::testing::window_facts(app, "main");
    if (f && f->visible == visible) break;
    std::this_thread::sleep_for(25ms);
  }
  return f;
}

TEST(Presenting, HiddenByTheMenusHideAndPresentedByASecondStart) {
  auto ctx = tarnveil_desktop_lib::context::generated_context();
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_EQ(ctx->identifier, "com.velmora.tarnveil");
  Facts shown, with_bar, hidden, presented;
  std::expected<void, std::string> menu_set, hide;
  testkit::Ran second;
  std::thread probe;

  auto builder = shell::Builder::default_builder();
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    probe = std::thread([&] {
      shown = wait_facts(app, true);  // the page shows its window
      namespace m = shell::menu;
      menu_set = app.menu()->set_menu({m::Submenu{"Ovek", {m::PredefinedItem{m::Predefined::Hide, "Hide"}}}});
      std::this_thread::sleep_for(300ms);  // laid out with the bar
      with_bar = shell::testing::window_facts(app, "main");
      hide = shell::testing::activate_menu_item(app, "predefined:Hide");
      hidden = wait_facts(app, false);
      second = testkit::run({PROGRAM_PROBE});
      presented = wait_facts(app, true);
      app.exit();
    });
    return {};
  });
  auto result = std::move(builder).run(std::move(*ctx));
  probe.join();
  ASSERT_TRUE(result) << result.error();

  ASSERT_TRUE(shown && shown->visible) << (shown ? "not shown" : shown.error());
  ASSERT_TRUE(menu_set) << menu_set.error();
  ASSERT_TRUE(with_bar) << with_bar.error();
  EXPECT_EQ(with_bar->width, 520);
  EXPECT_EQ(with_bar->height, 640);
  EXPECT_GT(with_bar->menu_bar_height, 0);
  EXPECT_EQ(with_bar->window_width, 520);
  EXPECT_EQ(with_bar->window_height, 640 + with_bar->menu_bar_height);
  ASSERT_TRUE(hide) << hide.error();
  ASSERT_TRUE(hidden && !hidden->visible) << "Hide left the window visible";
  EXPECT_EQ(second.status, 0) << second.output;
  ASSERT_TRUE(presented) << presented.error();
  EXPECT_TRUE(presented->visible) << "the second start did not present the hidden window";
}

}  // namespace
