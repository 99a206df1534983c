#pragma once
// The PIN dialog's launcher: a small process forked from the host before the host confines
// itself. A pinentry is a desktop program (display server, D-Bus, themes, fonts, caches)
// that cannot run under the host's rules; the launcher runs it with the user's ordinary
// rights instead. Over a socket pair the host asks it to start the configured program with
// a client's display and locale variables (nothing else of the request reaches the
// program) and gets the Assuan pipe back, and asks it to end a program it started. When the
// host's end of the pair closes, the launcher ends what it still runs and leaves.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "pinentry_process.hpp"

namespace tokend_host {

class PinentryLauncher : public PinentryProcesses {
 public:
  // Forks the launcher; call it while the process has one thread. None when it cannot.
  static std::unique_ptr<PinentryLauncher> fork(PinentrySettings settings);
  ~PinentryLauncher() override;
  PinentryLauncher(const PinentryLauncher&) = delete;
  PinentryLauncher& operator=(const PinentryLauncher&) = delete;

  std::optional<Started> start(const tokend::wire::Environment& client) override;
  void end(pid_t pid, bool at_once) override;

  pid_t pid() const { return pid_; }

  PinentryLauncher(int fd, pid_t pid) : fd_(fd), pid_(pid) {}  // use fork

 private:
  int fd_;
  pid_t pid_;
  std::mutex mutex_;  // one exchange at a time
};

}  // namespace tokend_host
