// The running app as commands and plug-ins see it: managed state, windows, events, the
// extension points and quitting.
#include "shell/app.hpp"

#include "app_impl.hpp"
#include "main_thread.hpp"
#include "ovek_system/folders.hpp"

namespace shell {

using detail::post_to_main;

// Impl keeps a raw pointer back to this App, so the App must stay at one address for as long as
// Impl is in use.
App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() = default;

// emplace leaves an existing entry alone: a second value for the same key is dropped and the
// result is false.
bool App::manage_any(StateKey type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.emplace(type, std::move(value)).second;
}
// The caller gets a shared pointer of its own, so the value stays alive after the lock is
// released. An unknown key gives null.
std::shared_ptr<void> App::state_any(StateKey type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

void App::emit(std::string_view event, const Json& payload) {
  // Both parts are dumped as ASCII-only JSON, so quotes and characters such as U+2028 arrive
  // escaped and cannot break the script. The leading test makes the call a no-op on a page that
  // has not defined the function.
  std::string script = "window.__ovekEvent && window.__ovekEvent(" +
                       Json(std::string(event)).dump(-1, ' ', true) + ", " +
                       payload.dump(-1, ' ', true) + ")";
  // The backends are copied under the lock and used after it. On the main thread post_to_main runs
  // the function at once, and holding the non-recursive mutex there would deadlock with window
  // code that takes it.
  std::vector<std::shared_ptr<detail::GtkWindowBackend>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [label, w] : impl_->windows) targets.push_back(w);
  }
  post_to_main([targets = std::move(targets), script = std::move(script)] {
    for (auto& w : targets) {
      WebKitWebView* view = w->view();
      // A window may lose its view between the posting and this run; the shared pointer keeps only
      // the backend alive.
      if (!view) continue;
      const char* uri = webkit_web_view_get_uri(view);
      if (!uri || !detail::in_app_origin(uri)) continue;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

Runtime& App::runtime() { return impl_->runtime; }
const Context& App::context() const { return impl_->context; }
const PackageInfo& App::package_info() const { return impl_->context.package; }
std::optional<std::filesystem::path> App::app_data_folder() const {
  return ovek_system::folders::app_data_folder(impl_->context.identifier);
}

void App::set_dialogs(std::shared_ptr<FileDialogs> d) {
  std::lock_guard lock(impl_->mutex);
  impl_->dialogs = std::move(d);
}
std::shared_ptr<FileDialogs> App::dialogs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dialogs;
}
void App::set_menu(std::shared_ptr<menu::AppMenu> m) {
  std::lock_guard lock(impl_->mutex);
  impl_->menu = std::move(m);
}
std::shared_ptr<menu::AppMenu> App::menu() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->menu;
}
void App::dispatch_menu_event(std::string id) {
  post_to_main([this, id = std::move(id)] {
    if (impl_->menu_hook) impl_->menu_hook(*this, id);
  });
}

// The app keeps ownership; the pointer is borrowed and null for an unknown name.
Plugin* App::plugin(std::string_view name) const {
  for (auto& p : impl_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void App::exit() {
  post_to_main([this] {
    // Null once the run has released the application, so a late call does nothing.
    if (impl_->gtk_app) g_application_quit(G_APPLICATION(impl_->gtk_app));
  });
}

}  // namespace shell
