#pragma once
// What /proc tells of processes that the tests did not start themselves (the program that
// WebDriver starts, its web process): finding them and their resident memory.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace e2e::proc {

namespace fs = std::filesystem;

// Its state letter and parent, from /proc/<pid>/stat; none once it has gone.
struct Stat {
  char state = '?';
  pid_t parent = -1;
};
inline std::optional<Stat> stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  Stat s;
  s.state = line[close + 2];
  s.parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return s;
}

// Running: present and not a zombie waiting to be reaped.
inline bool alive(pid_t pid) {
  auto s = stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

inline fs::path executable(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// The living children of `parent` whose program is `exe` (by path, or by file name when `exe`
// has no folder).
inline std::vector<pid_t> children(pid_t parent, const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto s = stat(pid);
    if (!s || s->parent != parent || !alive(pid)) continue;
    const fs::path program = executable(pid);
    if (exe.has_parent_path() ? fs::equivalent(program, exe, ec) : program.filename() == exe) out.push_back(pid);
  }
  return out;
}

// VmRSS in KiB, none once it has gone.
inline std::optional<long> resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

}  // namespace e2e::proc
