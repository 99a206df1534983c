// tarnveil-tokend: the per-user token host. Started on demand by its first client (with
// --background); a second start finds the first one by its lock and leaves.
//
//   tarnveil-tokend [--background] [--pinentry <program>] [--frame-timeout-ms <n>]
//
// Settings: OVEK_PINENTRY (the PIN dialog), OVEK_PLUGIN_REGISTRY (the plug-in registry),
// XDG_RUNTIME_DIR (where the socket lives); TOKEND_DEBUG_READERS=1 logs every reader state seen.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--background") {
      background = true;
    } else if (arg == "--pinentry" && i + 1 < argc) {
      pinentry.program = argv[++i];
    } else if (arg == "--frame-timeout-ms" && i + 1 < argc) {
      server_settings.frame_timeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else {
      std::fputs("usage: tarnveil-tokend [--background] [--pinentry <program>] [--frame-timeout-ms <n>]\n", stderr);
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
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fputs("tarnveil-tokend: another host already serves this user\n", stderr);
    ready(ready_fd);
    return 0;
  }
  // The host that holds the lock, by its pid: what stops it stops this one and no other.
  const std::string pid_path = (*folder / "tarnveil-tokend.pid").string();
  if (const int p = ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); p >= 0) {
    const std::string text = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t n = ::write(p, text.data(), text.size());
    ::close(p);
  }

  // Signals are taken by one thread; every other thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tokend_host::LoadedExtensions loaded;
  if (auto registry = ovek_system::plugins::registry_path()) {
    loaded = tokend_host::load_token_extensions(*registry);
  }
  tokend_host::Pinentry dialog(pinentry);
  tokend_host::TokenHost host(loaded.drivers, dialog);
  tokend_host::ReaderWatcher watcher({
      [&](const std::string& reader, const std::vector<std::uint8_t>& atr) { host.card_inserted(reader, atr); },
      [&](const std::string& reader) { host.card_removed(reader); },
      [&](const std::vector<std::string>& readers) { host.readers_changed(readers); },
  });
  tokend_host::Server server(host, server_settings);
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
  watcher.stop();
  server.stop();
  host.drop_all();
  // The signal thread waits for a signal; leave without it.
  signal_thread.detach();
  ::unlink((*folder / tokend::kSocketName).c_str());
  ::unlink(pid_path.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}
