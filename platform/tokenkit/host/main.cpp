// tarnveil-tokend: the per-user token host. Started on demand by its first client (with
// --background); a second start finds the first one by its lock and leaves.
//
//   tarnveil-tokend [--background] [--pinentry <program>] [--frame-timeout-ms <n>]
//                   [--idle-exit-s <n>]
//
// Settings: OVEK_PINENTRY (the PIN dialog), OVEK_PLUGIN_REGISTRY (the plug-in registry),
// XDG_RUNTIME_DIR (where the socket lives), OVEK_TOKEND_IDLE_EXIT (seconds without any client
// before the host leaves; 0: never; --idle-exit-s wins); TOKEND_DEBUG_READERS=1 logs every
// reader state seen.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dnie_core/settings_check.hpp"
#include "extensions.hpp"
#include "ovek_system/plugin_registry.hpp"
#include "pinentry.hpp"
#include "reader_watcher.hpp"
#include "server.hpp"
#include "token_host.hpp"
#include "tokend/client.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "tarnveil-tokend: %s\n", what.c_str());
  return 1;
}

// Seconds as the setting gives them: digits only, at most a day.
std::optional<std::chrono::seconds> seconds_from(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return std::nullopt;
  long n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    n = n * 10 + (*c - '0');
  }
  if (n > 86400) return std::nullopt;
  return std::chrono::seconds(n);
}

// Whether a host answers on the socket.
bool answers(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string s = socket_path.string();
  if (s.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, s.c_str(), s.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Takes the instance lock. A host that holds it and serves makes this start unneeded (false);
// one that holds it but no longer answers is on its way out (its idle exit), so this start
// waits for it to be gone rather than leave the client with no host at all.
bool take_lock(int lock, const std::filesystem::path& socket_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
    if (answers(socket_path) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Tells the starting client that the host serves (or that another one does).
void ready(int& fd) {
  if (fd < 0) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  ::close(fd);
  fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool background = false;
  tokend_host::PinentrySettings pinentry = tokend_host::default_pinentry_settings();
  tokend_host::ServerSettings server_settings;
  if (const char* e = std::getenv("OVEK_TOKEND_IDLE_EXIT")) {
    if (auto s = seconds_from(e)) {
      server_settings.idle_exit = *s;
    } else {
      std::fprintf(stderr, "tarnveil-tokend: OVEK_TOKEND_IDLE_EXIT=%s is not a number of seconds; using %lld\n",
                   e, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 server_settings.idle_exit).count()));
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--background") {
      background = true;
    } else if (arg == "--pinentry" && i + 1 < argc) {
      pinentry.program = argv[++i];
    } else if (arg == "--frame-timeout-ms" && i + 1 < argc) {
      server_settings.frame_timeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (auto s = arg == "--idle-exit-s" && i + 1 < argc ? seconds_from(argv[++i]) : std::nullopt) {
      server_settings.idle_exit = *s;
    } else {
      std::fputs("usage: tarnveil-tokend [--background] [--pinentry <program>] [--frame-timeout-ms <n>]"
                 " [--idle-exit-s <n>]\n", stderr);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  int ready_fd = -1;
  if (background) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe");
    const pid_t child = ::fork();
    if (child < 0) return fail("fork");
    if (child > 0) {
      ::close(p[1]);
      char b = 0;
      const ssize_t n = ::read(p[0], &b, 1);
      return n == 1 ? 0 : 1;
    }
    ::close(p[0]);
    ready_fd = p[1];
    ::setsid();
  }

  auto folder = tokend::runtime_folder();
  if (!folder) return fail(folder.error().message);
  const std::string lock_path = (*folder / "lock").string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return fail("cannot open " + lock_path);
  if (!take_lock(lock, *folder / tokend::kSocketName)) {
    std::fputs("tarnveil-tokend: another host already serves this user\n", stderr);
    ready(ready_fd);
    return 0;
  }

  // A card settings file that does not serve leaves every card unsupported: say why, once.
  for (const std::string& problem : dnie_core::settings::problems()) {
    std::fprintf(stderr, "tarnveil-tokend: %s\n", problem.c_str());
  }

  // Signals are taken by one thread; every other thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tokend_host::ExtensionRegistry registry(ovek_system::plugins::registry_path());
  tokend_host::Pinentry dialog(pinentry);
  tokend_host::TokenHost host(registry.changed().value_or(std::vector<tokend_host::Driver>{}), dialog);
  tokend_host::ReaderWatcher watcher({
      [&](const std::string& reader, const std::vector<std::uint8_t>& atr) { host.card_inserted(reader, atr); },
      [&](const std::string& reader) { host.card_removed(reader); },
      [&](const std::vector<std::string>& readers) { host.readers_changed(readers); },
  });
  tokend_host::Server server(host, server_settings);
  // An extension registered, enabled or removed since takes effect with the next request.
  std::mutex following;
  server.set_before_request([&] {
    std::lock_guard lock(following);
    if (auto drivers = registry.changed()) host.set_drivers(std::move(*drivers));
  });
  if (auto l = server.listen(*folder / tokend::kSocketName); !l) return fail(l.error());
  // Cards already in their readers have their tokens before the first client is told.
  watcher.start(std::chrono::seconds(15));
  ready(ready_fd);

  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  server.serve();
  if (server.idle_exited()) {
    std::fprintf(stderr, "tarnveil-tokend: no client for %llds; leaving\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            server_settings.idle_exit).count()));
  }
  watcher.stop();
  server.stop();
  // Every token goes as at card removal: each session forgets its PIN, each card connection
  // closes.
  host.drop_all();
  // The signal thread waits for a signal; leave without it.
  signal_thread.detach();
  ::unlink((*folder / tokend::kSocketName).c_str());
  std::fflush(stderr);
  std::_Exit(0);
}
