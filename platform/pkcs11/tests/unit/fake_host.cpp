/*
 * Serves a Unix socket from inside the test process: one thread accepts connections, and each
 * connection gets its own thread that reads a frame, passes it to answer() and writes the reply
 * until the peer leaves. Tests set tokens, failure codes, delay and PIN tries from their own
 * thread and read back what was recorded, so that state is shared under one mutex. Sign requests
 * end in rsa_sign() with the holder's keys, which are built once and shared by all tokens.
 * Shutdown depends on order: the acceptor ends first, then the connections are cut and their
 * threads joined.
 */
#include "fake_host.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testkit/temp_dir.hpp"
#include "tokend/io.hpp"
#include "tokend/wire.hpp"
#include "virtual_card/holder_pki.hpp"

namespace fake {
namespace {

namespace wire = tokend::wire;

std::shared_ptr<EVP_PKEY> read_key(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + path);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) throw std::runtime_error("cannot read " + path);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// For the three hashed algorithms `data` is the digest, not the message, and OpenSSL wraps it in a
// DigestInfo. The raw algorithm leaves `md` null, so the bytes are padded as they stand. Errors
// come back as the code to send to the client.
std::expected<Bytes, std::int32_t> rsa_sign(EVP_PKEY* key, const std::string& algorithm, const Bytes& data) {
  const EVP_MD* md = nullptr;
  if (algorithm == tokend::kAlgorithmPKCS1v15SHA256) md = EVP_sha256();
  else if (algorithm == tokend::kAlgorithmPKCS1v15SHA384) md = EVP_sha384();
  else if (algorithm == tokend::kAlgorithmPKCS1v15SHA512) md = EVP_sha512();
  else if (algorithm != tokend::kAlgorithmPKCS1v15Raw) return std::unexpected(-8);
  // SHA-256 takes exactly 32 bytes, for example; a 20-byte input gets -8 here.
  if (md && data.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) return std::unexpected(-8);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
    return std::unexpected(-2);
  }
  // The first call only reports the room needed and the second sets the real length. Raw data too
  // long for the padding fails in the second: a 256-byte modulus takes at most 245 bytes.
  std::size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) return std::unexpected(-2);
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) return std::unexpected(-8);
  out.resize(n);
  return out;
}

}  // namespace

const Holder& holder() {
  // Built at the first call and kept for the process. If the setup throws, the next call tries
  // again.
  static const Holder h = [] {
    const testkit::TempDir folder("pkcs11-holder");
    const std::string dir = folder.path().string();
    auto pki = virtual_card::make_holder_pki(dir);
    if (!pki) throw std::runtime_error(pki.error());
    Holder out;
    out.auth_der = pki->auth_certificate;
    out.sign_der = pki->sign_certificate;
    out.auth_key = read_key(dir + "/auth.pem");
    out.sign_key = read_key(dir + "/sign.pem");
    return out;
  }();
  return h;
}

// Tokens made here differ only in slot and instance, and share the same certificates and keys. The
// constraint strings drive the dialog rules in answer().
Token dnie_token(const std::string& slot, const std::string& instance) {
  const Holder& h = holder();
  Token t;
  t.token_id = "com.velmora.tarnveil.token:" + instance;
  t.instance_id = instance;
  t.slot = slot;
  t.keys.push_back({"dnie.key.authentication", "PIN.authentication", "DNIe authentication", h.auth_der, h.auth_key});
  t.keys.push_back({"dnie.key.signing", "PIN.signing", "DNIe signing", h.sign_der, h.sign_key});
  return t;
}

Host::Host(const std::filesystem::path& runtime) {
  const auto folder = runtime / "tarnveil-tokend";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // A socket file left at this path would make bind() fail, so it is unlinked first.
  socket_path_ = folder / tokend::kSocketName;
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("fake host cannot listen on " + socket_path_.string());
  }
  // Started last, because the loop polls both the listening socket and the wake pipe.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Host::~Host() {
  // Set before the byte is written, so the acceptor finds the flag up when the pipe wakes it.
  stopping_ = true;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  // Once this returns, no new connection or worker can be added behind the cleanup below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutdown ends a worker's blocking read but leaves the descriptor open; the worker closes it
    // itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without the mutex. Each worker takes it on
    // its way out, and joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_path_.c_str());
}

void Host::set_tokens(std::vector<Token> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

void Host::fail_next_signs(std::vector<std::int32_t> codes) {
  std::lock_guard lock(mutex_);
  // Replaces any codes still waiting from an earlier call.
  failures_.assign(codes.begin(), codes.end());
}

void Host::set_sign_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<SignRequest> Host::signs() const {
  std::lock_guard lock(mutex_);
  return signs_;
}

void Host::set_pin_attempts(std::optional<tokend::PinAttempts> attempts) {
  std::lock_guard lock(mutex_);
  attempts_ = attempts;
}

int Host::pin_attempt_reads() const {
  std::lock_guard lock(mutex_);
  return attempt_reads_;
}

int Host::dialogs() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(signs_.begin(), signs_.end(), [](const SignRequest& r) { return r.dialog; }));
}

