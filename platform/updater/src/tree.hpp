#pragma once
// The unpacked tree before it replaces the installed one, and what interrupted installs
// leave beside the installed tree.

#include <expected>
#include <filesystem>
#include <string>

namespace ovek_updater::detail {

// Names of an install's own files beside the installed tree, made unique by mkdtemp /
// mkostemp: the staging folder (the new tree, then the old one) and the download.
inline constexpr const char* kStagingPrefix = ".Ovek.app.update-";
inline constexpr const char* kDownloadPrefix = ".Ovek.app.download-";

// Walks `tree` without following links: its root must be a folder, every object under it
// a regular file, a folder or a link, and no file or folder set-id, sticky or writable by
// group or others. Each file and folder is flushed to the disk on the way, so that a tree
// swapped in afterwards holds its bytes even after a power loss.
std::expected<void, std::string> check_and_flush_tree(const std::filesystem::path& tree);

// Removes the staging folders and downloads that interrupted installs left in `parent`,
// except those a running install still holds (it keeps a lock on its own).
void remove_stale_staging(const std::filesystem::path& parent);

// Takes the lock an install holds on its staging folder or download for its whole life;
// false when another holds it.
bool lock_exclusively(int fd);

}  // namespace ovek_updater::detail
