#pragma once
// The page's commands: the one table of names, and the dispatcher the shell calls for every
// command request.

#include <array>
#include <string_view>

#include "shell/app.hpp"

namespace tarnveil_desktop_lib::commands {

inline constexpr std::array<std::string_view, 14> kCommandNames = {
    "card_status",     "pin_attempts",      "card_certificates", "card_panel",
    "check_pin_attempts", "pick_pdf",       "sign_pdf",          "open_signed_pdf",
    "reveal_signed_pdf",  "sync_app_menu",  "metrics_consent",   "set_metrics_consent",
    "check_for_update",   "install_update"};

// True when the name is one of the table's; the reply is then sent, now (synchronous
// commands) or by a task started here (asynchronous ones).
bool dispatch(shell::App& app, shell::Invoke& invoke);

}  // namespace tarnveil_desktop_lib::commands
