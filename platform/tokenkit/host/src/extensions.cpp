#include "extensions.hpp"

#include <cstdio>

#include "ovek_system/plugin_registry.hpp"

namespace tokend_host {

LoadedExtensions load_token_extensions(const std::filesystem::path& registry) {
  LoadedExtensions out;
  auto plugins = ovek_system::plugins::load(registry);
  if (!plugins) {
    std::fprintf(stderr, "tarnveil-tokend: %s\n", plugins.error().c_str());
    return out;
  }
  for (const auto& p : ovek_system::plugins::enabled_for(*plugins, tk::kTokenExtensionPoint)) {
    auto extension = tk::Extension::load(p.path);
    if (!extension) {
      std::fprintf(stderr, "tarnveil-tokend: cannot load %s: %s\n", p.path.c_str(), extension.error().c_str());
      continue;
    }
    if (!(*extension)->driver()) {
      std::fprintf(stderr, "tarnveil-tokend: %s has no token driver\n", p.path.c_str());
      continue;
    }
    out.drivers.push_back({(*extension)->driver(), (*extension)->description().token_class_id});
    out.extensions.push_back(std::move(*extension));
  }
  return out;
}

}  // namespace tokend_host
