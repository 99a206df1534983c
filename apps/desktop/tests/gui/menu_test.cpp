// The command dispatcher and the application menu inside a running shell (this process, the
// probe pages): the dispatcher against a fake menu and fake dialogs, then the real GTK menu bar
// driven by the page's "sync_app_menu" and by activating its items.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_menu.hpp"
#include "context.hpp"
#include "dnie_core/mock.hpp"
#include "testkit/process.hpp"
#include "harness.hpp"
#include "metrics/mod.hpp"
#include "ovek_system/folders.hpp"
#include "registry.hpp"
#include "shell/app.hpp"
#include "shell/testing.hpp"
#include "state.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
namespace menu = shell::menu;
namespace lib = tarnveil_desktop_lib;

// Before GTK or WebKit look at the environment: GSettings in memory (so the test can move the
// desktop's colour scheme), and a PC/SC socket that answers nobody (no real reader or card is
// touched by the card panel or the PIN check).
gui::TempDir& scratch() {
  // Made the first time it is asked for, which is while environment_ready is being initialised,
  // and kept until the process ends.
  static gui::TempDir dir;
  return dir;
}
// The initialiser is run for its side effects, as the globals of this file are set up and so ahead
// of the test bodies. Setting the variables inside a test could come after a library had already
// read them.
const bool environment_ready = [] {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("PCSCLITE_CSOCK_NAME", (scratch().path / "no-pcscd.comm").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", scratch().path.c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch().path / "cache").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return true;
}();

// Records what the dispatcher asks of the menu: how often, and the last bar and theme accepted.
// While the shell runs, the test takes m before it reads or changes these fields.
class FakeMenu final : public menu::AppMenu {
 public:
  std::expected<void, std::string> set_menu(const std::vector<menu::Submenu>& bar) override {
    std::lock_guard lock(m);
    // Counted before the refusal, so a failed call still shows as an attempt, while last keeps the
    // bar accepted earlier.
    ++menus;
    if (fail) return std::unexpected(std::string("menu refused"));
    last = bar;
    return {};
  }
  std::expected<void, std::string> set_theme(menu::Theme t) override {
    std::lock_guard lock(m);
    ++themes;
    theme = t;
    return {};
  }
  std::mutex m;
  int menus = 0, themes = 0;
  bool fail = false;
  std::vector<menu::Submenu> last;
  std::optional<menu::Theme> theme;
};

// Picking nothing stands for a dialog the user cancelled. With die set the pick throws instead,
// inside the command's blocking body; the flag is atomic because the probe thread flips it while a
// pool thread may read it.
class FakeDialogs final : public shell::FileDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const shell::OpenRequest&) override {
    if (die) throw std::runtime_error("the dialog crashed");
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const shell::SaveRequest&) override { return std::nullopt; }
  std::atomic<bool> die{false};
};

// The future is a shared one because the same answer is read more than once: first by the probe
// thread that waits for it, then by the checks after the run.
struct Answer {
  bool handled = false;
  bool sent_by_return = false;  // the reply had been sent when dispatch returned
  std::shared_future<std::pair<bool, OJson>> reply;
};

// Hands a command straight to the dispatcher, with no page involved. The promise is shared with
// the reply's callback because a command that works in the background answers after this function
// has returned.
Answer call(shell::App& app, const std::string& command, OJson args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, OJson>>>();
  Answer a;
  a.reply = promise->get_future().share();
  shell::Invoke invoke{command, std::move(args),
                       shell::Reply([promise](bool ok, OJson v) { promise->set_value({ok, std::move(v)}); }), "main"};
  a.handled = lib::commands::dispatch(app, invoke);
  a.sent_by_return = invoke.reply.sent();
  return a;
}

