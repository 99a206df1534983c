#include "state.hpp"

namespace tarnveil_desktop_lib {

ovek_updater::Settings updater_settings(const shell::Context& context) {
  ovek_updater::Settings settings;
  settings.current_version = context.package.version;
  auto it = context.plugins.find("updater");
  if (it == context.plugins.end() || !it->is_object()) return settings;
  if (auto endpoints = it->find("endpoints"); endpoints != it->end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto pubkey = it->find("pubkey"); pubkey != it->end() && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  return settings;
}

}  // namespace tarnveil_desktop_lib
