#pragma once
// The page's commands.

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::commands {

// The shell's one command handler: true when it took the request.
bool dispatch(shell::App& app, shell::Invoke& invoke);

}  // namespace tarnveil_desktop_lib::commands