// None means that the time ran out. Reading a shared future does not use it up, so waiting twice
// for one answer is fine.
std::optional<std::pair<bool, OJson>> wait(const Answer& a, std::chrono::seconds limit = 20s) {
  if (a.reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return a.reply.get();
}

// Each label is the prefix followed by its own key, so a text tells which call set it: "es:" gives
// "es:edit" for the key edit, and an empty prefix gives plain "edit".
OJson labels_json(const std::string& prefix) {
  OJson o = OJson::object();
  for (auto key : lib::app_menu::kLabelKeys) o[std::string(key)] = prefix + std::string(key);
  return o;
}

shell::Context probe_context() {
  auto ctx = lib::context::generated_context();
  if (!ctx) throw std::runtime_error(ctx.error());
  // A feed that refuses at once, so the update check answers without the network.
  ctx->plugins["updater"]["endpoints"] = nlohmann::json::array({"https://127.0.0.1:1/latest.json"});
  return std::move(*ctx);
}

// The calls are made inside setup, and a probe thread then waits for the slow answers while run()
// keeps the shell going. The probe ends the run with app.exit(), and the results it gathered are
// checked once it has been joined.
TEST(Dispatcher, EveryNameArgumentsAndABodyThatDies) {
  gui::TempDir home;
  // This replacement holds for the whole process, so it is taken back right after the run, before
  // the first ASSERT that could leave the test. The path is captured by value.
  ovek_system::folders::set_home_lookup_for_testing([p = home.path] { return std::optional(p); });
  auto fake_menu = std::make_shared<FakeMenu>();
  auto dialogs = std::make_shared<FakeDialogs>();
  std::vector<std::string> updater_endpoints;
  std::thread probe;
  // Filled completely before the probe thread starts and read here only after it is joined, so it
  // needs no lock.
  std::vector<std::pair<std::string, Answer>> named;
  std::vector<std::string> failures;  // filled off the main thread, checked at the end
  std::mutex failures_m;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_m);
    failures.push_back(std::move(what));
  };
  OJson died, after_death;
  bool alive_after_death = false;

  auto builder = shell::Builder::default_builder();
  builder.plugin(lib::updater_plugin());
  // The mock card answers pin_attempts and card_status, which is why their replies can be stated
  // at the end: three tries of three, and a card that is ready.
  builder.manage(std::make_shared<lib::CardHandle>(
      std::make_unique<dnie_core::mock::MockCard>(dnie_core::mock::MockCard::create())));
  builder.manage(std::make_shared<lib::PendingUpdate>());
  builder.manage(std::make_shared<lib::LastSignedPdf>());
  builder.invoke_handler(lib::commands::dispatch);
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    // The fakes go in before the first call, so that sync_app_menu and pick_pdf reach them and not
    // GTK.
    app.set_menu(fake_menu);
    app.set_dialogs(dialogs);
    lib::metrics::init(app);
    updater_endpoints = lib::updater_settings(app).endpoints;

    // Each name of the table is taken and answered.
    const OJson request = {{"path", (home.path / "none.pdf").string()},
                           {"page", 1},
                           {"rect", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 40}}},
                           {"suggestedName", "none-signed.pdf"},
                           {"labels", {{"signedBy", "Signed by"}, {"date", "Date"}}}};
    const std::pair<const char*, OJson> all[] = {
        {"card_status", OJson::object()},
        {"pin_attempts", OJson::object()},
        {"card_certificates", OJson::object()},
        {"card_panel", OJson::object()},
        {"check_pin_attempts", OJson::object()},
        {"pick_pdf", OJson::object()},
        {"sign_pdf", {{"request", request}}},
        {"open_signed_pdf", OJson::object()},
        {"reveal_signed_pdf", OJson::object()},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", labels_json("")}}},
        {"metrics_consent", OJson::object()},
        {"set_metrics_consent", {{"enabled", false}}},
        {"check_for_update", OJson::object()},
        {"install_update", OJson::object()},
    };
    // A command added to kCommandNames without a row in this table fails here.
    EXPECT_EQ(std::size(all), lib::commands::kCommandNames.size());
    // The sync_app_menu among these calls leaves the dark theme and the bar labelled with bare
    // keys in the fake menu. Later checks rely on both.
    for (const auto& [name, args] : all) named.emplace_back(name, call(app, name, args));

    // One character short or long, or another case: not taken, nothing answered.
    for (auto name : lib::commands::kCommandNames) {
      // For pick_pdf the names tried are pick_pd, pick_pdfs, pick_pdf_ and Pick_pdf. This catches
      // a dispatcher that compares only a prefix or ignores case.
      std::string n(name);
      for (const std::string& other : {n.substr(0, n.size() - 1), n + "s", n + "_", std::string(1, char(std::toupper(n[0]))) + n.substr(1)}) {
        auto a = call(app, other, OJson::object());
        EXPECT_FALSE(a.handled) << other;
        EXPECT_FALSE(a.sent_by_return) << other;
      }
    }

    // Arguments: missing or ill-typed ones are refused with the shell's text, in the order of
    // the table, and the menu is not touched.
    {
      // The good sync_app_menu above has already used the counters. From zero, a count that moves
      // can only come from one of the refused rows; theme and last are left as they are.
      std::lock_guard lock(fake_menu->m);
      fake_menu->menus = fake_menu->themes = 0;
    }
    OJson no_close = labels_json("");
    no_close.erase("closeWindow");
    OJson extra = labels_json("");
    extra["fullscreen"] = "x";
    // An array is judged by its length: 19 is one short of the 20 labels and is refused for that,
    // whereas a plain string is refused for its type.
    OJson nineteen = OJson::array();
    for (int i = 0; i < 19; ++i) nineteen.push_back("x");
    // A null error means that only the opening of the reply is compared, up to the name of the
    // argument and the command.
    struct Row {
      const char* command;
      OJson args;
      const char* error;  // the whole reply text
    };
    // Some rows hold more than one mistake, to fix which is reported. With locale "fr", theme
    // "night" and no labels, the answer has to speak of the locale alone.
    const Row rows[] = {
        {"sync_app_menu", OJson::object(),
         "invalid args `locale` for command `sync_app_menu`: missing required key locale"},
        {"sync_app_menu", {{"locale", "fr"}, {"theme", "dark"}, {"labels", labels_json("")}},
         "invalid args `locale` for command `sync_app_menu`: unknown variant `fr`, expected `es` or `en`"},
        {"sync_app_menu", {{"locale", "fr"}, {"theme", "night"}},
         "invalid args `locale` for command `sync_app_menu`: unknown variant `fr`, expected `es` or `en`"},
        {"sync_app_menu", {{"locale", 7}, {"theme", "dark"}, {"labels", labels_json("")}},
         "invalid args `locale` for command `sync_app_menu`: unknown variant 7, expected `es` or `en`"},
        {"sync_app_menu", {{"locale", "es"}, {"labels", labels_json("")}},
         "invalid args `theme` for command `sync_app_menu`: missing required key theme"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "night"}, {"labels", labels_json("")}},
         "invalid args `theme` for command `sync_app_menu`: unknown variant `night`, expected one of `system`, "
         "`light`, `dark`"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}},
         "invalid args `labels` for command `sync_app_menu`: missing required key labels"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", no_close}},
         "invalid args `labels` for command `sync_app_menu`: missing field `closeWindow`"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", extra}},
         "invalid args `labels` for command `sync_app_menu`: unknown field `fullscreen`"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", nineteen}},
         "invalid args `labels` for command `sync_app_menu`: invalid length 19, expected struct MenuLabels with 20 "
         "elements"},
        {"sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", "labels"}},
         "invalid args `labels` for command `sync_app_menu`: invalid type: expected struct MenuLabels"},
        {"set_metrics_consent", OJson::object(),
         "invalid args `enabled` for command `set_metrics_consent`: missing required key enabled"},
        {"set_metrics_consent", {{"enabled", "false"}},
         "invalid args `enabled` for command `set_metrics_consent`: invalid type: expected a boolean"},
        {"set_metrics_consent", {{"enabled", 0}},
         "invalid args `enabled` for command `set_metrics_consent`: invalid type: expected a boolean"},
        {"sign_pdf", OJson::object(), "invalid args `request` for command `sign_pdf`: missing required key request"},
        {"sign_pdf", {{"request", 5}}, nullptr},
        {"sign_pdf", {{"request", {{"path", "/x.pdf"}}}}, nullptr},
    };
    for (const auto& row : rows) {
      auto a = call(app, row.command, row.args);
      EXPECT_TRUE(a.handled) << row.command;
      EXPECT_TRUE(a.sent_by_return) << row.args.dump();  // refused before any task starts
      // Without this, get() on a reply that never comes would block setup, and the test with it,
      // for good.
      if (!a.sent_by_return) continue;
      auto [ok, value] = a.reply.get();
      EXPECT_FALSE(ok);
      EXPECT_TRUE(value.is_string()) << value;
      // get<std::string>() throws on a value that is not a string, so the row ends here once the
      // mismatch is recorded.
      if (!value.is_string()) continue;
      if (row.error) {
        EXPECT_EQ(value, row.error);
      } else {
        EXPECT_TRUE(value.get<std::string>().starts_with("invalid args `request` for command `sign_pdf`: ")) << value;
      }
    }
    {
      std::lock_guard lock(fake_menu->m);
      EXPECT_EQ(fake_menu->menus, 0);
      EXPECT_EQ(fake_menu->themes, 0);
      // Set under the same lock as the checks above, so the next call is the first to be refused
      // and the counters still start from zero.
      fake_menu->fail = true;
    }
    // A menu that cannot be set: "internal" with its text, and the theme left alone.
    auto refused = call(app, "sync_app_menu", {{"locale", "en"}, {"theme", "light"}, {"labels", labels_json("")}});
    EXPECT_TRUE(refused.sent_by_return);
    EXPECT_EQ(refused.reply.get(), std::make_pair(false, OJson{{"code", "internal"}, {"message", "menu refused"}}));
    {
      std::lock_guard lock(fake_menu->m);
      EXPECT_EQ(fake_menu->menus, 1);
      EXPECT_EQ(fake_menu->themes, 0);
      EXPECT_EQ(fake_menu->theme, menu::Theme::Dark);  // from the first, good call
      fake_menu->fail = false;
    }

    // The blocking body dies; the program goes on. Only once the pick_pdf above has answered:
    // on a busy machine it may still be on the pool, and would die too.
    probe = std::thread([&, &app = app] {
      // The thread outlives setup, so app is bound to the App itself and not to setup's parameter.
      // The waits belong here because setup has to return before the shell can go on.
      for (auto& [name, answer] : named) {
        if (name == "pick_pdf" && !wait(answer, 40s)) fail("the first pick_pdf never answered");
      }
      dialogs->die = true;
      auto d = wait(call(app, "pick_pdf", OJson::object()));
      // Both halves of the comma expression run: the failure is noted and the shell is told to
      // end. Without the exit, run() would not return and the test would hang.
      if (!d) return fail("pick_pdf never answered"), app.exit();
      died = OJson{{"ok", d->first}, {"value", d->second}};
      // Cleared before the second pick, which then has to come back as a cancelled dialog and so
      // shows that the pool still takes work after the exception.
      dialogs->die = false;
      auto again = wait(call(app, "pick_pdf", OJson::object()));
      if (again) after_death = OJson{{"ok", again->first}, {"value", again->second}};
      // Facts about the main window can still be read only if the shell and its window outlived
      // the exception.
      alive_after_death = shell::testing::window_facts(app, "main").has_value();
      // Every answer is awaited before the exit, so that ending the shell cannot cut off a command
      // still at work. A name that was not handled has nothing to wait for and is only reported.
      for (auto& [name, answer] : named) {
        if (!answer.handled) fail(name + " not handled");
        else if (!wait(answer, 40s)) fail(name + " never answered");
      }
      app.exit();
    });
    return {};
  });
  auto ran = std::move(builder).run(probe_context());
  // The thread exists only if setup got far enough to start it. It is joined before any ASSERT can
  // return, since destroying a joinable std::thread terminates the process.
  if (probe.joinable()) probe.join();
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(updater_endpoints, std::vector<std::string>{"https://127.0.0.1:1/latest.json"});

  // The exception's own text, "the dialog crashed", does not reach the caller; a fixed message
  // takes its place.
  EXPECT_EQ(died, (OJson{{"ok", false}, {"value", {{"code", "internal"}, {"message", "the background task stopped"}}}}));
  EXPECT_EQ(after_death, (OJson{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(alive_after_death);

  // Replies of the bodies that answer the same whatever the machine has.
  std::map<std::string, std::pair<bool, OJson>> replies;
  // Waiting zero seconds only asks whether the answer is there, so get() cannot block. A name left
  // out was already reported in failures, and looking it up in the map below yields false and
  // null.
  for (auto& [name, answer] : named) {
    if (answer.reply.wait_for(0s) == std::future_status::ready) replies[name] = answer.reply.get();
  }
  EXPECT_EQ(replies["pin_attempts"], std::make_pair(true, OJson{{"remaining", 3}, {"max", 3}, {"blocked", false}}));
  EXPECT_EQ(replies["card_status"].second["card"]["kind"], "ready");
  EXPECT_TRUE(replies["card_certificates"].first);
  EXPECT_EQ(replies["pick_pdf"], std::make_pair(true, OJson(nullptr)));
  EXPECT_EQ(replies["open_signed_pdf"].second["code"], "nothingSigned");
  EXPECT_EQ(replies["reveal_signed_pdf"].second["code"], "nothingSigned");
  EXPECT_EQ(replies["sync_app_menu"], std::make_pair(true, OJson(nullptr)));
  EXPECT_TRUE(replies["metrics_consent"].first) << replies["metrics_consent"].second;
  EXPECT_TRUE(replies["set_metrics_consent"].first) << replies["set_metrics_consent"].second;
  // The reply gives back the choice just made, false as sent in the table.
  EXPECT_EQ(replies["set_metrics_consent"].second["enabled"], false) << replies["set_metrics_consent"].second;
  EXPECT_FALSE(replies["check_for_update"].first);
  EXPECT_FALSE(replies["install_update"].first);
  // The menu got the first call's bar and theme.
  ASSERT_EQ(fake_menu->last.size(), 4u);
  EXPECT_EQ(fake_menu->last[1].text, "edit");
}

// ---- the real menu ------------------------------------------------------------------

std::string run_tool(const std::string& cmd) { return testkit::run_shell(cmd).output; }

// Evaluates the expression again until it yields something other than null or false, with at least
// five seconds of pauses by default, and returns null when it gives up. A failed evaluation counts
// as one more try. This lets callers write "condition && value" to wait for the condition and get
// the value.
OJson wait_eval(shell::App& app, const std::string& expr, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    auto r = shell::testing::evaluate(app, "main", expr);
    if (r && !r->is_null() && *r != false) return *r;
    std::this_thread::sleep_for(25ms);
  }
  return OJson();
}

// The page calls a command and the test reads the answer it got.
OJson page_invoke(shell::App& app, const std::string& command, const OJson& args) {
  // Each call gets a page variable of its own, __answer1, __answer2 and so on, so a late reply
  // cannot be taken for that of another call. The script ends in true because the reply arrives
  // later through the promise; it is then polled for in that variable.
  static int counter = 0;
  const std::string slot = "window.__answer" + std::to_string(++counter);
  auto started = shell::testing::evaluate(
      app, "main",
      slot + " = null; window.webkit.messageHandlers.ipc.postMessage({kind: 'invoke', command: " +
          OJson(command).dump() + ", args: " + args.dump() + "}).then(r => " + slot + " = r); true");
  // A script that could not be run comes back as its error text, which shows up in the comparison
  // that fails.
  if (!started) return OJson(started.error());
  return wait_eval(app, slot);
}

// Searches depth first through nested "entries". The result points into the JSON passed in, so
// that value has to stay alive while the pointer is used; null means that no entry has the id.
const OJson* find(const OJson& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (e.value("id", "") == id) return &e;
    if (e.contains("entries"))
      if (auto* f = find(e["entries"], id)) return f;
  }
  return nullptr;
}

