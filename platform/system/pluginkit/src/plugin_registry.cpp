/*
 * Keeps the registered plug-ins in one JSON file and answers queries on them. A change follows one
 * path: take the lock, load the whole list, edit it in memory, save the whole list; nothing is
 * cached between calls. Loading takes no lock, because saving replaces the file by rename and a
 * reader gets either the old list or the new one. Adding and removing match entries by resolved
 * folder path, while electing matches by identifier, so one identifier registered from two folders
 * is two entries that are elected together.
 */
#include "ovek_system/plugin_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "ovek/utf8.hpp"
#include "ovek_system/folders.hpp"

namespace ovek_system::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A member of the wrong type counts as absent: both {"CFBundleVersion": 3} and {} give an empty
// string. Descriptions are read this leniently; registry entries go through from_json, which
// rejects the same input.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The words must stay those that election_from accepts, since from_json rejects an entry whose
// election it cannot read back, and load then fails for the whole registry.
const char* election_text(Election e) {
  switch (e) {
    case Election::Use: return "use";
    case Election::Ignore: return "ignore";
    case Election::Default: break;
  }
  return "default";
}

std::expected<std::string, std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return s.str();
}

// Writes exactly the eight string members that from_json demands, empty ones included. A key added
// to both makes registry files written without it fail to load.
json to_json(const Plugin& p) {
  return json{{"identifier", p.identifier},        {"extensionPoint", p.extension_point},
              {"version", p.version},              {"principalClass", p.principal_class},
              {"executable", p.executable},        {"classId", p.class_id},
              {"path", p.path.string()},           {"election", election_text(p.election)}};
}

// All keys are checked before any is read, because operator[] on a const json object requires the
// key to exist. Version, class and executable may be empty strings; the identifier and the path
// may not.
std::expected<Plugin, std::string> from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("a registry entry is not an object");
  for (const char* key : {"identifier", "extensionPoint", "version", "principalClass", "executable",
                          "classId", "path", "election"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
      return std::unexpected(std::string("a registry entry lacks \"") + key + "\"");
    }
  }
  Plugin p;
  p.identifier = j["identifier"];
  p.extension_point = j["extensionPoint"];
  p.version = j["version"];
  p.principal_class = j["principalClass"];
  p.executable = j["executable"];
  p.class_id = j["classId"];
  p.path = j["path"].get<std::string>();
  auto e = election_from(j["election"].get_ref<const std::string&>());
  if (!e || p.identifier.empty() || p.path.empty()) {
    return std::unexpected("a registry entry is malformed");
  }
  p.election = *e;
  return p;
}

// Held across a read-modify-write so two registrations do not lose one another.
class RegistryLock {
 public:
  static std::expected<RegistryLock, std::string> take(const fs::path& registry) {
    std::error_code ec;
    fs::create_directories(registry.parent_path(), ec);
    // The lock is on a file of its own because save renames a new file over the registry: a lock
    // on the registry itself would stay with the replaced file, and the next writer would lock the
    // new one at once.
    const fs::path lock = registry.string() + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot open " + lock.string() + ": " + std::strerror(errno));
    // Waits without a time limit for the other holder. Each call opens its own descriptor, so
    // flock also keeps two threads of one process apart. A signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        return std::unexpected("cannot lock " + lock.string());
      }
    }
    return RegistryLock(fd);
  }
  // The lock is moved into the std::expected that take returns. Clearing the source keeps its
  // destructor from closing the descriptor, which would release the lock before the caller had
  // used it.
  RegistryLock(RegistryLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RegistryLock& operator=(RegistryLock&&) = delete;
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Callers hold the RegistryLock from before their load until this returns; otherwise a list read
// earlier could replace a newer one.
std::expected<void, std::string> save(const fs::path& registry, const std::vector<Plugin>& plugins) {
  json list = json::array();
  for (const Plugin& p : plugins) list.push_back(to_json(p));
  std::string text;
  try {
    text = json{{"plugins", list}}.dump(2) + "\n";
  } catch (const json::exception&) {
    // Only text that is not UTF-8 makes the writer fail; nothing is written then.
    return std::unexpected("cannot write " + registry.string() + ": an entry is not UTF-8 text");
  }

  std::random_device rd;
  // The temporary file lies beside the registry because rename replaces a file in one step only
  // within a file system. Process 4242 drawing 17 writes "plugins.json.4242-17.tmp".
  const fs::path temporary =
      registry.string() + "." + std::to_string(getpid()) + "-" + std::to_string(rd()) + ".tmp";
  // O_EXCL refuses a name already in use instead of writing into that file. The 0600 mode stays
  // with the file through the rename, so it becomes the registry's mode.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + temporary.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  // A write may take only part of the text: of 1000 bytes, if 600 are taken, done becomes 600 and
  // the next call offers the remaining 400.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the registry's name is not given to a file whose
  // content failed to reach the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even when ok is already false; the other way round, the
  // short circuit would leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), registry.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + registry.string() + ": " + why);
  }
  return {};
}

}  // namespace

