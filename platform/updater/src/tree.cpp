/*
 * Checks an unpacked tree and writes it through to the disk, and clears away what earlier installs
 * left behind. The walk keeps a queue of folder paths and opens each one again from the root
 * descriptor without passing a link, so few descriptors are open at once even in a deep tree.
 * Clean-up depends on locks: an install holds one on its own staging folder or download, and
 * whatever can be locked here is taken as abandoned.
 */
#include "tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "ovek/unique_fd.hpp"

namespace ovek_updater::detail {
namespace {

// The mode 0755 passes; 0775 fails for its group write bit and 04755 for set-user-id.
constexpr mode_t kRefusedBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

// Opens `path` below `dir_fd` through no link at any step.
int open_beneath(int dir_fd, const std::string& path, std::uint64_t flags) {
  // Zeroed first, because openat2 refuses a call with stray values in fields it does not use.
  open_how how{};
  how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path stands for the root folder itself and is opened as ".". On failure the result is
  // -1 with errno set.
  return static_cast<int>(syscall(SYS_openat2, dir_fd, path.empty() ? "." : path.c_str(), &how, sizeof how));
}

std::string mode_text(mode_t mode) {
  char out[16];
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
  return out;
}

std::string shown(const std::string& rel) { return rel.empty() ? "the tree's folder" : "\"" + rel + "\""; }

std::expected<void, std::string> check_mode(const std::string& rel, const struct stat& st) {
  if ((st.st_mode & kRefusedBits) != 0) {
    return std::unexpected(shown(rel) + " has the mode " + mode_text(st.st_mode));
  }
  return {};
}

std::expected<void, std::string> flush(int fd, const std::string& rel) {
  if (fsync(fd) != 0) return std::unexpected("cannot flush " + shown(rel) + ": " + std::strerror(errno));
  return {};
}

// The names in an open folder, "." and ".." left out.
std::expected<std::vector<std::string>, std::string> names_in(int dir_fd, const std::string& rel) {
  // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
  // and the caller keeps its own.
  int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return std::unexpected("cannot list " + shown(rel) + ": " + std::strerror(errno));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may change errno.
  const int e = errno;
  closedir(dir);
  if (e != 0) return std::unexpected("cannot list " + shown(rel) + ": " + std::strerror(e));
  return out;
}

}  // namespace

std::expected<void, std::string> check_and_flush_tree(const std::filesystem::path& tree) {
  // With O_NOFOLLOW a link in place of the tree's own folder is refused.
  ovek::UniqueFd root(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return std::unexpected("the tree's folder cannot be opened: " + std::string(std::strerror(errno)));
  // Folders by path below the root, one open at a time, however deep the tree.
  std::deque<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.front());
    folders.pop_front();
    ovek::UniqueFd dir(open_beneath(root.get(), rel, O_RDONLY | O_DIRECTORY));
    if (!dir.valid()) return std::unexpected("cannot open " + shown(rel) + ": " + std::strerror(errno));
    // The mode is read from the descriptor just opened, so it belongs to the very folder that is
    // listed and flushed below.
    struct stat st{};
    if (fstat(dir.get(), &st) != 0) return std::unexpected("cannot read " + shown(rel) + ": " + std::strerror(errno));
    if (auto r = check_mode(rel, st); !r) return r;
    auto names = names_in(dir.get(), rel);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      // Looks at the object itself and not at what a link points to; without the flag the link
      // test below could never match.
      if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected("cannot read " + shown(path) + ": " + std::strerror(errno));
      }
      if (S_ISLNK(st.st_mode)) continue;  // a link has no mode of its own
      if (S_ISDIR(st.st_mode)) {
        // Its mode is checked and its contents flushed when its turn comes in the queue, not here.
        folders.push_back(path);
        continue;
      }
      if (!S_ISREG(st.st_mode)) return std::unexpected(shown(path) + " is not a file, folder or link");
      if (auto r = check_mode(path, st); !r) return r;
      // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the look above.
      ovek::UniqueFd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid()) return std::unexpected("cannot open " + shown(path) + ": " + std::strerror(errno));
      if (auto r = flush(file.get(), path); !r) return r;
    }
    // Flushing a file does not store its name; that needs a flush of the folder holding it.
    if (auto r = flush(dir.get(), rel); !r) return r;
  }
  return {};
}

// Does not wait: a lock held elsewhere gives false at once. The lock belongs to the open file
// description and lasts until that is closed, so the caller must keep fd open for as long as it
// needs the lock.
bool lock_exclusively(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Clean-up is done as far as it goes: a folder that cannot be opened, listed or removed is passed
// over without an error.
void remove_stale_staging(const std::filesystem::path& parent) {
  ovek::UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  auto names = names_in(dir.get(), parent.string());
  if (!names) return;
  for (const auto& name : *names) {
    const bool staging = name.starts_with(kStagingPrefix);
    if (!staging && !name.starts_with(kDownloadPrefix)) continue;
    // A staging name must be a folder, and for either kind a link is not followed, so a link
    // bearing such a name is left alone.
    ovek::UniqueFd held(openat(dir.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (staging ? O_DIRECTORY : 0)));
    if (!held.valid() || !lock_exclusively(held.get())) continue;  // in use, or not ours
    std::error_code ignored;
    // held still has the lock here and gives it up at the end of the round, so no install can lock
    // the same object during the removal.
    std::filesystem::remove_all(parent / name, ignored);  // removes links, never follows them
  }
}

}  // namespace ovek_updater::detail