// The check marks of the two language items, es then en.
std::pair<bool, bool> marks(shell::App& app) {
  // Where the bar or one of the items cannot be read, both marks come back false. That matches
  // neither language's expected pair, so it cannot pass as a result.
  auto facts = shell::testing::menu_facts(app);
  if (!facts) return {false, false};
  auto* es = find(*facts, "locale.es");
  auto* en = find(*facts, "locale.en");
  if (!es || !en) return {false, false};
  return {(*es)["checked"].get<bool>(), (*en)["checked"].get<bool>()};
}

bool page_dark(shell::App& app) {
  auto r = shell::testing::evaluate(app, "main", "window.matchMedia('(prefers-color-scheme: dark)').matches");
  return r && *r == true;
}

// Polls until both GTK and the page show `dark`.
bool theme_is(shell::App& app, bool dark) {
  // The two have to agree in the same pass. A change reaches GTK and the page's process at
  // different moments, so a single look could find them apart.
  for (int i = 0; i < 200; ++i) {
    auto gtk = shell::testing::prefers_dark(app);
    if (gtk && *gtk == dark && page_dark(app) == dark) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Under the memory backend the value stays in this process, and the desktop of whoever runs the
// test keeps its colours.
void set_desktop_scheme(const char* value) {
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_string(settings, "color-scheme", value);
  g_settings_sync();
  g_object_unref(settings);
}

// The main thread runs the shell while the probe thread plays both the page and the user. The
// probe only writes down what it sees; the expectations come after the join.
TEST(GtkMenu, ChecksThemeAndMenuEventsToThePage) {
  ASSERT_TRUE(environment_ready);
  // Written by the probe thread alone and read after it is joined, so there is no lock. The flags
  // start false, so a step that was never reached fails its check.
  struct Seen {
    OJson first_sync, bar_es, bar_en, events, second_events;
    std::pair<bool, bool> marks_es, marks_en, marks_after_clicks;
    bool dark = false, light = false, system_dark = false, system_follows = false, system_back = false;
    bool initially_no_bar = false, refused = false, kept = false, keyed = false;
    std::string failure;
  } seen;
  std::thread probe;
  set_desktop_scheme("default");

  auto builder = shell::Builder::default_builder();
  builder.on_menu_event([](shell::App& app, std::string_view id) { lib::app_menu::on_menu_event(app, id); });
  builder.invoke_handler(lib::commands::dispatch);
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    probe = std::thread([&seen, &app] {
      // Leaves the reason and ends the shell. An early return without it would leave run() waiting
      // for an exit that never comes.
      auto finish = [&](std::string why) {
        seen.failure = std::move(why);
        app.exit();
      };
      // Commands are sent from the page and events are collected in it, so nothing can start
      // before its script has run. A timeout gives null, which is not equal to true.
      if (wait_eval(app, "window.__assetRan === true") != true) return finish("the page did not run");
      auto none = shell::testing::menu_facts(app);
      // An answer that is null means no bar, which differs from having no answer at all, so both
      // are checked.
      seen.initially_no_bar = none && none->is_null();

      seen.first_sync = page_invoke(app, "sync_app_menu", {{"locale", "es"}, {"theme", "dark"}, {"labels", labels_json("es:")}});
      // page_invoke returns once the reply is in the page, so the bar read here is the one this
      // call set.
      seen.bar_es = shell::testing::menu_facts(app).value_or(OJson());
      seen.marks_es = marks(app);
      seen.dark = theme_is(app, true);

      // Language, theme and label prefix all differ from the first call, so nothing left over from
      // it can satisfy the checks.
      page_invoke(app, "sync_app_menu", {{"locale", "en"}, {"theme", "light"}, {"labels", labels_json("en:")}});
      seen.bar_en = shell::testing::menu_facts(app).value_or(OJson());
      seen.marks_en = marks(app);
      seen.light = theme_is(app, false);

      // "system" takes the desktop's setting, and its later changes.
      set_desktop_scheme("prefer-dark");
      page_invoke(app, "sync_app_menu", {{"locale", "en"}, {"theme", "system"}, {"labels", labels_json("en:")}});
      seen.system_dark = theme_is(app, true);
      // The theme is still "system" and no command is sent, so only the desktop's change can turn
      // the page light.
      set_desktop_scheme("default");
      seen.system_follows = theme_is(app, false);
      page_invoke(app, "sync_app_menu", {{"locale", "en"}, {"theme", "dark"}, {"labels", labels_json("en:")}});
      set_desktop_scheme("prefer-dark");
      page_invoke(app, "sync_app_menu", {{"locale", "en"}, {"theme", "system"}, {"labels", labels_json("en:")}});
      seen.system_back = theme_is(app, true);
      set_desktop_scheme("default");

      // Choices reach the page; predefined items and the check marks do not change by a click.
      for (auto id : {"locale.en", "locale.es", "update.check", "predefined:Copy", "predefined:SelectAll"}) {
        // Five items are activated but three events are expected: the two languages and the update
        // check. Copy and SelectAll are predefined items and send nothing to the page.
        if (auto a = shell::testing::activate_menu_item(app, id); !a) return finish(a.error());
      }
      // Spanish was activated last, yet the mark is expected to stay on English: it follows the
      // last sync_app_menu, not the click.
      seen.marks_after_clicks = marks(app);
      seen.events = wait_eval(app, "window.__events.length >= 3 && window.__events");

      // Control+comma from the keyboard, through the X server.
      const std::string pid = std::to_string(getpid());
      // The shell runs inside this test, so its window is looked up by the test's own process id.
      // The search may print several windows, one to a line, and the first is used.
      std::string id = run_tool("xdotool search --onlyvisible --pid " + pid + " --name '^Ovek$' 2>/dev/null");
      id = id.substr(0, id.find('\n'));
      if (!id.empty()) {
        // Key presses go to the window that has the focus, so --sync waits for the focus before
        // the key is sent.
        run_tool("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key --clearmodifiers ctrl+comma");
        seen.keyed = !wait_eval(app, "window.__events.length >= 4 && window.__events").is_null();
      }
      // Read again without the condition, so that a shortcut that never arrived still leaves the
      // list of events for the failure message.
      seen.second_events = wait_eval(app, "window.__events");

      // A bar that cannot be built leaves the one shown.
      auto before = shell::testing::menu_facts(app);
      // "<Nonsense>" is no modifier GTK knows, so the accelerator cannot be parsed. The refusal
      // has to come before the shown bar is taken down, or the comparison with the earlier facts
      // would fail.
      auto bad = app.menu()->set_menu({menu::Submenu{"Bad", {menu::Item{"x.y", "X", "<Nonsense>q", true}}}});
      seen.refused = !bad.has_value();
      seen.kept = before && shell::testing::menu_facts(app) == before;
      app.exit();
    });
    return {};
  });
  auto ran = std::move(builder).run(probe_context());
  if (probe.joinable()) probe.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(seen.failure, "");

  EXPECT_TRUE(seen.initially_no_bar);
  // Compared without member order: the page's objects come back through JavaScript.
  EXPECT_EQ(seen.first_sync, R"({"ok":true,"value":null})");  // the reply's text, as the page gets it
  EXPECT_EQ(seen.marks_es, std::make_pair(true, false));
  EXPECT_EQ(seen.marks_en, std::make_pair(false, true));
  EXPECT_EQ(seen.marks_after_clicks, std::make_pair(false, true));
  EXPECT_TRUE(seen.dark);
  EXPECT_TRUE(seen.light);
  EXPECT_TRUE(seen.system_dark);
  EXPECT_TRUE(seen.system_follows);
  EXPECT_TRUE(seen.system_back);

  // The bar as GTK shows it: four submenus with the page's texts, one accelerator of its own.
  ASSERT_TRUE(seen.bar_es.is_array()) << seen.bar_es;
  ASSERT_EQ(seen.bar_es.size(), 4u) << seen.bar_es;
  EXPECT_EQ(seen.bar_es[0]["text"], "Ovek");
  EXPECT_EQ(seen.bar_es[1]["text"], "es:edit");
  EXPECT_EQ(seen.bar_es[2]["text"], "es:view");
  EXPECT_EQ(seen.bar_es[3]["text"], "es:window");
  auto* settings = find(seen.bar_es, "settings.open");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ((*settings)["text"], "es:settings");
  // <Primary> is GTK's name for the platform's main modifier, Control on Linux, so this is the
  // shortcut the probe pressed as ctrl+comma.
  EXPECT_EQ((*settings)["accel"], "<Primary>comma");
  // The languages carry their own names, without the "es:" or "en:" prefix, so these texts do not
  // come from the labels the page sends.
  EXPECT_EQ((*find(seen.bar_es, "locale.es"))["text"], "Español");
  EXPECT_EQ((*find(seen.bar_en, "locale.en"))["text"], "English");
  ASSERT_EQ(seen.bar_en.size(), 4u);
  EXPECT_EQ(seen.bar_en[1]["text"], "en:edit");
  EXPECT_EQ((*find(seen.bar_en, "predefined:CloseWindow"))["text"], "en:closeWindow");
  // Items without a Linux action stay, greyed out.
  for (auto id : {"predefined:Services", "predefined:HideOthers", "predefined:ShowAll"}) {
    auto* e = find(seen.bar_en, id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ((*e)["enabled"], false) << id;
  }
  EXPECT_EQ((*find(seen.bar_en, "predefined:Quit"))["enabled"], true);

  using UJson = nlohmann::json;
  // ordered_json compares members in sequence, so the same object with kind and value swapped
  // would differ. Plain json sorts its keys, which leaves only the contents and the order of the
  // events, here that of the clicks.
  EXPECT_EQ(UJson(seen.events), (UJson::array({UJson::array({"app-menu", {{"kind", "locale"}, {"value", "en"}}}),
                                               UJson::array({"app-menu", {{"kind", "locale"}, {"value", "es"}}}),
                                               UJson::array({"app-menu", {{"kind", "checkForUpdates"}}})})));
  EXPECT_TRUE(seen.keyed) << seen.second_events;
  ASSERT_TRUE(seen.second_events.is_array());
  // Exactly four: one event for the shortcut on top of the three choices, and none that came late
  // from the predefined items.
  ASSERT_EQ(seen.second_events.size(), 4u) << seen.second_events;
  EXPECT_EQ(UJson(seen.second_events[3]), UJson::array({"app-menu", {{"kind", "openSettings"}}}));
  EXPECT_TRUE(seen.refused);
  EXPECT_TRUE(seen.kept);
}

}  // namespace
