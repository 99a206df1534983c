#pragma once
// The host's socket: accepts connections of its own user only (SO_PEERCRED), one thread per
// connection, one request at a time on each. A connection that sends what does not parse
// gets an error reply and is closed; the others go on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "token_host.hpp"

namespace tokend_host {

struct ServerSettings {
  // A frame that has begun must be complete within this time.
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(10)};
  std::size_t max_connections = 256;
};

class Server {
 public:
  Server(TokenHost& host, ServerSettings settings) : host_(host), settings_(settings) {}
  ~Server();

  // Binds and listens on `socket_path` (an old socket file there is replaced: the caller
  // holds the instance lock).
  std::expected<void, std::string> listen(const std::filesystem::path& socket_path);
  // Accepts until stop().
  void serve();
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void handle(Connection& connection, ConnectionId id);
  void reap(bool all);

  TokenHost& host_;
  ServerSettings settings_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  ConnectionId next_id_ = 1;
};

// Whether the peer of a connected Unix socket runs as `uid`.
bool peer_is(int fd, uid_t uid);

}  // namespace tokend_host
