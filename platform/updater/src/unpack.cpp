/*
 * Unpacks a tar archive, plain or gzip, into a folder and refuses entries that would land or lead
 * outside the one expected tree. Each entry goes through the same path: its name is split into
 * components, checked, given a reduced mode and a destination path, and then written by
 * libarchive. Symbolic links are checked twice, by their text when met and by the kernel once the
 * whole tree is there. Limits on entries and bytes apply as the archive is read. On failure, what
 * was unpacked so far stays in dest, so the caller has to discard it.
 */
#include "unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ovek_updater::detail {
namespace {

using Parts = std::vector<std::string>;

// The entry's path as components, or none when it is absolute or has "..".
std::optional<Parts> relative_parts(std::string_view path) {
  // Empty and "." components are dropped, so "./a//b/" becomes "a", "b". A path with nothing left,
  // such as ".", gives none; a result therefore has at least one component, which the callers
  // index without asking.
  if (path.empty() || path.front() == '/') return std::nullopt;
  Parts parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string join(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether a link at `link` (components, the tree's name first) pointing to `target` stays
// inside the tree when read as written.
bool link_stays_inside(const Parts& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Needs at least one component. unpack has by then refused a link in place of the tree's folder,
  // so at starts with the tree's name or more.
  Parts at(link.begin(), link.end() - 1);  // the folder holding the link
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    if (part == "..") {
      // For a link at T/a/l, at starts as T, a. The target "../b" ends at T/b and passes;
      // "../../b" is back at T after the first ".." and fails at the second.
      if (at.size() <= 1) return false;  // above the tree's own folder
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Whether `path` (relative to dir_fd) resolves, following links as the kernel does, without
// leaving dir_fd's folder.
bool resolves_beneath(int dir_fd, const std::string& path) {
  open_how how{};
  // O_PATH only resolves the name: the target is not opened for reading, so its permissions and
  // type do not matter.
  how.flags = O_PATH | O_CLOEXEC;
  // The kernel fails the call when a step, a link's absolute target included, would leave dir_fd's
  // folder. Errors other than ENOENT, such as a loop of links, make the result false.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  // A dangling link is harmless; leaving the folder is not.
  return errno == ENOENT;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for an error, and a std::string must not be built from null.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

}  // namespace

std::expected<void, std::string> unpack(int fd, const std::filesystem::path& dest,
                                        const UnpackLimits& limits) {
  // Reads from the start, whatever the descriptor was used for before. The descriptor stays open
  // and belongs to the caller.
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::strerror(errno));
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected("libarchive could not be set up");
  // Only formats decoded in-process; no external decompressors.
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  // Modes are set exactly as given, without the umask, which is why they are reduced below.
  // libarchive also refuses to write through a link, to accept ".." or to replace an existing
  // file. No owner option is set, so the files belong to the running user.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_fd(in.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return std::unexpected("the archive cannot be read: " + archive_text(in.get()));
  }
  const std::string base = dest.string() + "/";
  std::vector<std::string> links;  // to check once everything is in place
  // Never exceeds limits.max_bytes, so limits.max_bytes - written cannot wrap in the two tests
  // below.
  std::uint64_t written = 0;
  std::uint64_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as damage too: only ARCHIVE_OK goes on.
    if (r != ARCHIVE_OK) return std::unexpected("the archive is damaged: " + archive_text(in.get()));
    // Counted before the test: with a limit of 2 the third entry fails. Folders and links count as
    // well as files.
    if (++entries > limits.max_entries) {
      return std::unexpected("the archive has more than " + std::to_string(limits.max_entries) +
                             " entries");
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = relative_parts(name);
    if (!parts) return std::unexpected("the archive entry \"" + name + "\" leaves the tree");
    if ((*parts)[0] != kTreeName) {
      return std::unexpected("the archive entry \"" + name + "\" is not inside " + kTreeName);
    }
    const char* hard = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    // The tree's own folder must be a real folder; the link checks after the loop start from it.
    if (parts->size() == 1 && (hard || type != AE_IFDIR)) {
      return std::unexpected(std::string("the archive entry \"") + name + "\" is not a folder, but " +
                             kTreeName + " must be one");
    }
    // Nothing is written over what an earlier entry (or libarchive for it) put there: an
    // existing object would keep its identity and take the entry's mode.
    struct stat existing{};
    // Errors other than ENOENT are refused as well, since they leave open what is there.
    // libarchive makes missing parent folders itself, so a folder's own entry must come before the
    // entries inside it.
    if (lstat((base + join(*parts)).c_str(), &existing) == 0 || errno != ENOENT) {
      return std::unexpected("the archive entry \"" + name + "\" names a path that already exists");
    }
    // Set-id, sticky and group/other write never survive, whatever the entry's type.
    auto perm = archive_entry_perm(entry) & 0755;
    // The mask clears bits and adds none: 0775 becomes 0755 and 0666 becomes 0644.
    archive_entry_set_perm(entry, perm);
    if (hard) {
      // A hard link's target is a path within the archive, counted from its root and not from the
      // link's folder, so it follows the same rules as an entry name.
      auto target = relative_parts(hard);
      if (!target || (*target)[0] != kTreeName) {
        return std::unexpected("the archive's hard link \"" + name + "\" leads out of the tree");
      }
      // The target must be a file already unpacked, reached without passing a link.
      std::string so_far = base;
      // lstat does not follow links, so a link at any step shows as a link and fails: the last
      // component must be a regular file, those before it folders.
      for (std::size_t i = 0; i < target->size(); ++i) {
        so_far += (*target)[i];
        struct stat st{};
        bool last = i + 1 == target->size();
        if (lstat(so_far.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
          return std::unexpected("the archive's hard link \"" + name + "\" has no file to link to");
        }
        so_far += '/';
      }
      // Rewritten like the entry's own path below; left as it was, the target would be looked up
      // from the process's current folder.
      archive_entry_set_hardlink(entry, (base + join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The target is read as text only, because what it points to may not be unpacked yet; the
      // kernel's check comes after the loop.
      if (!target || !link_stays_inside(*parts, target)) {
        return std::unexpected("the archive's link \"" + name + "\" leads out of the tree");
      }
      links.push_back(join(*parts));
    } else if (type == AE_IFDIR) {
      // The owner keeps full access to folders, so they can still be filled, listed and removed:
      // 0555 becomes 0755.
      archive_entry_set_perm(entry, perm | 0700);
    } else if (type == AE_IFREG) {
      // Refuses by the announced size before the file is created. With a limit of 100 and 70
      // written, a file of 40 is over the 30 left. A negative size turns into a huge number in the
      // cast and fails too.
      if (archive_entry_size_is_set(entry) &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - written) {
        return std::unexpected("the unpacked update would be larger than " +
                               std::to_string(limits.max_bytes) + " bytes");
      }
    } else {
      return std::unexpected("the archive entry \"" + name + "\" is not a file, folder or link");
    }
    // Built from the checked components and not from the raw name, so what was tested is what gets
    // written.
    archive_entry_set_pathname(entry, (base + join(*parts)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected("could not unpack \"" + name + "\": " + archive_text(out.get()));
    }
    // Only regular files bring data here; the other kinds are complete with their header.
    if (type == AE_IFREG && !hard) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          return std::unexpected("the archive is damaged: " + archive_text(in.get()));
        }
        // Counts the bytes that really arrive, since an entry need not announce its size. The test
        // comes before the addition, which keeps written within the limit.
        if (size > limits.max_bytes - written) {
          return std::unexpected("the unpacked update would be larger than " +
                                 std::to_string(limits.max_bytes) + " bytes");
        }
        written += size;
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected("could not unpack \"" + name + "\": " + archive_text(out.get()));
        }
      }
    }
    // Completes the entry on the disk, so errors held back until now show up while its name is
    // still known.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected("could not unpack \"" + name + "\": " + archive_text(out.get()));
    }
  }
  // libarchive sets the final modes and times of folders on closing, as later entries would have
  // changed the times. A failure here thus counts like any other.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected("could not finish unpacking: " + archive_text(out.get()));
  }
  // Links that read as inside may still lead out through another link followed by "..".
  int tree_fd = open((base + kTreeName).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Also the answer for an archive without entries, which passes through the loop with nothing
  // made.
  if (tree_fd < 0) return std::unexpected(std::string("the archive holds no ") + kTreeName + " folder");
  for (const auto& link : links) {
    // Every link lies below the tree's folder (the folder itself is never a link).
    std::string inside = link.substr(std::string_view(kTreeName).size() + 1);
    // Example with the tree T: T/d/e/s points to "../.." and T/l to "d/e/s/../../x". As text the
    // second ends at T/d/x, but s really leads to T, and the ".." after it would climb out; the
    // kernel notices this.
    if (!resolves_beneath(tree_fd, inside)) {
      close(tree_fd);
      return std::unexpected("the archive's link \"" + link + "\" leads out of the tree");
    }
  }
  close(tree_fd);
  return {};
}

}  // namespace ovek_updater::detail
