#pragma once
// The GTK menu bar of the main window and the application theme (main thread only).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "shell/menu.hpp"

namespace shell {
class App;
}

namespace shell::detail {

// The widgets of the main window while it is open; defined with the windows.
struct MainWidgets {
  GtkWindow* window;
  GtkBox* box;  // the menu bar goes first, the web view after it
  WebKitWebView* view;
};
std::optional<MainWidgets> main_widgets(App& app);

// The menu the shell installs; it builds the bar into the main window.
std::shared_ptr<menu::AppMenu> gtk_app_menu(App& app);

// The menu bar the main window shows, or null.
GtkWidget* menu_bar_of(App& app);

}  // namespace shell::detail
