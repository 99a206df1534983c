/*
 * Answers file dialogs from a plan file and logs each request, in test builds alone. Both kinds of
 * dialog build a JSON line and pass it to one shared routine, which logs it, takes the plan's
 * first line and writes the rest back. The plan on disk is thus the only record of which answers
 * are left.
 */
#include "test_hooks.hpp"

#ifdef TARNVEIL_TEST_BUILD

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnveil_desktop_lib::test_hooks {
namespace {

namespace fs = std::filesystem;

class PlannedDialogs final : public shell::FileDialogs {
 public:
  explicit PlannedDialogs(fs::path folder) : folder_(std::move(folder)) {}

  std::optional<fs::path> pick_file(const shell::OpenRequest& request) override {
    // Ordered JSON keeps the keys as written here, so log lines have a stable layout.
    nlohmann::ordered_json line = {{"dialog", "pick"}, {"filter", filter_json(request.filter)}};
    return answer(line);
  }
  std::optional<fs::path> save_file(const shell::SaveRequest& request) override {
    nlohmann::ordered_json line = {
        {"dialog", "save"},
        {"filter", filter_json(request.filter)},
        {"proposedName", request.proposed_name},
        {"startFolder", request.start_folder ? nlohmann::ordered_json(request.start_folder->string())
                                             : nlohmann::ordered_json(nullptr)}};
    return answer(line);
  }

 private:
  static nlohmann::ordered_json filter_json(const std::optional<shell::FileFilter>& filter) {
    if (!filter) return nullptr;
    return {{"name", filter->name}, {"extensions", filter->extensions}};
  }

  // Logs the request, then takes the plan's first line.
  std::optional<fs::path> answer(const nlohmann::ordered_json& request) {
    // Reading and rewriting the plan must be one step, or two dialogs could take the same answer.
    // The output stream is declared later, so it is closed before the lock is released.
    std::lock_guard lock(mutex_);
    std::ofstream(folder_ / "log", std::ios::app) << request.dump() << "\n";
    std::vector<std::string> lines;
    {
      // A plan that cannot be opened gives no lines, which answers as cancel.
      std::ifstream in(folder_ / "plan");
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    std::string first = lines.empty() ? "cancel" : lines.front();
    std::ofstream out(folder_ / "plan", std::ios::trunc);
    for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << "\n";
    // Any line without this five-character prefix cancels.
    if (first.starts_with("path ")) return fs::path(first.substr(5));
    return std::nullopt;
  }

  fs::path folder_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<shell::FileDialogs> planned_dialogs() {
  const char* folder = std::getenv("TARNVEIL_TEST_DIALOGS");
  // An empty value counts as unset.
  if (!folder || !*folder) return nullptr;
  return std::make_shared<PlannedDialogs>(folder);
}

}  // namespace tarnveil_desktop_lib::test_hooks

#endif
