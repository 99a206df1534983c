#pragma once
// The desktop's default application for a file, and its file manager, reached through GIO.
// Nothing here waits for the application: a viewer that runs in the foreground of a desktop
// that GIO does not know keeps running beside the caller.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ovek_system::launch {

// The system's error text when nothing could be launched.
using Outcome = std::expected<void, std::string>;

// Starts the default application for the file or folder; returns once it is started.
Outcome open(const std::filesystem::path& path);

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to show the file
// selected; where none answers, opens the file's folder instead. `done` runs once, in the
// caller's thread-default main context, after the answer.
void reveal(const std::filesystem::path& path, std::function<void(Outcome)> done);

// "file://" and the path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

inline constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

}  // namespace ovek_system::launch
