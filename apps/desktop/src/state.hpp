#pragma once
// The pieces of managed state that commands receive, each behind its own lock, and the
// self-update plug-in that carries the updater's settings.

#include <memory>

#include "commands.hpp"
#include "ovek_updater/updater.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "signing.hpp"
#include "tarnveil_update/update.hpp"

namespace tarnveil_desktop_lib {

// Holds the mock card for the process's life; it is never replaced.
using CardHandle = commands::CardHandle;
// The path of the last signed copy.
using LastSignedPdf = signing::LastSignedPdf;
// The update that the last check found.
using PendingUpdate = update::PendingUpdate;

// The updater's settings: the "endpoints" and "pubkey" of its configuration entry (null or
// anything but an object: none), with the running version.
ovek_updater::Settings updater_settings(const shell::Json& entry, const std::string& version);
// From the generated configuration's "updater" entry.
ovek_updater::Settings updater_settings(const shell::Context& context);

inline constexpr std::string_view kUpdaterPlugin = "updater";

// The self-update plug-in; the shell hands it the configuration's "updater" entry.
std::unique_ptr<shell::Plugin> updater_plugin();
// The settings of the registered plug-in, or those of the configuration without one.
ovek_updater::Settings updater_settings(const shell::App& app);

}  // namespace tarnveil_desktop_lib
