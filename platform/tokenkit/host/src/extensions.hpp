#pragma once
// The token drivers of the extensions that the plug-in registry lists as registered and
// enabled for "com.apple.ctk-tokens", kept up to date with the registry while the host runs.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tk/extension.hpp"
#include "token_host.hpp"

namespace tokend_host {

class ExtensionRegistry {
 public:
  // None: no registry for this user (no extension is ever loaded).
  explicit ExtensionRegistry(std::optional<std::filesystem::path> registry) : registry_(std::move(registry)) {}

  // The drivers of the registered and enabled extensions, when the registry file changed
  // since the last call (the first call always answers). A registry that does not read keeps
  // what was loaded; an extension that does not load is left out. Each failure is reported
  // on stderr, once per change of the file. Extensions are never unloaded: one removed or
  // disabled only loses its driver, and comes back from memory when enabled again.
  std::optional<std::vector<Driver>> changed();

 private:
  struct Seen {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Seen& o) const {
      return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
  };

  std::optional<std::filesystem::path> registry_;
  std::mutex mutex_;
  std::optional<Seen> seen_;
  std::map<std::filesystem::path, std::shared_ptr<tk::Extension>> loaded_;  // by folder
};

}  // namespace tokend_host
