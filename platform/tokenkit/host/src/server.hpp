#pragma once
// The host's socket: accepts connections of its own user only (SO_PEERCRED), one thread per
// connection, one request at a time on each. A connection that sends what does not parse
// gets an error reply and is closed; the others go on. A connection that never says anything
// is closed after a while, and at the connection limit a new client takes the place of the
// connection that has been idle longest, one that never sent a request before one that did
// (a connection with a request in flight is never closed).
// With no connection at all for the idle-exit time, serve() returns: the host leaves, and
// the next client starts another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "token_host.hpp"

namespace tokend_host {

struct ServerSettings {
  // A frame that has begun must be complete within this time.
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(10)};
  std::size_t max_connections = 256;
  // A new connection must begin its first frame within this time. Clients greet at once;
  // afterwards a connection may stay quiet between requests for as long as it likes.
  std::chrono::milliseconds silent_timeout{std::chrono::seconds(10)};
  // With no connection for this long, serve() returns; zero: never.
  std::chrono::milliseconds idle_exit{std::chrono::minutes(10)};
};

class Server {
 public:
  Server(TokenHost& host, ServerSettings settings) : host_(host), settings_(settings) {}
  ~Server();

  // Binds and listens on `socket_path` (an old socket file there is replaced: the caller
  // holds the instance lock).
  std::expected<void, std::string> listen(const std::filesystem::path& socket_path);
  // Accepts until stop(), or until the host has been without connections for the idle-exit
  // time; then the socket file is gone before it returns (no new client reaches this host).
  void serve();
  void stop();
  // Whether serve() returned for want of clients.
  bool idle_exited() const { return idle_exited_; }
  // Runs on the connection's thread before each request is answered (the host brings its
  // extensions up to the registry there). Set before serve().
  void set_before_request(std::function<void()> hook) { before_request_ = std::move(hook); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    // Under the server's mutex.
    bool busy = false;        // a request is being served
    bool spoke = false;       // a whole frame came
    bool evicted = false;     // closed to make room for a new client
    Clock::time_point idle_since = Clock::now();
  };
  void handle(Connection& connection, ConnectionId id);
  void reap(bool all);
  // Under mutex_: room for one more connection, made by closing the one idle longest.
  bool make_room();
  // With no connection for the idle-exit time and none waiting: closes the socket.
  bool leave_when_idle();

  TokenHost& host_;
  ServerSettings settings_;
  std::function<void()> before_request_;
  int listener_ = -1;
  std::filesystem::path socket_path_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> idle_exited_{false};
  std::optional<Clock::time_point> alone_since_;  // serve()'s thread only
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  ConnectionId next_id_ = 1;
};

// Whether the peer of a connected Unix socket runs as `uid`.
bool peer_is(int fd, uid_t uid);

}  // namespace tokend_host
