/*
 * Fetches an update feed and installs the archive it offers by exchanging whole app trees in one
 * rename. Updater::create() validates the settings once; check() turns a newer feed entry into an
 * Update; download_and_install() then downloads, verifies, unpacks, checks and exchanges, in that
 * order, so that a failure before the exchange leaves the installed tree as it was. Updater and
 * Update are handles on shared constant data. The temporary file and the staging folder both lie
 * in the installed tree's parent, because a rename works only within one file system. restart()
 * replaces the process with the installed program.
 */
#include "ovek_updater/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "bundle.hpp"
#include "http.hpp"
#include "manifest.hpp"
#include "minisign.hpp"
#include "ovek/unique_fd.hpp"
#include "semver.hpp"
#include "tree.hpp"
#include "unpack.hpp"

namespace ovek_updater {

// Filled in by create() and then shared as const. The running version is kept twice: as text in
// settings for messages, and parsed in current for comparing.
struct Updater::Data {
  Settings settings;
  detail::PublicKey key;
  detail::Version current;
};

// What check() saw in the feed. The install uses this url and signature without fetching the feed
// again, and the shared pointer keeps the key and settings alive after the Updater is gone.
struct Update::Data {
  std::shared_ptr<const Updater::Data> updater;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  detail::Signature signature;
};

namespace {

// Relative to the tree. install_tree() spells the same three names out, so both places must change
// together.
constexpr const char* kProgram = "Contents/MacOS/tarnveil-desktop";

Error fail(std::string message) { return Error{std::move(message)}; }

std::string errno_text() { return std::strerror(errno); }

// The values are positional and must follow the field order of HttpLimits. Only size and total
// time differ between the feed and the archive.
detail::HttpLimits limits_of(const Settings& s, std::uint64_t max_bytes, long total_timeout) {
  return {s.ca_file, max_bytes, s.connect_timeout_seconds, s.stall_timeout_seconds, total_timeout};
}

// A file no other process can open by name: unnamed where the file system allows it,
// otherwise created private and unlinked at once (locked first, so that a clean-up that
// runs meanwhile leaves it alone).
int private_file_in(const std::filesystem::path& folder) {
  // Opened for reading too, because the digest and the unpacking read the download back through
  // this same descriptor.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unsupported lead to the named file; a kernel that does
  // not know the flag reports EISDIR. Any other error, such as EACCES, goes back as -1 with errno
  // still set for the caller's message.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (folder / (std::string(detail::kDownloadPrefix) + "XXXXXX")).string();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    detail::lock_exclusively(fd);
    unlink(name.c_str());
  }
  return fd;
}

// This install's staging folder beside the installed tree: locked while it lives, so that
// another install's clean-up leaves it alone, and removed with whatever it holds when it
// goes (the new tree after a failure, the old one after the swap).
class Staging {
 public:
  static std::expected<Staging, std::string> create(const std::filesystem::path& parent) {
    std::string name = (parent / (std::string(detail::kStagingPrefix) + "XXXXXX")).string();
    if (!mkdtemp(name.data())) return std::unexpected(errno_text());
    // Takes ownership before the lock is tried, so that a failed open or lock removes the folder
    // again on return.
    Staging staging(name);
    staging.lock_.reset(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.lock_.valid() || !detail::lock_exclusively(staging.lock_.get())) {
      return std::unexpected(errno_text());
    }
    return staging;
  }
  // The source's path must end up empty: its destructor still runs, and would otherwise delete the
  // folder that the new object now owns.
  Staging(Staging&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  Staging& operator=(Staging&&) = delete;
  // The body runs before the members are destroyed, so the folder is removed while its lock is
  // still held.
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links, never follows them
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  ovek::UniqueFd lock_;
};

// Flushes a folder's entries (the names exchanged) to the disk; best effort.
void flush_folder(const std::filesystem::path& folder) {
  ovek::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

}  // namespace

// Chosen at compile time, so a 32-bit build on a 64-bit machine asks for the 32-bit update. The
// text must equal a key under the manifest's platforms.
const char* current_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__linux__) && defined(__i386__)
  return "linux-i686";
#elif defined(__linux__) && defined(__arm__)
  return "linux-armv7";
#else
#error "unknown update target"
#endif
}

// ---- Updater

