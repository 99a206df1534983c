#pragma once
// Unpacks an update archive into a fresh folder: regular files, folders and links only,
// every entry under "Ovek.app/" (itself a folder), no absolute path, no "..", no link
// leading out of the tree, no entry over a path that already exists, no set-id, sticky or
// group/other-writable mode, within a size limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ovek_updater::detail {

inline constexpr const char* kTreeName = "Ovek.app";

struct UnpackLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_entries = 0;
};

// Reads the archive from `fd` (from its start) and writes it into `dest`, an empty folder;
// the tree ends up in dest/Ovek.app. On failure `dest` may hold part of it.
std::expected<void, std::string> unpack(int fd, const std::filesystem::path& dest,
                                        const UnpackLimits& limits);

}  // namespace ovek_updater::detail
