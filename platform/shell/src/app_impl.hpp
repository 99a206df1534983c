#pragma once
// What the shell's own files share about a running app.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "window_gtk.hpp"

namespace shell {

struct App::Impl {
  Context context;
  RunOptions options;
  mutable std::mutex mutex;  // states, windows, extension points
  std::unordered_map<StateKey, std::shared_ptr<void>> states;
  std::map<std::string, std::shared_ptr<detail::GtkWindowBackend>, std::less<>> windows;
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<menu::AppMenu> menu;
  std::vector<std::unique_ptr<Plugin>> plugins;
  MenuEventHook menu_hook;
  CommandHandler handler;
  Runtime runtime;
  // Main thread only.
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  App* app = nullptr;
};

namespace detail {

// The app's own page and everything below its origin.
bool in_app_origin(std::string_view uri);

// The command channel of a window's page: requests from the page, answers back to it.
void connect_bridge(App& app, WebKitUserContentManager* content,
                    const std::shared_ptr<GtkWindowBackend>& window);

// Serves the asset table under the app's scheme, as a secure origin.
void register_scheme(App& app, WebKitWebContext* context);

// Keeps a view on the app's own pages: no navigation away, no new windows, no frames'
// documents, no downloads.
void guard_view(WebKitWebView* view);
void refuse_downloads(WebKitWebContext* context);

// Lets WebKit's WebDriver drive the main window's view.
void allow_automation(App& app, WebKitWebContext* context);

}  // namespace detail
}  // namespace shell
