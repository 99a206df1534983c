#pragma once
// The application menu.

#include <string>

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::app_menu {

// Handles one native menu event by its item identifier.
void on_menu_event(shell::App& app, std::string id);

}  // namespace tarnveil_desktop_lib::app_menu
