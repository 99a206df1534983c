#include "vpcd_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace virtual_card {

namespace {

using namespace std::chrono_literals;

int connect_tcp(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

VpcdLink::VpcdLink(Card& card, std::string host, std::uint16_t port, bool inserted)
    : card_(card), host_(std::move(host)), port_(port), inserted_(inserted) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("virtual-card: pipe");
    std::abort();
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  thread_ = std::thread([this] { run(); });
}

VpcdLink::~VpcdLink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  changed_.notify_all();
  thread_.join();
  close(wake_read_);
  close(wake_write_);
}

void VpcdLink::wake() {
  char c = 1;
  (void)!write(wake_write_, &c, 1);
}

void VpcdLink::remove() {
  std::unique_lock<std::mutex> lock(mutex_);
  inserted_ = false;
  wake();
  changed_.notify_all();
  changed_.wait(lock, [&] { return !connected_; });
}

void VpcdLink::insert() {
  std::lock_guard<std::mutex> lock(mutex_);
  inserted_ = true;
  changed_.notify_all();
}

bool VpcdLink::inserted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inserted_;
}

bool VpcdLink::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void VpcdLink::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || inserted_; });
      if (stopping_) return;
    }
    int fd = connect_tcp(host_, port_);
    if (fd < 0) {
      // vpcd is not listening (yet): try again shortly, unless told otherwise.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, 50ms, [&] { return stopping_ || !inserted_; });
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || !inserted_) {  // removed while connecting
        close(fd);
        continue;
      }
      connected_ = true;
    }
    serve(fd);
    close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
    }
    changed_.notify_all();
  }
}

void VpcdLink::serve(int fd) {
  FrameDecoder decoder;
  std::uint8_t buffer[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || !inserted_) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
      continue;  // the state is checked at the top
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // vpcd went away
    // vpcd sends a frame's length and its body in two writes: acknowledge at once, or its
    // Nagle wait on our delayed acknowledgement adds some 40 ms to every APDU.
    int quick = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
    while (auto frame = decoder.next()) {
      auto reply = card_.on_frame(*frame);
      if (!reply) continue;
      auto encoded = encode_frame(*reply);
      if (!encoded || !write_all(fd, *encoded)) return;
    }
  }
}

}  // namespace virtual_card
