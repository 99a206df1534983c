#include "tokend/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ovek_system/folders.hpp"
#include "tokend/io.hpp"

extern char** environ;

namespace tokend {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Error communication(std::string what) {
  return Error{static_cast<std::int32_t>(ErrorCode::CommunicationError), std::move(what)};
}

// The connections of this process, by descriptor + 1 (0: a free place), so that the child of
// a fork can close the ones it inherited: they are its parent's, and a reply read in the
// child is lost to the parent. Plain atomics: nothing here is destroyed at exit, and the
// child's handler may take no lock. A connection that finds no place is only refused use in
// the child.
constexpr std::size_t kTracked = 256;
std::atomic<int> g_open[kTracked];
std::once_flag g_fork_handler;

void close_inherited() noexcept {
  for (auto& slot : g_open) {
    if (const int v = slot.exchange(0); v > 0) ::close(v - 1);
  }
}

void track(int fd) {
  std::call_once(g_fork_handler, [] { ::pthread_atfork(nullptr, nullptr, close_inherited); });
  for (auto& slot : g_open) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void untrack(int fd) {
  for (auto& slot : g_open) {
    int mine = fd + 1;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

std::expected<fs::path, Error> checked_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(communication("cannot make " + folder.string() + ": " + std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(communication("cannot look at " + folder.string()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(communication(folder.string() + " is not a folder"));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(communication(folder.string() + " belongs to another user"));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(communication("cannot make " + folder.string() + " private"));
  }
  return folder;
}

// A socket connected to the host, or none when nothing answers there.
int try_connect(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string s = socket_path.string();
  if (s.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, s.c_str(), s.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the host in the background; it returns once it serves (or found another that does).
std::expected<void, Error> start_host(const fs::path& program) {
  const std::string path = program.string();
  std::string flag = "--background";
  char* argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The host outlives the client: it must hold none of the client's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(communication("cannot start " + path + ": " + std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(communication(path + " did not start"));
  }
  return {};
}

// The machine's name as a file-name part.
std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string out;
  for (const char* c = name; *c; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                       *c == '-' || *c == '.' || *c == '_';
    out.push_back(plain ? *c : '_');
  }
  return out;
}

}  // namespace

std::expected<fs::path, Error> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return checked_folder(fs::path(runtime) / "tarnveil-tokend");
  // Without a runtime directory: a folder in the user's own home. One in /tmp could be made
  // first by any local user, and this user's host could then never start.
  auto home = ovek_system::folders::home_folder();
  if (!home) {
    return std::unexpected(communication("XDG_RUNTIME_DIR is not set and the user has no home folder"));
  }
  const fs::path cache = *home / ".cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(communication("cannot make " + cache.string() + ": " + std::strerror(errno)));
  }
  // Named after the machine too: a home shared by several machines holds one host for each.
  return checked_folder(cache / ("tarnveil-tokend-" + host_name()));
}

wire::Environment own_environment() {
  wire::Environment out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!wire::is_display_variable(name) && !wire::is_locale_variable(name)) continue;
    bool seen = false;
    for (const auto& [n, v] : out) seen = seen || n == name;
    if (seen) continue;  // the first one counts, as getenv finds it
    wire::Environment one = {{std::string(name), std::string(entry.substr(eq + 1))}};
    // A value the host would refuse is left out rather than costing the request.
    if (wire::valid_environment(one)) out.push_back(std::move(one.front()));
  }
  return out;
}

fs::path host_program() {
  if (const char* e = std::getenv("TARNVEIL_TOKEND"); e && *e) return fs::path(e);
  return fs::path(TARNVEIL_TOKEND_PATH);
}

std::expected<Client, Error> Client::connect(const ConnectOptions& options) {
  auto folder = runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  const fs::path socket_path = *folder / kSocketName;
  const auto deadline = Clock::now() + options.connect_timeout;

  for (int attempt = 0;; ++attempt) {
    int fd = try_connect(socket_path);
    if (fd < 0 && options.start_host) {
      auto started = start_host(options.host_program.empty() ? host_program() : options.host_program);
      if (!started) return std::unexpected(started.error());
    }
    // A host that another client started at the same moment may still be binding.
    for (auto pause = std::chrono::milliseconds(5); fd < 0;
         pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
      if (Clock::now() >= deadline) {
        return std::unexpected(communication("the token host does not answer on " + socket_path.string()));
      }
      std::this_thread::sleep_for(pause);
      fd = try_connect(socket_path);
    }

    Client client(fd, options);
    const Bytes greeting = wire::frame(wire::encode_request(wire::Hello{}));
    std::expected<Bytes, io::ReadError> body = std::unexpected(io::ReadError::Closed);
    if (io::write_all(fd, greeting)) body = io::read_frame(fd, options.reply_timeout, options.reply_timeout);
    if (!body) {
      // A host leaving for want of clients closes, unanswered, what reached it in its last
      // instant; the next try starts (or finds) its successor.
      const bool closed = body.error() == io::ReadError::Closed || body.error() == io::ReadError::Failed;
      if (closed && attempt == 0 && options.start_host) continue;
      return std::unexpected(communication(std::string("no reply from the token host: ") +
                                           std::string(io::describe(body.error()))));
    }
    auto hello = wire::parse_hello_reply(*body);
    if (!hello) return std::unexpected(Error{hello.error(), "the host refused the greeting"});
    if (hello->version != wire::kVersion) {
      return std::unexpected(communication("the host speaks protocol version " + std::to_string(hello->version)));
    }
    client.host_pid_ = hello->pid;
    return client;
  }
}

Client::Client(int fd, const ConnectOptions& options)
    : fd_(fd), reply_timeout_(options.reply_timeout), pin_reply_timeout_(options.pin_reply_timeout),
      environment_(options.environment ? *options.environment : own_environment()), owner_(::getpid()) {
  // A value the host would refuse makes every PIN request fail; it goes without them.
  if (!wire::valid_environment(environment_)) environment_.clear();
  track(fd_);
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), reply_timeout_(other.reply_timeout_), pin_reply_timeout_(other.pin_reply_timeout_),
      environment_(std::move(other.environment_)), host_pid_(other.host_pid_), owner_(other.owner_),
      broken_(other.broken_.load()) {
  other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    reply_timeout_ = other.reply_timeout_;
    pin_reply_timeout_ = other.pin_reply_timeout_;
    environment_ = std::move(other.environment_);
    host_pid_ = other.host_pid_;
    owner_ = other.owner_;
    broken_ = other.broken_.load();
    other.fd_ = -1;
  }
  return *this;
}

