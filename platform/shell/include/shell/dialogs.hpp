#pragma once
// Native open and save dialogs. Calls block the calling worker thread until the user
// answers; never call them on the event loop's thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;                     // "PDF"
  std::vector<std::string> extensions;  // {"pdf"}, without dots
};

struct OpenRequest {
  std::optional<FileFilter> filter;
};

struct SaveRequest {
  std::optional<FileFilter> filter;
  std::string proposed_name;
  std::optional<std::filesystem::path> start_folder;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or none when the user cancels.
  virtual std::optional<std::filesystem::path> pick_file(const OpenRequest& request) = 0;
  virtual std::optional<std::filesystem::path> save_file(const SaveRequest& request) = 0;
};

class Plugin;
// The plug-in that installs GTK's native file choosers as the app's dialogs.
std::unique_ptr<Plugin> dialog_plugin();

}  // namespace shell
