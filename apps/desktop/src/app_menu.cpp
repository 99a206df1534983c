#include "app_menu.hpp"

namespace tarnveil_desktop_lib::app_menu {

// The menu and its events land with the menu's own module.
void on_menu_event(shell::App&, std::string) {}

}  // namespace tarnveil_desktop_lib::app_menu
