/*
 * Builds the environment and program choice for a PIN dialog, starts the program on one end of a
 * socket pair, and later ends and reaps it. LocalProcesses chains these for each start: own
 * environment, merged with the client's, then the program picked from the merged result, then the
 * spawn. The caller gets the other end of the pair and the pid, and hands the pid back to end it.
 * Only the process that spawned a program can reap it, so both steps belong in the same process.
 */
#include "pinentry_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace tokend_host {
namespace {

namespace wire = tokend::wire;
using Clock = std::chrono::steady_clock;

// An entry without '=' counts as all name, since substr takes find's npos as "to the end". The
// view points into the entry and must not outlive it.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool has_any(const wire::Environment& client, bool (*group)(std::string_view)) {
  for (const auto& [name, value] : client) {
    if (group(name)) return true;
  }
  return false;
}

// An empty value does not count: "DISPLAY=" has 8 characters, not more than 7 + 1, while
// "DISPLAY=:0" has 10.
bool names_display(const std::vector<std::string>& environment) {
  for (const std::string& e : environment) {
    const std::string_view name = name_of(e);
    if ((name == "DISPLAY" || name == "WAYLAND_DISPLAY") && e.size() > name.size() + 1) return true;
  }
  return false;
}

class LocalProcesses : public PinentryProcesses {
 public:
  explicit LocalProcesses(PinentrySettings settings) : settings_(std::move(settings)) {}

  std::optional<Started> start(const wire::Environment& client) override {
    const auto environment = dialog_environment(own_environment_entries(), client);
    return spawn_pinentry(dialog_program(settings_, environment), settings_.ttyname, environment);
  }
  void end(pid_t pid, bool at_once) override { end_pinentry(pid, at_once); }

 private:
  PinentrySettings settings_;
};

}  // namespace

// Groups are replaced whole, so that a dialog never mixes two sessions: if the client sends only
// LANG, a base LC_ALL that counts as a locale variable goes too, instead of overriding the
// client's LANG.
std::vector<std::string> dialog_environment(const std::vector<std::string>& base, const wire::Environment& client) {
  const bool display = has_any(client, wire::is_display_variable);
  const bool locale = has_any(client, wire::is_locale_variable);
  std::vector<std::string> out;
  for (const std::string& e : base) {
    const std::string_view name = name_of(e);
    if (display && wire::is_display_variable(name)) continue;
    if (locale && wire::is_locale_variable(name)) continue;
    out.push_back(e);
  }
  for (const auto& [name, value] : client) out.push_back(name + "=" + value);
  return out;
}

std::filesystem::path dialog_program(const PinentrySettings& settings, const std::vector<std::string>& environment) {
  if (!settings.program.empty()) return settings.program;
  return names_display(environment) ? "/usr/bin/pinentry-gnome3" : "/usr/bin/pinentry-curses";
}

std::vector<std::string> own_environment_entries() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::unique_ptr<PinentryProcesses> local_pinentry_processes(PinentrySettings settings) {
  return std::make_unique<LocalProcesses>(std::move(settings));
}

std::optional<PinentryProcesses::Started> spawn_pinentry(const std::filesystem::path& program,
                                                         const std::optional<std::string>& ttyname,
                                                         const std::vector<std::string>& environment) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child. The copies made by dup2 lose close-on-exec, so the
  // program keeps the socket as both stdin and stdout; the closing from 3 upwards has to come
  // after them, as it may close pair[1] itself.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours
  const std::string path = program.string();
  std::vector<std::string> args = {path};
  if (ttyname) {
    args.push_back("--ttyname");
    args.push_back(*ttyname);
  }
  // These pointers refer into args, so args must be complete before this loop and stay unchanged
  // until the spawn; the same holds for env_copy and envp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that ending it ends a script's children too; default signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without its flag here, each of the attributes set on attr would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is what lets end_pinentry
  // signal the whole group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. Whatever it is, our copy of pair[1] is
  // closed next; otherwise pair[0] would never see the end of the stream when the program exits.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return std::nullopt;
  }
  return PinentryProcesses::Started{pair[0], pid};
}

void end_pinentry(pid_t pid, bool at_once) {
  int status = 0;
  if (!at_once) {
    // A moment to leave on its own after BYE, then it is made to.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      // Either it was reaped just now, or waitpid failed for good (ECHILD: no such child), and
      // then there is nothing left to kill or wait for.
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(-pid, SIGKILL);
  // The kill cannot be ignored, so this wait has no time limit; it only starts over when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tokend_host
