#include "ovek_system/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace ovek_system::folders {
namespace {

std::mutex lookup_mutex;
HomeLookup test_lookup;

std::optional<std::filesystem::path> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  HomeLookup lookup;
  {
    std::lock_guard lock(lookup_mutex);
    lookup = test_lookup;
  }
  return lookup ? lookup() : user_database_home();
}

std::optional<std::filesystem::path> application_support_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> app_data_folder(const std::string& identifier) {
  auto support = application_support_folder();
  if (!support) return std::nullopt;
  return *support / identifier;
}

std::optional<std::filesystem::path> metrics_outbox_folder() {
  auto data = app_data_folder();
  if (!data) return std::nullopt;
  return *data / "metrics-outbox";
}

void set_home_lookup_for_testing(HomeLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  test_lookup = std::move(lookup);
}

}  // namespace ovek_system::folders
