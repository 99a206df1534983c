#pragma once
// Confining this process with no-new-privileges and a Landlock ruleset: once applied, the
// process (and every thread and child it makes afterwards) reaches only what the rules
// name. Best effort, as Landlock is meant to be used: the rights the running kernel does
// not know are left out, and a kernel without Landlock leaves the process as it was.
//
// What the rules handle, by the kernel's Landlock ABI:
//   1-3  the file system: every open, creation, removal, rename, link, execution (3: truncation)
//   4    TCP bind and connect (no rule allows any)
//   5    ioctl on devices opened afterwards
//   6    abstract Unix sockets and signals to processes outside the confinement
//   9    connecting to Unix sockets that have a path (only beneath Connect rules)

#include <filesystem>
#include <string>
#include <vector>

namespace tokend_host::sandbox {

enum Access : unsigned {
  kRead = 1,      // read files, list folders
  kWrite = 2,     // write, truncate, create and remove files (not folders)
  kSockets = 4,   // create and remove Unix sockets
  kConnect = 8,   // connect to the Unix sockets beneath
  kExecute = 16,  // run programs
};

struct Rule {
  std::filesystem::path path;  // a folder (all beneath it) or one file; missing ones are skipped
  unsigned access = 0;
};

enum class Outcome {
  Applied,     // the rules hold
  NoLandlock,  // the kernel has none (or it is turned off): only no-new-privileges holds
  Failed,      // the kernel refused: only no-new-privileges holds, when that much worked
};

struct Result {
  Outcome outcome = Outcome::Failed;
  int abi = 0;         // the kernel's Landlock ABI (0: none)
  std::string detail;  // why, when not applied
};

// The Landlock ABI of the running kernel; 0 without one.
int landlock_abi();

// Sets no-new-privileges, then applies the rules to the calling thread and what it makes
// from now on: call it while the process has only that thread.
Result confine(const std::vector<Rule>& rules);

}  // namespace tokend_host::sandbox