void Host::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ids start at 1 and are not reused, unlike descriptors, so a new connection cannot inherit an
    // old one's PIN state.
    const std::uint64_t id = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void Host::serve(int fd, std::uint64_t id) {
  for (;;) {
    auto body = tokend::io::read_frame(fd, std::nullopt, std::chrono::seconds(5));
    if (!body) break;
    const Bytes reply = answer(*body, id);
    if (!tokend::io::write_all(fd, wire::frame(reply))) break;
  }
  // Removal from the list and close happen under one lock, so the destructor cannot shut down a
  // number the system has since given to another file.
  std::lock_guard lock(mutex_);
  authenticated_.erase(id);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

Bytes Host::answer(const Bytes& body, std::uint64_t connection) {
  auto request = wire::parse_request(body);
  // A malformed body gets an error reply and the connection stays open.
  if (!request) return wire::encode_error(-8);
  if (std::holds_alternative<wire::Hello>(*request)) {
    return wire::encode_reply(wire::HelloReply{wire::kVersion, static_cast<std::uint32_t>(::getpid())});
  }
  if (std::holds_alternative<wire::ListTokens>(*request)) {
    std::lock_guard lock(mutex_);
    std::vector<wire::TokenInfo> out;
    for (const auto& t : tokens_) out.push_back({t.token_id, t.instance_id, t.slot});
    return wire::encode_reply(out);
  }
  if (const auto* list = std::get_if<wire::ListItems>(&*request)) {
    std::lock_guard lock(mutex_);
    for (const auto& t : tokens_) {
      if (t.token_id != list->token_id) continue;
      std::vector<wire::Item> items;
      for (const auto& k : t.keys) {
        wire::Item cert;
        cert.kind = wire::ItemKind::Certificate;
        // The last part of the key id names its certificate: "dnie.key.signing" gives
        // "dnie.certificate.signing".
        cert.object_id = "dnie.certificate." + k.id.substr(k.id.rfind('.') + 1);
        cert.label = k.label;
        cert.certificate = k.certificate;
        items.push_back(cert);
        wire::Item key;
        key.kind = wire::ItemKind::Key;
        key.object_id = k.id;
        key.label = k.label;
        key.certificate = k.certificate;
        key.capabilities = wire::kCanSign;
        key.constraints[tokend::kOperationSignData] = k.constraint;
        items.push_back(key);
      }
      return wire::encode_reply(items);
    }
    return wire::encode_error(-7);
  }
  if (std::holds_alternative<wire::FindIdentities>(*request)) {
    return wire::encode_reply(std::vector<wire::Identity>{});
  }
  if (std::holds_alternative<wire::PinAttempts>(*request)) {
    std::lock_guard lock(mutex_);
    ++attempt_reads_;
    return attempts_ ? wire::encode_reply(*attempts_) : wire::encode_error(-1);
  }
  const auto& sign = std::get<wire::Sign>(*request);
  std::chrono::milliseconds delay;
  {
    // The delay is copied so that the sleep runs unlocked and other connections are still
    // answered.
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // Held until the reply is built, which keeps `key` valid against set_tokens() and makes
  // signatures run one at a time.
  std::lock_guard lock(mutex_);
  SignRequest record{connection, sign.token_id, "", sign.algorithm, sign.data, false};
  if (const auto* s = std::get_if<std::string>(&sign.key_id)) record.key_id = *s;
  const Key* key = nullptr;
  bool token_found = false;
  for (const auto& t : tokens_) {
    if (t.token_id != sign.token_id) continue;
    token_found = true;
    for (const auto& k : t.keys) {
      if (k.id == record.key_id) key = &k;
    }
  }
  auto& done = authenticated_[connection];
  // Two authentication signatures on one connection count one dialog if the first succeeds; two
  // signing ones count two.
  if (key && (key->constraint == "PIN.signing" ||
              std::find(done.begin(), done.end(), key->constraint) == done.end())) {
    record.dialog = true;
  }
  // Recorded before any outcome is known, so failed requests also appear in signs() and dialogs().
  signs_.push_back(record);
  // A queued code wins over the token and key checks, and each request uses up one.
  if (!failures_.empty()) {
    const std::int32_t code = failures_.front();
    failures_.pop_front();
    return wire::encode_error(code);
  }
  if (!token_found) return wire::encode_error(-7);
  if (!key) return wire::encode_error(-6);
  auto signature = rsa_sign(key->pkey.get(), sign.algorithm, sign.data);
  if (!signature) return wire::encode_error(signature.error());
  // Reached only after a successful signature, so a failed one leaves the next request asking for
  // the PIN again.
  if (key->constraint != "PIN.signing") done.push_back(key->constraint);
  return wire::encode_signature(*signature);
}

}  // namespace fake