Updater::Updater(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const Settings& Updater::settings() const { return data_->settings; }

// Stops at the first bad setting, so an Updater exists only once its key and running version have
// been parsed.
std::expected<Updater, Error> Updater::create(Settings settings) {
  if (settings.endpoints.size() != 1) {
    return std::unexpected(fail("the updater needs exactly one feed address"));
  }
  const std::string& endpoint = settings.endpoints.front();
  if (!detail::is_https_url(endpoint)) {
    return std::unexpected(fail("the feed address is not an https address: " + endpoint));
  }
  std::string_view path = endpoint;
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.ends_with("/latest.json")) {
    return std::unexpected(fail("the feed address does not end in /latest.json: " + endpoint));
  }
  auto key = detail::parse_public_key_setting(settings.pubkey);
  if (!key) return std::unexpected(fail(key.error()));
  auto current = detail::parse_version(settings.current_version);
  if (!current) {
    return std::unexpected(
        fail("the running version is not a semantic version: " + settings.current_version));
  }
  if (settings.target.empty()) settings.target = current_target();
  auto data = std::make_shared<Data>();
  // endpoint and path refer into settings, so neither may be used after this move.
  data->settings = std::move(settings);
  data->key = *key;
  data->current = *current;
  return Updater(std::move(data));
}

std::expected<std::optional<Update>, Error> Updater::check() const {
  const Settings& s = data_->settings;
  // Clears what earlier installs left behind. Not finding the tree is no reason to fail the check.
  if (auto tree = install_tree(s)) detail::remove_stale_staging(tree->parent_path());
  auto text = detail::fetch_text(s.endpoints.front(),
                                 limits_of(s, s.max_manifest_bytes, s.check_timeout_seconds));
  if (!text) return std::unexpected(fail(text.error()));
  auto manifest = detail::parse_manifest(*text);
  if (!manifest) return std::unexpected(fail("invalid update manifest: " + manifest.error()));
  // Equal or older is a success without an update: a feed at 0.3.0 against a running 0.3.0
  // compares as 0 and gives an empty optional. Coming before the platform lookup, this lets an
  // up-to-date program pass even when the feed has no entry for its target.
  if (detail::compare(manifest->version, data_->current) <= 0) return std::optional<Update>{};
  auto entry = manifest->platforms.find(s.target);
  if (entry == manifest->platforms.end()) {
    return std::unexpected(fail("the update manifest has no entry for " + s.target));
  }
  auto update = std::make_shared<Update::Data>();
  update->updater = data_;
  update->version = manifest->version_text;
  update->notes = manifest->notes;
  update->pub_date = manifest->pub_date;
  update->url = entry->second.url;
  update->signature = entry->second.signature;
  return std::optional<Update>(Update(std::move(update)));
}

// ---- Update

