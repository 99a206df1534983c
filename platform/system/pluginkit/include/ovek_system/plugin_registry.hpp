#pragma once
// The plug-in registry: which extension folders the user has registered, for which extension
// point, and whether each is elected for use. One JSON file in the user's data folder, written
// whole (temporary file, then rename) under a lock, so a reader never sees half a registry.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovek_system::plugins {

// The extension's own description inside its folder.
inline constexpr const char* kDescriptionFile = "Contents/Info.json";

enum class Election { Default, Use, Ignore };

// "default", "use" or "ignore" (as the registry file and the tool's -e write them); none else.
std::optional<Election> election_from(std::string_view text);

struct Plugin {
  std::string identifier;       // bundle identifier
  std::string extension_point;  // e.g. "com.apple.ctk-tokens"
  std::string version;
  std::string principal_class;
  std::string executable;       // file name of the shared object in Contents/MacOS
  std::string class_id;         // token class identifier, when the description gives one
  std::filesystem::path path;   // the extension folder, absolute
  Election election = Election::Default;

  // Elected for use or left to the default (which is use); not elected to be ignored.
  bool enabled() const { return election != Election::Ignore; }
};

// Reads the description in `folder`. The identifier and the extension point are required.
std::expected<Plugin, std::string> read_description(const std::filesystem::path& folder);

// OVEK_PLUGIN_REGISTRY when set, else "plugins.json" in the application data folder.
std::optional<std::filesystem::path> registry_path();

// Every registered plug-in; a missing file is an empty registry, a malformed one an error.
std::expected<std::vector<Plugin>, std::string> load(const std::filesystem::path& registry);

// Registers the folder from its description. Registering it again refreshes what the
// description says and keeps the user's election.
std::expected<Plugin, std::string> add(const std::filesystem::path& registry,
                                       const std::filesystem::path& folder);

// Unregisters the plug-ins registered from this folder (which may be gone already); how
// many there were.
std::expected<std::size_t, std::string> remove(const std::filesystem::path& registry,
                                               const std::filesystem::path& folder);

// Sets the election of every plug-in with this identifier; how many there were.
std::expected<std::size_t, std::string> elect(const std::filesystem::path& registry,
                                              const std::string& identifier, Election election);

// Registered and enabled plug-ins of one extension point, in registration order.
std::vector<Plugin> enabled_for(const std::vector<Plugin>& plugins,
                                const std::string& extension_point);

// One listing line (without the line feed): the election flag ("+" or "-"), four spaces,
// the identifier, a tab, the version in parentheses, a tab, the path.
std::string listing_line(const Plugin& plugin);

}  // namespace ovek_system::plugins