// The match is exact and case-sensitive: "Use" and an empty text both give no value.
std::optional<Election> election_from(std::string_view text) {
  if (text == "use") return Election::Use;
  if (text == "ignore") return Election::Ignore;
  if (text == "default") return Election::Default;
  return std::nullopt;
}

std::expected<Plugin, std::string> read_description(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(folder.string() + " is not a folder");
  auto text = read_text(folder / kDescriptionFile);
  if (!text) return std::unexpected(text.error());
  json d = json::parse(*text, nullptr, false);
  if (d.is_discarded() || !d.is_object()) {
    return std::unexpected(folder.string() + "/" + kDescriptionFile + " is not a JSON object");
  }
  Plugin p;
  p.identifier = text_member(d, "CFBundleIdentifier");
  p.version = text_member(d, "CFBundleShortVersionString");
  // The short version wins, then the bundle version, then "0": a description with only
  // "CFBundleVersion": "7" gives "7". The listing therefore never shows empty parentheses.
  if (p.version.empty()) p.version = text_member(d, "CFBundleVersion");
  if (p.version.empty()) p.version = "0";
  p.executable = text_member(d, "CFBundleExecutable");
  if (auto ext = d.find("NSExtension"); ext != d.end() && ext->is_object()) {
    p.extension_point = text_member(*ext, "NSExtensionPointIdentifier");
    p.principal_class = text_member(*ext, "NSExtensionPrincipalClass");
    if (auto attrs = ext->find("NSExtensionAttributes"); attrs != ext->end() && attrs->is_object()) {
      p.class_id = text_member(*attrs, "com.apple.ctk.class-id");
    }
  }
  if (p.identifier.empty()) return std::unexpected("the description gives no CFBundleIdentifier");
  if (p.extension_point.empty()) {
    return std::unexpected("the description gives no NSExtensionPointIdentifier");
  }
  for (const std::string* t : {&p.identifier, &p.version, &p.extension_point}) {
    // They are printed one per line in the listing; keep the line form intact.
    if (t->find_first_of("\t\r\n") != std::string::npos) {
      return std::unexpected("the description holds a tab or line break in a name");
    }
  }
  // Links, "." and ".." are resolved here, because add and remove compare paths for equality to
  // find an entry.
  p.path = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::unexpected("cannot resolve " + folder.string());
  // A tab is allowed here, unlike in the names above: the path is the last column of a listing
  // line, so only a line break would split it.
  if (p.path.string().find_first_of("\r\n") != std::string::npos) {
    return std::unexpected("the folder's path holds a line break");
  }
  // The registry is JSON text: a path it cannot hold as it is would name another folder.
  if (!ovek::utf8::valid(p.path.string())) {
    return std::unexpected("the folder's path is not UTF-8 text: " + ovek::utf8::lossy(p.path.string()));
  }
  return p;
}

std::optional<fs::path> registry_path() {
  // A variable that is set but empty counts as unset.
  if (const char* e = std::getenv("OVEK_PLUGIN_REGISTRY"); e && *e) return fs::path(e);
  auto data = folders::app_data_folder();
  if (!data) return std::nullopt;
  return *data / "plugins.json";
}

