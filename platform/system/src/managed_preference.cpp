#include "ovek_system/managed_preference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "ovek/unique_fd.hpp"

#ifndef OVEK_POLICY_FILE
#define OVEK_POLICY_FILE "/etc/ovek/policy.json"
#endif

namespace ovek_system::managed_preference {
namespace {

constexpr off_t kMaxPolicySize = 256 * 1024;

// The policy text, only from a regular file that root owns and nobody else may write.
// The checks are made on the opened file, so a file swapped in after them is not read.
std::optional<std::string> trusted_text(const std::filesystem::path& path) {
  ovek::UniqueFd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!f.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  if (st.st_size > kMaxPolicySize) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxPolicySize)) return std::nullopt;
  }
  return text;
}

}  // namespace

std::filesystem::path default_policy_file() { return OVEK_POLICY_FILE; }

std::optional<bool> app_boolean_value(std::string_view domain, std::string_view key,
                                      const std::filesystem::path& policy_file) {
  auto text = trusted_text(policy_file);
  if (!text) return std::nullopt;
  const auto policy = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!policy.is_object()) return std::nullopt;
  const auto app = policy.find(std::string(domain));
  if (app == policy.end() || !app->is_object()) return std::nullopt;
  const auto value = app->find(std::string(key));
  if (value == app->end() || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace ovek_system::managed_preference
