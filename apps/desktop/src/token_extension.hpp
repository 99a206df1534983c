#pragma once
// Registration of the token extension with the system's plug-in registry.

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::token_extension {

// Starts the registration on a background thread and returns at once.
void register_in_background(shell::App& app);

}  // namespace tarnveil_desktop_lib::token_extension
