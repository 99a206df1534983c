// The shell in this process, on the generated context of the probe pages: the window as
// created, events to the page, commands answered from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context.hpp"
#include "shell/app.hpp"
#include "shell/testing.hpp"

namespace {

using namespace std::chrono_literals;

// The setup callback and the probe thread fill this in, and the test body reads it only after
// joining the probe, so it needs no lock. The starting values are chosen to fail the checks: an
// error of "-" for the window facts, true for managed_twice and 0 for setup_runs.
struct Seen {
  std::expected<shell::testing::WindowFacts, std::string> at_setup = std::unexpected(std::string("-"));
  std::expected<shell::testing::WindowFacts, std::string> later = std::unexpected(std::string("-"));
  nlohmann::json events;
  nlohmann::json async_reply, dropped_reply;
  bool managed_twice = true;
  int setup_runs = 0;
};

// Evaluates the expression up to 200 times, 25 ms apart, and returns the first value that is
// neither null nor false. A failed evaluation counts as "not yet", and running out of tries gives
// null. The expression may run many times, so repeating it must do no harm.
nlohmann::json wait_eval(shell::App& app, const std::string& expr) {
  nlohmann::json v;
  for (int i = 0; i < 200; ++i) {
    auto r = shell::testing::evaluate(app, "main", expr);
    if (r && !r->is_null() && *r != false) return *r;
    std::this_thread::sleep_for(25ms);
  }
  return v;
}

TEST(Shell, WindowEventsAndRepliesFromOtherThreads) {
  auto ctx = tarnveil_desktop_lib::context::generated_context();
  ASSERT_TRUE(ctx) << ctx.error();
  Seen seen;
  std::thread probe;
  // The "later" command multiplies this by 6, so the reply 42 also proves that 7 was kept: 8 would
  // give 48 and 9 would give 54.
  auto counter = std::make_shared<int>(7);

  auto builder = shell::Builder::default_builder();
  builder.manage(counter)
          .manage(std::make_shared<int>(8))  // a second value of a managed type is ignored
          .invoke_handler([](shell::App& app, shell::Invoke& inv) {
            if (inv.command == "later") {
              // Answered from the blocking pool, through an asynchronous job.
              app.runtime().spawn([&app, reply = inv.reply] {
                // The reply is copied into each lambda because the handler has returned, and its
                // Invoke reference may be gone, by the time the job finishes.
                app.runtime().spawn_blocking([&app] { return *app.state<int>() * 6; },
                                             [reply](shell::BlockingOutcome<int> r) {
                                               reply.ok(r ? nlohmann::json(*r) : nlohmann::json());
                                             });
              });
              return true;
            }
            if (inv.command == "forgotten") return true;  // takes the request, never answers
            return false;
          })
          .setup([&](shell::App& app) -> std::expected<void, std::string> {
            ++seen.setup_runs;
            seen.managed_twice = app.manage(std::make_shared<int>(9));
            probe = std::thread([&seen, &app] {
              // Read before any wait on the page, since the page later shows the window itself.
              seen.at_setup = shell::testing::window_facts(app, "main");
              wait_eval(app, "window.__assetRan === true");
              app.emit("app-menu", "openSettings");
              app.emit("app-menu", nlohmann::json{{"kind", "locale"}, {"value", "es"}});
              // In JavaScript && yields its right side, so this is false until two events have
              // arrived and then the event list itself.
              seen.events = wait_eval(app, "window.__events.length >= 2 && window.__events");
              // Until the reply arrives, each try posts the command again and the comma expression
              // yields null, which keeps wait_eval polling. Once __later is set, its text is
              // returned.
              seen.async_reply = wait_eval(app,
                  "window.__later || (window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', "
                  "command: 'later', args: {}}).then(r => window.__later = r), null)");
              seen.dropped_reply = wait_eval(app,
                  "window.__dropped || (window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', "
                  "command: 'forgotten', args: {}}).then(r => window.__dropped = r), null)");
              seen.later = shell::testing::window_facts(app, "main");
              app.exit();
            });
            return {};
          });
  auto result = std::move(builder).run(std::move(*ctx));
  // Joined before the first assertion, because a failing ASSERT returns and destroying a joinable
  // thread ends the process.
  probe.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(seen.setup_runs, 1);
  EXPECT_FALSE(seen.managed_twice);

  ASSERT_TRUE(seen.at_setup) << seen.at_setup.error();
  EXPECT_FALSE(seen.at_setup->visible);  // created hidden
  EXPECT_EQ(seen.at_setup->title, "Ovek");
  EXPECT_EQ(seen.at_setup->width, 520);
  EXPECT_EQ(seen.at_setup->height, 640);
  EXPECT_FALSE(seen.at_setup->resizable);
  EXPECT_FALSE(seen.at_setup->maximizable);
  EXPECT_TRUE(seen.at_setup->has_icon);

  EXPECT_EQ(seen.events,
            nlohmann::json::array({nlohmann::json::array({"app-menu", "openSettings"}),
                                   nlohmann::json::array({"app-menu", {{"kind", "locale"}, {"value", "es"}}})}));
  // The page receives each reply as the text of a JSON object.
  EXPECT_EQ(seen.async_reply, R"({"ok":true,"value":42})");
  EXPECT_EQ(seen.dropped_reply, R"({"ok":false,"error":"the command ended without a reply"})");
  ASSERT_TRUE(seen.later) << seen.later.error();
  EXPECT_TRUE(seen.later->visible);  // the page showed itself
  EXPECT_EQ(seen.later->width, 520);
  EXPECT_TRUE(seen.later->uri.starts_with("app://index.html")) << seen.later->uri;
}

}  // namespace