Update::Update(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
const std::string& Update::version() const { return data_->version; }
const std::string& Update::current_version() const {
  return data_->updater->settings.current_version;
}
const std::string& Update::notes() const { return data_->notes; }
const std::string& Update::pub_date() const { return data_->pub_date; }
const std::string& Update::url() const { return data_->url; }

std::expected<void, Error> Update::download_and_install(const ProgressFn& on_chunk,
                                                        const DownloadFinishedFn& on_finished) const {
  // Whatever throws below (a full disk in a library, memory) is a failed install too; the
  // staging folder goes with the stack.
  try {
    return install(on_chunk, on_finished);
  } catch (const std::exception& e) {
    return std::unexpected(fail(std::string("the install stopped: ") + e.what()));
  } catch (...) {
    return std::unexpected(fail("the install stopped"));
  }
}

// Each early return relies on the destructors of `file` and `staging` to clean up.
std::expected<void, Error> Update::install(const ProgressFn& on_chunk,
                                           const DownloadFinishedFn& on_finished) const {
  const Settings& s = data_->updater->settings;
  auto tree = install_tree(s);
  if (!tree) return std::unexpected(tree.error());
  const std::filesystem::path parent = tree->parent_path();
  detail::remove_stale_staging(parent);

  ovek::UniqueFd file(private_file_in(parent));
  if (!file.valid()) {
    return std::unexpected(fail("cannot write beside the installed program in " + parent.string() +
                                ": " + errno_text()));
  }
  if (auto r = detail::download_to_fd(data_->url,
                                      limits_of(s, s.max_download_bytes, s.download_timeout_seconds),
                                      file.get(), on_chunk);
      !r) {
    return std::unexpected(fail("download failed: " + r.error()));
  }
  // Runs before the signature is checked, so it tells that the bytes have arrived, not that the
  // update is accepted.
  if (on_finished) on_finished();

  // The digest and the unpacking read the same unnamed file, which only this process holds.
  auto digest = detail::blake2b512_of_fd(file.get());
  if (!digest) return std::unexpected(fail("cannot read the download: " + digest.error()));
  // Must stay ahead of unpack(), so that the archive reader gets no bytes before their signature
  // has been verified.
  if (auto r = detail::verify(data_->updater->key, data_->signature, *digest); !r) {
    return std::unexpected(fail("signature verification failed: " + r.error()));
  }

  auto staging = Staging::create(parent);
  if (!staging) {
    return std::unexpected(fail("cannot write beside the installed program in " + parent.string() +
                                ": " + staging.error()));
  }
  if (auto r = detail::unpack(file.get(), staging->path(), {s.max_unpacked_bytes, s.max_entries}); !r) {
    return std::unexpected(fail("cannot unpack the update: " + r.error()));
  }
  const std::filesystem::path fresh = staging->path() / detail::kTreeName;
  struct stat st{};
  // lstat does not follow a link in the program's place, so such a link fails the regular-file
  // test. Without the owner's execute bit, restart() could not be expected to start it.
  if (lstat((fresh / kProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    return std::unexpected(fail(std::string("the update holds no program ") + detail::kTreeName +
                                "/" + kProgram));
  }
  // The signature covers the bytes, not the feed's word on their version: the tree's own
  // declaration must be the offered version, and newer than what runs.
  auto declared = detail::declared_version(fresh);
  if (!declared) return std::unexpected(fail(declared.error()));
  // Compared as text, so build metadata must agree too: 0.3.0+a is not accepted for an offered
  // 0.3.0.
  if (*declared != data_->version) {
    return std::unexpected(fail("the update declares the version " + *declared + ", but the feed offered " +
                                data_->version));
  }
  auto parsed = detail::parse_version(*declared);
  if (!parsed || detail::compare(*parsed, data_->updater->current) <= 0) {
    return std::unexpected(fail("the update's version " + *declared + " is not newer than the running version " +
                                s.current_version));
  }
  // Must finish before the exchange, or a power loss could leave the installed name on files that
  // had not reached the disk.
  if (auto r = detail::check_and_flush_tree(fresh); !r) {
    return std::unexpected(fail("the unpacked update is refused: " + r.error()));
  }
  // One step: the installed name holds either the old tree or the new one.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree->c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(fail("cannot replace " + tree->string() + ": " + errno_text()));
  }
  // The exchange changed an entry in each of these two folders, so both are flushed.
  flush_folder(parent);
  flush_folder(staging->path());
  return {};  // the staging folder, now holding the old tree, goes with `staging`
}

// ---- install tree and restart

std::expected<std::filesystem::path, Error> install_tree(const Settings& settings) {
  std::filesystem::path tree = settings.install_tree;
  if (tree.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fail("cannot find the running program: " + ec.message()));
    // Three steps up: /opt/Ovek.app/Contents/MacOS/tarnveil-desktop gives /opt/Ovek.app. The names
    // on the way are checked next, so that a program run from elsewhere does not offer some
    // unrelated folder for replacement.
    tree = exe.parent_path().parent_path().parent_path();
    if (exe.filename() != "tarnveil-desktop" || exe.parent_path().filename() != "MacOS" ||
        exe.parent_path().parent_path().filename() != "Contents") {
      return std::unexpected(fail("the running program " + exe.string() +
                                  " is not inside an installed " + detail::kTreeName));
    }
  }
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(tree, ec), ec);
  if (ec) return std::unexpected(fail("cannot find the installed tree " + tree.string() + ": " + ec.message()));
  struct stat st{};
  // weakly_canonical also accepts a path that does not exist, so this is what proves that the
  // folder is there.
  if (lstat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fail("the installed tree " + canonical.string() + " is not a folder"));
  }
  return canonical;
}

// Does not return: the process either becomes the installed program or ends with a failure status.
void restart(const Settings& settings) {
  auto tree = install_tree(settings);
  if (!tree) {
    std::fprintf(stderr, "tarnveil-desktop: restart failed: %s\n", tree.error().message.c_str());
    std::fflush(nullptr);
    _exit(EXIT_FAILURE);
  }
  const std::string program = (*tree / kProgram).string();
  // The arguments this process was started with, after its own name.
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL, and empty ones are kept: "app\0--x\0\0" yields "app", "--x" and
  // "". A last piece without its NUL runs to the end of the text.
  for (std::size_t pos = 0; pos < all.size();) {
    auto end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<char*> argv;
  // argv only points into `program` and `args`, so neither may change or go before execv. The full
  // path takes the place of the old first argument, which the loop skips by starting at 1.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // A successful execv discards the stdio buffers, so unwritten output has to go out first.
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  std::fprintf(stderr, "tarnveil-desktop: cannot start %s: %s\n", program.c_str(), errno_text().c_str());
  // Reached only when execv fails. _exit runs no exit handlers or static destructors.
  _exit(EXIT_FAILURE);
}

}  // namespace ovek_updater
