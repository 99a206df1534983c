/*
 * Answers clients of the same user over a Unix socket. After listen(), serve() accepts connections
 * on one thread and gives each its own thread in handle(), which reads a frame, has host_ do the
 * work and writes the reply, until the client leaves or is evicted. mutex_ guards the connection
 * list and the flags that eviction relies on. A served connection's descriptor is closed only in
 * reap(), after its thread was joined, so the number cannot be reused while that thread still
 * works with it.
 */
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tokend/io.hpp"

namespace tokend_host {
namespace {

namespace wire = tokend::wire;
namespace io = tokend::io;

constexpr std::int32_t kBadRequest = static_cast<std::int32_t>(tk::ErrorCode::BadParameter);

}  // namespace

// The kernel records these credentials when the peer connects, so the client cannot state them
// itself. Any failure counts as a different user.
bool peer_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  return cred.uid == uid;
}

Server::~Server() {
  stop();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::expected<void, std::string> Server::listen(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The terminating zero must fit as well: with the 108 bytes Linux has here, 107 characters are
  // the longest path.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The pipe lets stop() wake the poll in serve() from another thread.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected("pipe: " + std::string(std::strerror(errno)));
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
  ::unlink(path.c_str());
  // bind creates the socket file with 0777 less the umask, here 0600, so it is never open to
  // others, not even briefly. The umask belongs to the whole process, so files that other threads
  // create meanwhile are affected too.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (rc != 0) return std::unexpected("bind " + path + ": " + std::strerror(errno));
  if (::listen(listener_, 16) != 0) return std::unexpected("listen: " + std::string(std::strerror(errno)));
  socket_path_ = socket_path;
  return {};
}

void Server::serve() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits a second at most, so finished connections get reaped even when no one connects. When
    // the idle limit is nearer the wait shrinks: with a limit of 10 s and 9.7 s alone, it is 300
    // ms.
    int wait = 1000;
    if (alone_since_ && settings_.idle_exit.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *alone_since_ + settings_.idle_exit - Clock::now());
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, wait));
    }
    const int rc = ::poll(p, 2, wait);
    // Comes before the idle check, which looks for an empty list: a connection that is done but
    // not yet reaped would still count as company.
    reap(false);
    if (rc < 0 && errno != EINTR) break;
    if (stopping_ || (p[1].revents & POLLIN)) break;
    if (rc <= 0 || !(p[0].revents & POLLIN)) {
      if (leave_when_idle()) break;
      continue;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is(fd, ::geteuid())) {
      std::fputs("tarnveil-tokend: refused a connection from another user\n", stderr);
      ::close(fd);
      continue;
    }
    // Held until the thread is stored in the connection, so that a reap from stop() cannot take
    // the connection out half set up.
    std::lock_guard lock(mutex_);
    alone_since_.reset();
    if (!make_room()) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection& ref = *c;
    // Ids count up and, unlike descriptors, are not reused, so what host_ keeps for one connection
    // cannot pass to the next.
    const ConnectionId id = next_id_++;
    connections_.push_back(std::move(c));
    ref.thread = std::thread([this, &ref, id] { handle(ref, id); });
  }
}

// Call with mutex_ held. Evicted connections no longer count, though they stay in the list until
// reaped: with a limit of 8 and 8 open, one is evicted, 7 count, and the newcomer makes 8.
bool Server::make_room() {
  std::size_t open = 0;
  Connection* idlest = nullptr;
  // Never spoke before spoke, then idle longest.
  auto before = [](const Connection& a, const Connection& b) {
    if (a.spoke != b.spoke) return !a.spoke;
    return a.idle_since < b.idle_since;
  };
  for (const auto& c : connections_) {
    if (c->done || c->evicted) continue;
    ++open;
    // A busy connection is never chosen, so a request in progress, perhaps with a PIN dialog open,
    // is not cut off for a newcomer.
    if (!c->busy && (!idlest || before(*c, *idlest))) idlest = c.get();
  }
  if (open < settings_.max_connections) return true;
  if (!idlest) return false;  // every one is being served: the newcomer waits its turn elsewhere
  idlest->evicted = true;
  // Its thread sees the end of the stream and lets go; the reaper closes the descriptor.
  ::shutdown(idlest->fd, SHUT_RDWR);
  return true;
}

