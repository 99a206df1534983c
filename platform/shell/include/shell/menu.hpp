#pragma once
// The application menu. The native menu bar is built by an implementation of AppMenu;
// activating an item delivers its identifier to the builder's menu-event hook.

#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace shell::menu {

struct Item {
  std::string id;
  std::string text;
  std::string accelerator;  // empty for none
  bool enabled = true;
};
struct CheckItem {
  std::string id;
  std::string text;
  bool checked = false;
  bool enabled = true;
};
struct Separator {};
// Items whose action the platform provides; they show the text given.
enum class Predefined { About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow, Fullscreen };
struct PredefinedItem {
  Predefined kind;
  std::string text;
};
struct Submenu;
using Entry = std::variant<Item, CheckItem, Separator, PredefinedItem, Submenu>;
struct Submenu {
  std::string text;
  std::vector<Entry> entries;
};

enum class Theme { System, Light, Dark };

class AppMenu {
 public:
  virtual ~AppMenu() = default;
  // Replaces the whole application menu.
  virtual std::expected<void, std::string> set_menu(const std::vector<Submenu>& bar) = 0;
  virtual std::expected<void, std::string> set_theme(Theme theme) = 0;
};

}  // namespace shell::menu
