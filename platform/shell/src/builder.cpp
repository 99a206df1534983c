// The builder and the run: one GtkApplication named after the bundle identifier, so that a
// second start of the program hands over to the first and ends, and the window's class is
// the desktop entry's.
#include "app_impl.hpp"
#include "main_thread.hpp"
#include "menu_gtk.hpp"

namespace shell {

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  MenuEventHook menu_hook;
  std::vector<std::pair<StateKey, std::shared_ptr<void>>> states;
  SetupHook setup;
  CommandHandler handler;
  RunOptions options;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;
Builder Builder::default_builder() { return Builder(); }

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  parts_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHook hook) {
  parts_->menu_hook = std::move(hook);
  return *this;
}
Builder& Builder::manage_any(StateKey type, std::shared_ptr<void> value) {
  for (const auto& [t, v] : parts_->states)
    if (t == type) return *this;  // the first value stays
  parts_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::options(RunOptions options) {
  parts_->options = options;
  return *this;
}

namespace {

struct Start {
  App* app;
  SetupHook setup;
  std::string failure;
  bool activated = false;
};

// Only in the first instance: a later start hands over before this is reached.
void on_startup(GApplication* gapp, gpointer data) {
  auto* start = static_cast<Start*>(data);
  App& app = *start->app;
  auto& im = app.impl();
  im.web_context = webkit_web_context_new();
  detail::register_scheme(app, im.web_context);
  detail::refuse_downloads(im.web_context);
  if (im.options.automation) detail::allow_automation(app, im.web_context);

  for (auto& p : im.plugins) {
    const Json& all = im.context.plugins;
    auto it = all.find(p->name());
    p->initialize(app, it == all.end() ? Json() : *it);
  }
  for (const auto& w : im.context.windows) detail::create_window(app, w);
  if (!app.menu()) app.set_menu(detail::gtk_app_menu(app));

  if (start->setup) {
    if (auto r = start->setup(app); !r) {
      start->failure = "setup failed: " + r.error();
      g_application_quit(gapp);
    }
  }
}

// The first activation is this start's own: the page shows its window. Every later one is
// another start of the program, which has handed over and ended: its user wants the window,
// hidden or not.
void on_activate(GApplication*, gpointer data) {
  auto* start = static_cast<Start*>(data);
  if (!start->activated) {
    start->activated = true;
    return;
  }
  if (auto main = start->app->get_window("main")) (void)main->show();
}

}  // namespace

std::expected<void, std::string> Builder::run(Context context) && {
  detail::set_main_thread();
  const std::string id = context.identifier;
  const bool valid_id = g_application_id_is_valid(id.c_str());
  // The window's class (X11) is the program name and class; both are the identifier, which is
  // also the desktop entry's name.
  if (valid_id) g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  if (valid_id) gdk_set_program_class(id.c_str());

  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->options = parts_->options;
  impl->menu_hook = std::move(parts_->menu_hook);
  impl->handler = std::move(parts_->handler);
  impl->plugins = std::move(parts_->plugins);
  for (auto& [type, value] : parts_->states) impl->states.emplace(type, std::move(value));
  App app(std::move(impl));
  auto& im = app.impl();

  // A WebDriver session starts a program of its own, whatever else runs.
  const auto flags = im.options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  im.gtk_app = gtk_application_new(valid_id ? id.c_str() : nullptr, flags);
  Start start{&app, std::move(parts_->setup), {}, false};
  g_signal_connect(im.gtk_app, "startup", G_CALLBACK(on_startup), &start);
  g_signal_connect(im.gtk_app, "activate", G_CALLBACK(on_activate), &start);

  detail::loop_running() = true;
  const int status = g_application_run(G_APPLICATION(im.gtk_app), 0, nullptr);
  detail::loop_running() = false;

  im.runtime.shutdown();
  std::vector<std::shared_ptr<detail::GtkWindowBackend>> open;
  {
    std::lock_guard lock(im.mutex);
    for (auto& [label, b] : im.windows) open.push_back(b);
  }
  for (auto& b : open)  // "destroy" takes the lock itself
    if (b->window()) gtk_widget_destroy(b->window());
  // Replies still queued for the loop are dropped with it.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (im.web_context) g_object_unref(im.web_context);
  g_object_unref(im.gtk_app);
  im.gtk_app = nullptr;
  if (!start.failure.empty()) return std::unexpected(start.failure);
  if (status != 0) return std::unexpected("the application ended with status " + std::to_string(status));
  return {};
}

}  // namespace shell
