/*
 * Builds the list of paths the host may still use and applies it to the running process through
 * Landlock. host_rules turns fixed system paths, environment overrides and the plug-in registry
 * into rules; confine_host forks the PIN dialog launcher, then applies them. Where confinement or
 * the launcher is unavailable, it warns on stderr and the host carries on.
 */
#include "host_sandbox.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "ovek_system/folders.hpp"
#include "ovek_system/plugin_registry.hpp"
#include "pinentry_launcher.hpp"
#include "tk/extension.hpp"
#include "tk/object.hpp"

namespace tokend_host {
namespace {

namespace fs = std::filesystem;
using sandbox::kConnect;
using sandbox::kRead;
using sandbox::kSockets;
using sandbox::kWrite;

// Symlinks are resolved first, so /proc/self/exe gives the folder of the real program, not
// /proc/self. A path that cannot be resolved gives none, and the callers then leave that rule out.
std::optional<fs::path> folder_of_file(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  return real.parent_path();
}

// Where libpcsclite connects (it reads the same variable).
fs::path pcsc_socket() {
  // A variable set to the empty string counts as unset here.
  if (const char* e = std::getenv("PCSCLITE_CSOCK_NAME"); e && *e) return e;
  return "/run/pcscd/pcscd.comm";
}

// The installed Ovek.app, whose extension may be registered after the host started.
fs::path app_bundle() {
  if (const char* e = std::getenv("OVEK_APP_BUNDLE"); e && *e) return e;
  return TARNVEIL_APP_BUNDLE_PATH;
}

fs::path card_settings() {
  if (const char* e = std::getenv("OVEK_CARD_SETTINGS"); e && *e) return e;
  return DNIE_CORE_SETTINGS_PATH;
}

}  // namespace

std::vector<sandbox::Rule> host_rules(const HostFolders& folders) {
  std::vector<sandbox::Rule> rules;
  for (const char* system : {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc"}) rules.push_back({system, kRead});
  rules.push_back({"/proc/self", kRead});
  rules.push_back({"/dev/null", kRead | kWrite});
  rules.push_back({"/dev/urandom", kRead});
  rules.push_back({"/dev/random", kRead});

  // The host's own program and the framework library it shares with the extensions.
  if (auto own = folder_of_file("/proc/self/exe")) rules.push_back({*own, kRead});
  // dladdr names the loaded object that contains this function, which locates the library wherever
  // it is installed. It returns 0 on failure, unlike most calls.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&tk::register_class_lookup), &info) != 0 && info.dli_fname) {
    if (auto lib = folder_of_file(info.dli_fname)) rules.push_back({*lib, kRead});
  }
  rules.push_back({app_bundle(), kRead});
  if (folders.registry) {
    // The folder, not the file: the registry is replaced whole when it changes.
    rules.push_back({folders.registry->parent_path(), kRead});
    // A registry that does not load adds no extension rules, but its folder stays readable.
    if (auto plugins = ovek_system::plugins::load(*folders.registry)) {
      for (const auto& p : ovek_system::plugins::enabled_for(*plugins, tk::kTokenExtensionPoint)) {
        rules.push_back({p.path, kRead});
      }
    }
  }
  rules.push_back({card_settings(), kRead});
  // With the default socket this is /run/pcscd.
  rules.push_back({pcsc_socket().parent_path(), kConnect});

  // The host's lock file and its listening socket both live here.
  rules.push_back({folders.runtime, kRead | kWrite | kSockets});
  if (auto outbox = ovek_system::folders::metrics_outbox_folder()) rules.push_back({*outbox, kRead | kWrite});
  return rules;
}

std::unique_ptr<PinentryProcesses> confine_host(const PinentrySettings& pinentry, const HostFolders& folders) {
  if (sandbox::landlock_abi() == 0) {
    const auto result = sandbox::confine({});
    std::fprintf(stderr, "tarnveil-tokend: warning: %s; the host runs without its file-system confinement\n",
                 result.detail.c_str());
    return local_pinentry_processes(pinentry);
  }
  // The fork has to come before confine: a Landlock domain passes to child processes and cannot be
  // lifted, so a launcher forked later could not execute the dialog.
  auto launcher = PinentryLauncher::fork(pinentry);
  if (!launcher) {
    std::fputs("tarnveil-tokend: warning: cannot start the PIN dialog's launcher; the host runs unconfined\n",
               stderr);
    return local_pinentry_processes(pinentry);
  }
  const auto result = sandbox::confine(host_rules(folders));
  // The launcher is returned even when the rules were not applied, so dialogs run the same way.
  if (result.outcome != sandbox::Outcome::Applied) {
    std::fprintf(stderr, "tarnveil-tokend: warning: %s; the host runs without its file-system confinement\n",
                 result.detail.c_str());
  }
  return launcher;
}

}  // namespace tokend_host