std::expected<std::vector<Plugin>, std::string> load(const fs::path& registry) {
  std::error_code ec;
  if (!fs::exists(registry, ec)) return std::vector<Plugin>{};
  auto text = read_text(registry);
  if (!text) return std::unexpected(text.error());
  json j = json::parse(*text, nullptr, false);
  // An existing file with no content is not valid JSON and so is an error, unlike a missing file.
  if (j.is_discarded() || !j.is_object() || !j.contains("plugins") || !j["plugins"].is_array()) {
    return std::unexpected(registry.string() + " is not a plug-in registry");
  }
  std::vector<Plugin> out;
  for (const json& entry : j["plugins"]) {
    auto p = from_json(entry);
    // One bad entry fails the whole load. Skipping it would make the next save drop it from the
    // file.
    if (!p) return std::unexpected(registry.string() + ": " + p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::expected<Plugin, std::string> add(const fs::path& registry, const fs::path& folder) {
  // The description is read before the lock is taken, so a refused folder creates neither the
  // registry's folder nor its lock file.
  auto described = read_description(folder);
  if (!described) return described;
  auto lock = RegistryLock::take(registry);
  if (!lock) return std::unexpected(lock.error());
  auto plugins = load(registry);
  if (!plugins) return std::unexpected(plugins.error());
  Plugin fresh = *described;
  bool found = false;
  for (Plugin& p : *plugins) {
    if (p.path == fresh.path) {
      // The election must be copied before the entry is overwritten, as a fresh description
      // carries Election::Default.
      fresh.election = p.election;
      p = fresh;
      found = true;
    }
  }
  if (!found) plugins->push_back(fresh);
  if (auto s = save(registry, *plugins); !s) return std::unexpected(s.error());
  return fresh;
}

std::expected<std::size_t, std::string> remove(const fs::path& registry, const fs::path& folder) {
  std::error_code ec;
  // Resolved as registration resolved it, so a relative or linked path names the same entry.
  const fs::path path = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::unexpected("cannot resolve " + folder.string());
  // Checked before the lock, since taking the lock would create the folder and the lock file just
  // to find nothing to remove.
  if (!fs::exists(registry, ec)) return 0;
  auto lock = RegistryLock::take(registry);
  if (!lock) return std::unexpected(lock.error());
  auto plugins = load(registry);
  if (!plugins) return std::unexpected(plugins.error());
  const auto before = plugins->size();
  std::erase_if(*plugins, [&](const Plugin& p) { return p.path == path; });
  const std::size_t count = before - plugins->size();
  if (count == 0) return 0;
  if (auto s = save(registry, *plugins); !s) return std::unexpected(s.error());
  return count;
}

std::expected<std::size_t, std::string> elect(const fs::path& registry,
                                              const std::string& identifier, Election election) {
  auto lock = RegistryLock::take(registry);
  if (!lock) return std::unexpected(lock.error());
  auto plugins = load(registry);
  if (!plugins) return std::unexpected(plugins.error());
  std::size_t count = 0;
  for (Plugin& p : *plugins) {
    if (p.identifier == identifier) {
      p.election = election;
      ++count;
    }
  }
  // An unknown identifier gives zero rather than an error, and the file is not rewritten.
  if (count == 0) return 0;
  if (auto s = save(registry, *plugins); !s) return std::unexpected(s.error());
  return count;
}

std::vector<Plugin> enabled_for(const std::vector<Plugin>& plugins,
                                const std::string& extension_point) {
  std::vector<Plugin> out;
  for (const Plugin& p : plugins) {
    // The extension point must match exactly. An entry left at the default election is included.
    if (p.extension_point == extension_point && p.enabled()) out.push_back(p);
  }
  return out;
}

// A default election shows "+" just like "use": "+    org.example.a\t(1.2.3)\t/ext/A.appex".
std::string listing_line(const Plugin& p) {
  return std::string(p.enabled() ? "+" : "-") + "    " + p.identifier + "\t(" + p.version + ")\t" +
         p.path.string();
}

}  // namespace ovek_system::plugins
