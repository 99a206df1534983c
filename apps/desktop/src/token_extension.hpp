#pragma once
// Registration of the bundled token extension with the plug-in registry, and the probe of
// its state that the card panel asks when no token of ours is in the keychain.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnveil_desktop_lib::token_extension {

// Registers the extension inside the running bundle on a background thread; returns at once.
void register_in_background();

// 0: an extension of ours is registered and not disabled (or the tool failed); 1: none is
// registered; 2: every registered one is disabled. Blocks until the tool has ended.
std::uint8_t extension_state();

// The pieces, with the tool and the executable as parameters (tests use fakes).
std::filesystem::path pluginkit_path();
// The "Contents/PlugIns/TarnveilToken.appex" folder beside "Contents/MacOS/<executable>",
// when the executable runs from inside a bundle and the folder exists.
std::optional<std::filesystem::path> bundled_extension(const std::filesystem::path& executable);
// Registers `extension` with `tool` on a new thread; returns at once.
void register_in_background(const std::filesystem::path& tool, const std::filesystem::path& extension);
std::uint8_t extension_state(const std::filesystem::path& tool);
// The state read from the tool's listing (the tool having succeeded).
std::uint8_t state_from_listing(std::string_view output);

}  // namespace tarnveil_desktop_lib::token_extension
