#pragma once
// Starting the pinentry program: which program, with which environment, and who runs it
// (this process, or the launcher that stays outside the host's confinement).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokend/wire.hpp"

namespace tokend_host {

struct PinentrySettings {
  std::filesystem::path program;  // empty: dialog_program() picks one per dialog
  std::optional<std::string> ttyname;  // for a terminal pinentry
  std::chrono::milliseconds answer_timeout{std::chrono::minutes(5)};
};

// The environment a dialog runs with: `base` ("NAME=value" entries, this process's own)
// where the client's display variables, when it sent any, replace all of the base's, and
// its locale variables, when it sent any, replace all of the base's.
std::vector<std::string> dialog_environment(const std::vector<std::string>& base,
                                            const tokend::wire::Environment& client);
// The settings' program; without one pinentry-gnome3 when the dialog's environment names a
// display (DISPLAY or WAYLAND_DISPLAY), pinentry-curses otherwise.
std::filesystem::path dialog_program(const PinentrySettings& settings, const std::vector<std::string>& environment);
// This process's environment as "NAME=value" entries.
std::vector<std::string> own_environment_entries();

class PinentryProcesses {
 public:
  struct Started {
    int fd = -1;  // the Assuan conversation (the caller closes it)
    pid_t pid = -1;
  };
  virtual ~PinentryProcesses() = default;
  // A pinentry running with the dialog environment of `client`; none when it cannot start.
  virtual std::optional<Started> start(const tokend::wire::Environment& client) = 0;
  // Ends the program the caller is done with: after a moment to leave on its own, or at
  // once. It is reaped either way.
  virtual void end(pid_t pid, bool at_once) = 0;
};

// Programs started here, as children of this process, each in a process group of its own.
std::unique_ptr<PinentryProcesses> local_pinentry_processes(PinentrySettings settings);

// What both the host and the launcher run: spawn `program` with its Assuan pipe, and end it.
std::optional<PinentryProcesses::Started> spawn_pinentry(const std::filesystem::path& program,
                                                         const std::optional<std::string>& ttyname,
                                                         const std::vector<std::string>& environment);
void end_pinentry(pid_t pid, bool at_once);

}  // namespace tokend_host