Client::~Client() { close(); }

bool Client::connected() const { return fd_ >= 0 && !broken_ && owner_ == ::getpid(); }

void Client::close() noexcept {
  // In the child of a fork the descriptor was the parent's: the fork handler closed it.
  if (fd_ >= 0 && owner_ == ::getpid()) {
    untrack(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

std::expected<Bytes, Error> Client::call(const wire::Request& request, std::chrono::milliseconds timeout) {
  if (fd_ < 0 || broken_) return std::unexpected(communication("the connection to the token host is closed"));
  if (owner_ != ::getpid()) {
    return std::unexpected(communication("the connection to the token host belongs to the parent process"));
  }
  const Bytes out = wire::frame(wire::encode_request(request));
  if (!io::write_all(fd_, out)) {
    broken_ = true;
    return std::unexpected(communication("cannot write to the token host"));
  }
  auto reply = io::read_frame(fd_, timeout, timeout);
  if (!reply) {
    // A stream out of step cannot be used again; the descriptor closes with the object.
    broken_ = true;
    return std::unexpected(communication(std::string("no reply from the token host: ") +
                                         std::string(io::describe(reply.error()))));
  }
  return std::move(*reply);
}

namespace {

Error refused(std::int32_t code) {
  return Error{code, code == wire::kMalformed ? "the host's reply does not parse" : "the host refused the request"};
}

template <class T>
std::expected<T, Error> reply(std::expected<T, std::int32_t> parsed) {
  if (!parsed) return std::unexpected(refused(parsed.error()));
  return std::move(*parsed);
}

std::expected<void, Error> reply(std::expected<void, std::int32_t> parsed) {
  if (!parsed) return std::unexpected(refused(parsed.error()));
  return {};
}

}  // namespace

std::expected<std::vector<TokenInfo>, Error> Client::tokens() {
  auto body = call(wire::ListTokens{}, reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_tokens_reply(*body));
}

std::expected<std::vector<SlotInfo>, Error> Client::slots() {
  auto body = call(wire::ListSlots{}, reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_slots_reply(*body));
}

std::expected<void, Error> Client::authenticate(const std::string& token_id, const ObjectId& key_id) {
  auto body = call(wire::Authenticate{token_id, key_id, environment_}, pin_reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_ok_reply(*body));
}

std::expected<PinAttempts, Error> Client::pin_attempts(const std::string& token_id, const ObjectId& key_id) {
  auto body = call(wire::PinAttempts{token_id, key_id}, reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_pin_attempts_reply(*body));
}

void Client::shutdown() noexcept {
  broken_ = true;
  // Shutting down a parent's socket would end the parent's connection too.
  if (fd_ >= 0 && owner_ == ::getpid()) ::shutdown(fd_, SHUT_RDWR);
}

std::expected<std::vector<Item>, Error> Client::items(const std::string& token_id) {
  auto body = call(wire::ListItems{token_id}, reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_items_reply(*body));
}

std::expected<std::vector<Identity>, Error> Client::identities() {
  auto body = call(wire::FindIdentities{}, reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_identities_reply(*body));
}

std::expected<Bytes, Error> Client::sign(const std::string& token_id, const ObjectId& key_id,
                                         std::string_view algorithm,
                                         std::span<const std::uint8_t> data) {
  auto body = call(wire::Sign{token_id, key_id, std::string(algorithm), Bytes(data.begin(), data.end()), environment_},
                   pin_reply_timeout_);
  if (!body) return std::unexpected(body.error());
  return reply(wire::parse_signature_reply(*body));
}

}  // namespace tokend
