#pragma once
// HTTPS GETs with libcurl: https only (redirects too), the system trust store unless a CA
// file is given, a size limit, stall, connect and overall time-outs.

#include <cstdint>
#include <expected>
#include <string>

#include "ovek_updater/updater.hpp"

namespace ovek_updater::detail {

struct HttpLimits {
  std::filesystem::path ca_file;
  std::uint64_t max_bytes = 0;
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;
  long total_timeout_seconds = 60;
};

std::expected<std::string, std::string> fetch_text(const std::string& url, const HttpLimits& limits);

// Writes the body to `fd`; fails unless the server answered 200 and sent it whole.
std::expected<void, std::string> download_to_fd(const std::string& url, const HttpLimits& limits,
                                                int fd, const ProgressFn& on_chunk);

}  // namespace ovek_updater::detail
