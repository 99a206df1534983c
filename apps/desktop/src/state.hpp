#pragma once
// The pieces of managed state that commands receive, each behind its own lock.

#include "commands.hpp"
#include "ovek_updater/updater.hpp"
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

// The updater's settings from the generated configuration.
ovek_updater::Settings updater_settings(const shell::Context& context);

}  // namespace tarnveil_desktop_lib
