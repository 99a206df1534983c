#pragma once
// The token host's confinement, the Linux form of the token extension's sandbox: the host
// runs the extensions it loads, so it keeps only what they and it need.
//
//   write   the outbox folder (when it exists at start) and the host's runtime folder
//   read    the system's libraries and data (/usr, /lib*, /etc), the host's own files and
//           the installed bundle, the registered extensions, the registry's folder, the
//           card settings file, /dev/null and the random devices, /proc/self
//   connect the PC/SC service's socket folder (no other Unix socket with a path, no
//           abstract socket, no TCP, no signal to processes outside)
//   execute nothing: the PIN dialog runs from the launcher forked before the rules apply

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "pinentry_process.hpp"
#include "sandbox.hpp"

namespace tokend_host {

struct HostFolders {
  std::filesystem::path runtime;                 // the socket's folder
  std::optional<std::filesystem::path> registry; // the plug-in registry file
};

std::vector<sandbox::Rule> host_rules(const HostFolders& folders);

// Forks the PIN dialog's launcher and confines this process (call it while the process
// has one thread); without Landlock, or when the kernel refuses, one warning on stderr and
// the host runs as it did. The dialogs' processes to use either way.
std::unique_ptr<PinentryProcesses> confine_host(const PinentrySettings& pinentry, const HostFolders& folders);

}  // namespace tokend_host
