#include "extensions.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "ovek_system/plugin_registry.hpp"

namespace tokend_host {

std::optional<std::vector<Driver>> ExtensionRegistry::changed() {
  std::lock_guard lock(mutex_);
  if (!registry_) {
    if (seen_) return std::nullopt;
    seen_ = Seen{};
    return std::vector<Driver>{};
  }
  // The registry is replaced whole (a new file renamed over the old), so its identity and
  // time tell every change; a look at them costs one stat per request.
  Seen now;
  struct stat st{};
  if (::stat(registry_->c_str(), &st) == 0) {
    now = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  if (seen_ && *seen_ == now) return std::nullopt;
  seen_ = now;

  auto plugins = ovek_system::plugins::load(*registry_);
  if (!plugins) {
    std::fprintf(stderr, "tarnveil-tokend: %s\n", plugins.error().c_str());
    return std::nullopt;
  }
  std::vector<Driver> drivers;
  for (const auto& p : ovek_system::plugins::enabled_for(*plugins, tk::kTokenExtensionPoint)) {
    auto& extension = loaded_[p.path];
    if (!extension) {
      auto made = tk::Extension::load(p.path);
      if (!made) {
        std::fprintf(stderr, "tarnveil-tokend: cannot load %s: %s\n", p.path.c_str(), made.error().c_str());
        loaded_.erase(p.path);
        continue;
      }
      extension = std::move(*made);
    }
    if (!extension->driver()) {
      std::fprintf(stderr, "tarnveil-tokend: %s has no token driver\n", p.path.c_str());
      continue;
    }
    drivers.push_back({extension->driver(), extension->description().token_class_id});
  }
  return drivers;
}

}  // namespace tokend_host
