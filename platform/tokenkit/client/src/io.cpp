#include "tokend/io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tokend::io {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable; false on time-out. A negative wait is for ever.
bool readable(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

// Reads exactly `out.size()` bytes. `started` tells whether part of the frame came already.
std::expected<void, ReadError> read_exact(int fd, std::span<std::uint8_t> out,
                                          std::optional<Clock::time_point> deadline, bool started) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (!readable(fd, deadline)) return std::unexpected(ReadError::Timeout);
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(ReadError::Failed);
    if (n == 0) return std::unexpected(started || done > 0 ? ReadError::Truncated : ReadError::Closed);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string_view describe(ReadError e) {
  switch (e) {
    case ReadError::Closed: return "closed";
    case ReadError::Timeout: return "timed out";
    case ReadError::BadLength: return "frame length out of range";
    case ReadError::Truncated: return "closed inside a frame";
    case ReadError::Failed: return "socket error";
  }
  return "error";
}

std::expected<wire::Bytes, ReadError> read_frame(int fd, std::optional<std::chrono::milliseconds> idle,
                                                 std::chrono::milliseconds frame) {
  std::uint8_t header[4];
  // The first byte may take as long as the caller idles; the rest of the frame has `frame`.
  std::optional<Clock::time_point> first_deadline;
  if (idle) first_deadline = Clock::now() + *idle;
  if (auto r = read_exact(fd, std::span(header, 1), first_deadline, false); !r) {
    return std::unexpected(r.error());
  }
  const auto deadline = Clock::now() + frame;
  if (auto r = read_exact(fd, std::span(header + 1, 3), deadline, true); !r) {
    return std::unexpected(r.error());
  }
  const std::uint32_t length = wire::frame_length(header);
  if (length == 0 || length > wire::kMaxBody) return std::unexpected(ReadError::BadLength);
  wire::Bytes body(length);
  if (auto r = read_exact(fd, body, deadline, true); !r) return std::unexpected(r.error());
  return body;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tokend::io