bool Server::leave_when_idle() {
  {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) {
      alone_since_.reset();
      return false;
    }
  }
  const auto now = Clock::now();
  // The first call that finds the list empty only starts the clock; a later one that finds the
  // limit reached leaves. An accepted connection resets it, and a limit of zero or less means
  // never leaving.
  if (!alone_since_) alone_since_ = now;
  if (settings_.idle_exit.count() <= 0 || now - *alone_since_ < settings_.idle_exit) return false;
  // The socket file goes first, so that a client arriving from now on starts a new host. One
  // that connected in the instant before finds its connection closed unanswered, and a
  // client then starts afresh (tokend::Client::connect does).
  ::unlink(socket_path_.c_str());
  ::close(listener_);
  // Keeps the destructor from closing the number again, which might by then belong to something
  // else.
  listener_ = -1;
  idle_exited_ = true;
  return true;
}

void Server::stop() {
  // Only the first call writes. The byte is never read, so the pipe stays readable and serve()
  // sees it even if it polls later.
  if (!stopping_.exchange(true) && wake_[1] >= 0) {
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  reap(true);
}

// With `all`, connections still at work are taken too, and the call lasts until their threads have
// finished.
void Server::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        if (all) ::shutdown((*it)->fd, SHUT_RDWR);  // wakes a thread waiting on its client
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without mutex_, because handle() takes it on its way: joining under the lock would
  // deadlock.
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void Server::handle(Connection& connection, ConnectionId id) {
  const int fd = connection.fd;
  auto reply = [&](const wire::Bytes& body) { return io::write_all(fd, wire::frame(body)); };
  for (bool first = true;; first = false) {
    // Only the first frame has to come soon: a client that greeted may rest between requests.
    const auto idle = first ? std::optional(settings_.silent_timeout) : std::nullopt;
    auto body = io::read_frame(fd, idle, settings_.frame_timeout);
    if (body) {
      std::lock_guard lock(mutex_);
      // make_room() may have chosen this connection after its frame arrived but before it was
      // marked busy. The request is then dropped unanswered, not run on a stream already shut
      // down.
      if (connection.evicted) break;
      connection.busy = true;
      connection.spoke = true;
    }
    if (!body) {
      // With the stream closed or failed there is no one to answer; other read errors are told to
      // the client before the connection ends.
      if (body.error() != io::ReadError::Closed && body.error() != io::ReadError::Failed) {
        reply(wire::encode_error(kBadRequest));
      }
      break;
    }
    auto request = wire::parse_request(*body);
    if (!request) {
      std::fprintf(stderr, "tarnveil-tokend: closing a connection: %s\n",
                   std::string(wire::describe(request.error())).c_str());
      reply(wire::encode_error(kBadRequest));
      break;
    }
    if (before_request_) before_request_();
    wire::Bytes out;
    if (std::holds_alternative<wire::Hello>(*request)) {
      out = wire::encode_reply(wire::HelloReply{wire::kVersion, static_cast<std::uint32_t>(::getpid())});
    } else if (std::holds_alternative<wire::ListTokens>(*request)) {
      out = wire::encode_reply(host_.tokens());
    } else if (const auto* list = std::get_if<wire::ListItems>(&*request)) {
      auto items = host_.items(list->token_id);
      out = items ? wire::encode_reply(*items) : wire::encode_error(items.error());
    } else if (std::holds_alternative<wire::FindIdentities>(*request)) {
      out = wire::encode_reply(host_.identities());
    } else if (std::holds_alternative<wire::ListSlots>(*request)) {
      out = wire::encode_reply(host_.slots());
    } else if (const auto* auth = std::get_if<wire::Authenticate>(&*request)) {
      auto done = host_.authenticate(id, *auth, fd);
      out = done ? wire::encode_ok() : wire::encode_error(done.error());
    } else if (const auto* attempts = std::get_if<wire::PinAttempts>(&*request)) {
      auto left = host_.pin_attempts(id, *attempts);
      out = left ? wire::encode_reply(*left) : wire::encode_error(left.error());
    } else {
      // The last branch takes for granted that only Sign is left: a new request type without a
      // branch of its own above would make std::get throw here.
      auto signature = host_.sign(id, std::get<wire::Sign>(*request), fd);
      out = signature ? wire::encode_signature(*signature) : wire::encode_error(signature.error());
    }
    if (!reply(out)) break;
    // Only after the reply is written does the connection become evictable, with its idle time
    // counted from now. The lock ends with this round, before the next read blocks.
    std::lock_guard lock(mutex_);
    connection.busy = false;
    connection.idle_since = Clock::now();
  }
  // The reply goes out before the end of the stream; the descriptor closes when reaped.
  ::shutdown(fd, SHUT_WR);
  host_.connection_closed(id);
  // Must stay last: from here on the reaper may join this thread and destroy the connection.
  connection.done = true;
}

}  // namespace tokend_host
