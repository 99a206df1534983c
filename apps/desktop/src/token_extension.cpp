/*
 * Registers the bundled token extension through the registry tool and works out its state from the
 * tool's listing. Registration finds the bundle from the running executable's path and runs the
 * tool on a detached thread, where failures are only logged. The state probe runs the tool on the
 * caller's thread and reduces the lines about our own extensions to one number.
 */
#include "token_extension.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "ovek/utf8.hpp"
#include "shell/log.hpp"
#include "ovek_system/process.hpp"

#ifndef TARNVEIL_PLUGINKIT_PATH
#error "TARNVEIL_PLUGINKIT_PATH must name the plug-in registry tool"
#endif

namespace tarnveil_desktop_lib::token_extension {
namespace {

constexpr std::string_view kTarget = "tarnveil_desktop_lib::token_extension";
constexpr std::string_view kOwnPrefix = "com.velmora.tarnveil.";
constexpr std::string_view kTokenSuffix = ".token";

// The prefix's last dot may also be the suffix's first, so the prefix followed by just "token"
// matches.
bool is_own_token_extension(std::string_view identifier) {
  return identifier.starts_with(kOwnPrefix) && identifier.ends_with(kTokenSuffix);
}

// The bundle identifier of one listing line: after the election flag and any white space,
// up to the first tab, space or "(".
std::string identifier_of(std::string_view line) {
  // The first character is dropped whatever it is, so a line must carry its flag column, even if
  // that is a space.
  std::size_t i = 0;
  (void)ovek::utf8::next(line, i);  // the flag
  std::string_view rest = ovek::utf8::trim_start(line.substr(i));
  std::size_t end = rest.find_first_of("\t (");
  return std::string(rest.substr(0, end));
}

}  // namespace

std::filesystem::path pluginkit_path() { return TARNVEIL_PLUGINKIT_PATH; }

std::optional<std::filesystem::path> bundled_extension(const std::filesystem::path& executable) {
  auto folder = executable.parent_path();
  if (folder.filename() != "MacOS") return std::nullopt;
  auto contents = folder.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  auto extension = contents / "PlugIns" / "TarnveilToken.appex";
  // With the error code, a failed lookup gives no extension instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(extension, ec)) return std::nullopt;
  return extension;
}

void register_in_background(const std::filesystem::path& tool, const std::filesystem::path& extension) {
  // The paths are captured by value because the caller's references may be gone before the thread
  // runs.
  std::thread([tool, extension] {
    auto finished = ovek_system::process::run(tool, {"-a", extension.string()});
    if (!finished) {
      shell::log::warn(kTarget, "could not run pluginkit: " + finished.error());
    } else if (!finished->success()) {
      shell::log::warn(kTarget, "pluginkit -a exited with " + finished->status_text());
    }
  }).detach();
}

void register_in_background() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto extension = bundled_extension(executable);
  if (!extension) return;
  register_in_background(pluginkit_path(), *extension);
}

std::uint8_t state_from_listing(std::string_view output) {
  const std::string text = ovek::utf8::lossy(output);
  // The views below point into this text, so it must outlive the loop.
  std::string_view rest = text;
  std::uint8_t state = 1;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!is_own_token_extension(identifier_of(line))) continue;
    // One extension that is not disabled settles the answer. With "-" on our first line and "+" on
    // our second, the state goes from 1 to 2, then 0 is returned.
    if (line.front() != '-') return 0;
    state = 2;
  }
  return state;
}

std::uint8_t extension_state(const std::filesystem::path& tool) {
  auto finished = ovek_system::process::run_captured(tool, {"-m", "-p", "com.apple.ctk-tokens"});
  // A failed probe reads as 0, so 1 and 2 always come from a listing that succeeded.
  if (!finished || !finished->success()) return 0;
  return state_from_listing(finished->out);
}

std::uint8_t extension_state() { return extension_state(pluginkit_path()); }

}  // namespace tarnveil_desktop_lib::token_extension
