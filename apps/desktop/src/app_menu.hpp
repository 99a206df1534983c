#pragma once
// The application menu, whose texts come from the page in its language, and the menu choices
// that the page acts on (sent to it as the event "app-menu").

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace tarnveil_desktop_lib::app_menu {

enum class Locale { Es, En };
enum class ThemeChoice { System, Light, Dark };

// The 20 label keys, in the order of the array form.
inline constexpr std::array<std::string_view, 20> kLabelKeys = {
    "about", "checkForUpdates", "settings", "services", "hide", "hideOthers", "showAll",
    "quit", "edit", "undo", "redo", "cut", "copy", "paste", "selectAll", "view",
    "language", "window", "minimize", "closeWindow"};

struct MenuLabels {
  std::array<std::string, 20> text;  // indexed like kLabelKeys
  const std::string& operator[](std::string_view key) const;
};

// The argument readers; the error is the reader's own message.
std::expected<Locale, std::string> read_locale(const commands::Json& json);
std::expected<ThemeChoice, std::string> read_theme(const commands::Json& json);
// An object with exactly the 20 keys, each a string, or an array of exactly 20 strings.
std::expected<MenuLabels, std::string> read_labels(const commands::Json& json);

// The whole menu bar for these labels.
std::vector<shell::menu::Submenu> menu_bar(std::string_view product_name, Locale locale,
                                           const MenuLabels& labels);

commands::CommandResult<void> sync_app_menu(shell::App& app, Locale locale, ThemeChoice theme,
                                            const MenuLabels& labels);

// The "app-menu" payload of an item the page handles, none for every other item.
std::optional<commands::Json> menu_choice(std::string_view item_id);
void on_menu_event(shell::App& app, std::string_view item_id);

}  // namespace tarnveil_desktop_lib::app_menu
