/*
 * Turns the configuration's updater entry into updater settings, whether or not the plug-in is
 * registered. The shell passes the entry to the plug-in's initialize, which parses and keeps it.
 * Lookups through the app prefer that kept copy and otherwise parse the configuration again.
 */
#include "state.hpp"

namespace tarnveil_desktop_lib {

ovek_updater::Settings updater_settings(const shell::Json& entry, const std::string& version) {
  ovek_updater::Settings settings;
  settings.current_version = version;
  if (!entry.is_object()) return settings;
  // Wrong types are skipped, not reported: ["a", 5, "b"] yields the endpoints a and b, in that
  // order.
  if (auto endpoints = entry.find("endpoints"); endpoints != entry.end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto pubkey = entry.find("pubkey"); pubkey != entry.end() && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  return settings;
}

ovek_updater::Settings updater_settings(const shell::Context& context) {
  auto it = context.plugins.find(kUpdaterPlugin);
  // A missing entry becomes JSON null, which leaves only the version set.
  return updater_settings(it == context.plugins.end() ? shell::Json() : shell::Json(*it), context.package.version);
}

namespace {

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return kUpdaterPlugin; }
  void initialize(shell::App& app, const shell::Json& settings) override {
    settings_ = updater_settings(settings, app.package_info().version);
  }
  const ovek_updater::Settings& settings() const { return settings_; }

 private:
  ovek_updater::Settings settings_;
};

}  // namespace

std::unique_ptr<shell::Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

ovek_updater::Settings updater_settings(const shell::App& app) {
  // The cast also yields null for a plug-in of another class under this name, so that case falls
  // back too.
  if (auto* plugin = dynamic_cast<const UpdaterPlugin*>(app.plugin(kUpdaterPlugin))) return plugin->settings();
  return updater_settings(app.context());
}

}  // namespace tarnveil_desktop_lib
