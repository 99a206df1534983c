#pragma once
// Test hooks: look into a running shell from another thread.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace shell::testing {

struct WindowFacts {
  std::string title;
  int width = 0, height = 0;  // the web view's allocation
  int window_width = 0, window_height = 0;  // the window's own size
  int menu_bar_height = 0;                  // 0 without a menu bar
  bool resizable = true;
  bool maximizable = true;
  bool visible = false;
  bool has_icon = false;
  std::string uri;
};

// Both block the calling thread (never the event loop's) until the loop answers.
std::expected<WindowFacts, std::string> window_facts(App& app, std::string_view label);
// Runs `script` in the page's main world and returns its JSON value.
std::expected<nlohmann::ordered_json, std::string> evaluate(App& app, std::string_view label,
                                                    std::string_view script);

// The main window's menu bar as shown: an array of entries {"kind": "submenu", "item",
// "check" or "separator", "text", "id" (predefined items: "predefined:<Name>"), "checked",
// "enabled", "accel", "entries"}; null when there is no menu bar.
std::expected<nlohmann::ordered_json, std::string> menu_facts(App& app);
// Activates the item as a click on it does.
std::expected<void, std::string> activate_menu_item(App& app, std::string_view id);
// Whether GTK is asked for the dark variant of the theme.
std::expected<bool, std::string> prefers_dark(App& app);

}  // namespace shell::testing
