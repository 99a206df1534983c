#pragma once
// The token drivers of the extensions that the plug-in registry lists as registered and
// enabled for "com.apple.ctk-tokens".

#include <filesystem>
#include <memory>
#include <vector>

#include "tk/extension.hpp"
#include "token_host.hpp"

namespace tokend_host {

struct LoadedExtensions {
  std::vector<std::shared_ptr<tk::Extension>> extensions;  // kept loaded for the host's life
  std::vector<Driver> drivers;
};

// Each failure (a registry that does not read, a folder that does not load) is reported on
// stderr and skipped.
LoadedExtensions load_token_extensions(const std::filesystem::path& registry);

}  // namespace tokend_host
