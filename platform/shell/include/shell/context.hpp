#pragma once
// The application context: everything the shell needs from the program's generated
// configuration. Built once before the event loop and read-only afterwards.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"

namespace shell {

struct PackageInfo {
  std::string name;         // "tarnveil-desktop"
  std::string version;      // "0.2.0"
  std::string description;
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;   // after "-" and "+"
};
// Semantic version "MAJOR.MINOR.PATCH[-pre][+build]"; none for anything else.
std::optional<Version> parse_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the asset table
  std::string title;
  int width = 800, height = 600;   // inner size, logical pixels
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
};

struct Icon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Context {
  std::string product_name;
  std::string identifier;  // the bundle identifier
  PackageInfo package;
  Version version;
  std::vector<WindowConfig> windows;
  Icon icon;
  std::string csp;                 // base policy, without script-src
  assets::AssetTable assets;
  nlohmann::json plugins = nlohmann::json::object();  // settings by plug-in name
  // Permission identifiers granted to each window label's page.
  std::vector<std::pair<std::string, std::vector<std::string>>> permissions;
};

// The permission that lets a page show its own window.
inline constexpr std::string_view kAllowShowWindow = "core:window:allow-show";

// The scheme and origin the shell serves the asset table from; the page is
// "app://index.html" and its assets resolve below that origin.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://index.html";
// The shell's loop-back origin of the command channel, named in the page policy.
inline constexpr std::string_view kIpcLoopbackOrigin = "http://ipc.localhost";

}  // namespace shell
