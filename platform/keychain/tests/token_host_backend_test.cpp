// The keychain over the token host's wire protocol, against a host of the test's own on the
// socket: what a search and a signature send and make of the replies, a host that is not
// there or goes away, and searches answered while a signature waits on its dialog.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ovek_keychain/backend.hpp"
#include "ovek_keychain/keychain.hpp"
#include "state.hpp"
#include "testkit/env.hpp"
#include "testkit/temp_dir.hpp"
#include "tokend/client.hpp"
#include "tokend/io.hpp"
#include "tokend/wire.hpp"

namespace fs = std::filesystem;
namespace kc = ovek_keychain;
namespace wire = tokend::wire;
using namespace std::chrono_literals;
using kc::Bytes;

namespace {

// The match limit makes the result a list even for one hit, and identities_of relies on that: it
// reads the result as a vector of ItemRef.
const kc::Dictionary kAllIdentities = {{kc::kSecClass, std::string(kc::kSecClassIdentity)},
                                       {kc::kSecReturnRef, true},
                                       {kc::kSecMatchLimit, std::string(kc::kSecMatchLimitAll)}};

// Both ids share the prefix and differ only in the digits, so a request that named the wrong card
// shows up in a comparison of token_id.
constexpr const char* kTokenA = "com.velmora.tarnveil.token:dnie-5f3a9c07e1b24d68";
constexpr const char* kTokenB = "com.velmora.tarnveil.token:dnie-0123456789abcdef";

// A host on the socket of the runtime folder. `answer` gets each request with the number of
// its connection (1, 2, ... in the order they came) and returns the reply's body, or none to
// hang up on that connection.
class FakeHost {
 public:
  using Answer = std::function<std::optional<Bytes>(const wire::Request&, int connection)>;

  // Needs XDG_RUNTIME_DIR set already, since the socket goes in the runtime folder. Once the
  // constructor returns a client can connect, even before the accepting thread has run: listen()
  // has been called and the kernel queues the connection.
  explicit FakeHost(Answer answer) : answer_(std::move(answer)) {
    const fs::path socket_path = *tokend::runtime_folder() / tokend::kSocketName;
    // bind() fails on a path that exists, so a socket file left by an earlier host has to go
    // first.
    fs::remove(socket_path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket_path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << socket_path;
    }
    accepter_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHost() { stop(); }

  // Closes the socket and every connection (the host went away).
  void stop() {
    // A negative listener_ means already stopped, so the destructor does nothing after an explicit
    // stop().
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
    // Once the accepting thread has ended, no descriptor or thread is added, and the lists below
    // are complete.
    accepter_.join();
    {
      std::lock_guard lock(mutex_);
      // Shutting down wakes a serve() that is blocked reading. An answer_ that is itself waiting
      // is not woken, so a test must release it before the host is destroyed.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    // Descriptors are closed only after their threads have ended; otherwise a number could be
    // reused while serve() still reads from it.
    for (int fd : fds_) ::close(fd);
    fs::remove(*tokend::runtime_folder() / tokend::kSocketName);
  }

  // Counts connections accepted since construction, closed ones included, so a client that
  // reconnects raises it.
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int number = ++accepted_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Serves one connection on its own thread, one request at a time: a second request on the same
  // connection is not read until the first is answered, while other connections go on.
  void serve(int fd, int number) {
    for (;;) {
      auto body = tokend::io::read_frame(fd, std::nullopt, 5s);
      if (!body) return;
      auto request = wire::parse_request(*body);
      if (!request) return;
      std::optional<Bytes> reply;
      // The greeting is answered here, so the tests' answers see only the requests that follow it.
      if (std::holds_alternative<wire::Hello>(*request)) {
        reply = wire::encode_reply(wire::HelloReply{wire::kVersion, 4242});
      } else {
        reply = answer_(*request, number);
      }
      // Only shuts down and leaves the close to stop(), which still has fd in its list.
      if (!reply) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      tokend::io::write_all(fd, wire::frame(*reply));
    }
  }

  // Called from several connection threads at once, without a lock; answers guard what they share
  // with the test themselves.
  Answer answer_;
  int listener_ = -1;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::atomic<int> accepted_{0};
};

class TokenHostBackend : public ::testing::Test {
 protected:
  // Each test gets its own runtime folder, so the socket of a real host or of another test is not
  // found.
  void SetUp() override {
    dir_ = tmp_.path();
    env_.set("XDG_RUNTIME_DIR", dir_.string());
    // Nothing here may start a real host.
    env_.set("TARNVEIL_TOKEND", (dir_ / "no-host").string());
  }

  // Each call builds a new backend, and with it connections of its own; the last test counts on
  // this.
  kc::Keychain keychain() {
    tokend::ConnectOptions o;
    o.connect_timeout = 2s;
    o.reply_timeout = 10s;
    o.pin_reply_timeout = 10s;
    return kc::Keychain(kc::detail::make_token_host_backend(o));
  }

  testkit::TempDir tmp_{"keychain-host-test"};
  testkit::ScopedEnv env_;
  fs::path dir_;
};

// A failed search gives an empty list, so callers check the size before they index. A result of
// another shape makes std::get throw and fails the test.
std::vector<kc::Identity> identities_of(const std::expected<kc::MatchResult, kc::Status>& r) {
  std::vector<kc::Identity> out;
  if (!r) return out;
  for (const auto& item : std::get<std::vector<kc::ItemRef>>(*r)) out.push_back(std::get<kc::Identity>(item));
  return out;
}

// The cards differ in every field: the first has string object ids and a label, the second integer
// ids and no label. A mix-up of the two, or an id type lost on the way, cannot pass unseen.
const std::vector<wire::Identity> kTwoCards = {
    {kTokenA, std::string("dnie.certificate.signing"), std::string("dnie.key.signing"), "DNIe signing",
     Bytes{0x30, 0x01, 0xAA}},
    {kTokenB, std::int64_t{7}, std::int64_t{-3}, std::nullopt, Bytes{0x30, 0x01, 0xBB}},
};

TEST_F(TokenHostBackend, IdentitiesCarryTheTokenIdAndLabelAndSignWithTheirOwnKey) {
  std::mutex m;
  std::vector<wire::Sign> signs;
  FakeHost host([&](const wire::Request& r, int) -> std::optional<Bytes> {
    if (std::holds_alternative<wire::FindIdentities>(r)) return wire::encode_reply(kTwoCards);
    if (const auto* s = std::get_if<wire::Sign>(&r)) {
      std::lock_guard lock(m);
      signs.push_back(*s);
      // The second byte is the number of signatures so far, so the first reply is 5A 01 and the
      // second 5A 02, and each caller can be matched to its request.
      return wire::encode_signature(Bytes{0x5A, static_cast<std::uint8_t>(signs.size())});
    }
    return wire::encode_error(-8);
  });
  const kc::Keychain k = keychain();
  auto ids = identities_of(k.copy_matching(kAllIdentities));
  ASSERT_EQ(ids.size(), 2u);

  EXPECT_EQ(ids[0].copy_certificate()->copy_data(), kTwoCards[0].certificate);
  EXPECT_EQ(ids[1].copy_certificate()->copy_data(), kTwoCards[1].certificate);
  auto key_a = ids[0].copy_private_key();
  auto key_b = ids[1].copy_private_key();
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(key_a->copy_attributes(), (kc::Dictionary{{kc::kSecAttrTokenID, std::string(kTokenA)},
                                                       {kc::kSecAttrLabel, std::string("DNIe signing")}}));
  // A card without a label has no label attribute at all, rather than an empty one.
  EXPECT_EQ(key_b->copy_attributes(), (kc::Dictionary{{kc::kSecAttrTokenID, std::string(kTokenB)}}));

  const Bytes digest(32, 0x11);
  // The second card signs first, against the order of the listing, so a backend that simply used
  // the first identity would fail.
  EXPECT_EQ(key_b->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digest),
            (Bytes{0x5A, 1}));
  // The size of a SHA-256 DigestInfo: a 19-byte prefix and the 32-byte digest.
  const Bytes digest_info(51, 0x22);
  EXPECT_EQ(key_a->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, digest_info),
            (Bytes{0x5A, 2}));
  // Read without the lock: both signatures have returned, so no connection thread is still adding
  // to the list.
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].token_id, kTokenB);
  EXPECT_EQ(signs[0].key_id, wire::ObjectId(std::int64_t{-3}));
  EXPECT_EQ(signs[0].algorithm, kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256);
  EXPECT_EQ(signs[0].data, digest);
  EXPECT_EQ(signs[1].token_id, kTokenA);
  EXPECT_EQ(signs[1].key_id, wire::ObjectId(std::string("dnie.key.signing")));
  EXPECT_EQ(signs[1].algorithm, kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw);
  EXPECT_EQ(signs[1].data, digest_info);
}

TEST_F(TokenHostBackend, NoIdentityIsItemNotFoundAndABrokenReplyIsNot) {
  std::atomic<bool> broken{false};
  FakeHost host([&](const wire::Request&, int) -> std::optional<Bytes> {
    if (broken) return Bytes{0, 0, 0, 0, 0, 0, 0, 9};  // nine identities announced, none there
    return wire::encode_reply(std::vector<wire::Identity>{});
  });
  const kc::Keychain k = keychain();
  EXPECT_EQ(k.copy_matching(kAllIdentities), std::unexpected(kc::kErrSecItemNotFound));
  broken = true;
  // A reply cut short must not pass for "no card": the caller would take a fault for an empty
  // keychain.
  EXPECT_EQ(k.copy_matching(kAllIdentities), std::unexpected(kc::kErrSecInternalComponent));
}

TEST_F(TokenHostBackend, AHostThatCannotBeReachedIsServiceNotAvailableNeverAnEmptyKeychain) {
  // Nothing listens and the host program does not exist.
  const kc::Keychain k = keychain();
  EXPECT_EQ(k.copy_matching(kAllIdentities), std::unexpected(kc::kErrSecServiceNotAvailable));

  // A key found while the host was there, signing after it went away.
  std::optional<FakeHost> host;
  host.emplace([](const wire::Request& r, int) -> std::optional<Bytes> {
    if (std::holds_alternative<wire::FindIdentities>(r)) return wire::encode_reply(kTwoCards);
    return std::nullopt;  // hangs up on a signature
  });
  auto ids = identities_of(k.copy_matching(kAllIdentities));
  ASSERT_EQ(ids.size(), 2u);
  auto key = ids[0].copy_private_key();
  ASSERT_TRUE(key);
  const kc::Error gone(kc::kOSStatusErrorDomain, kc::kErrSecServiceNotAvailable,
                       "The required service is not available.");
  // The host hangs up in the middle of the request.
  EXPECT_EQ(key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32)),
            std::unexpected(gone));
  // Now the socket is gone too, so a new connection fails as well, where before only the request
  // was cut off.
  host.reset();
  EXPECT_EQ(key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32)),
            std::unexpected(gone));
  EXPECT_EQ(k.copy_matching(kAllIdentities), std::unexpected(kc::kErrSecServiceNotAvailable));
}

TEST_F(TokenHostBackend, TokenErrorsKeepTheirDomainAndCode) {
  std::atomic<std::int32_t> code{-4};
  FakeHost host([&](const wire::Request& r, int) -> std::optional<Bytes> {
    if (std::holds_alternative<wire::FindIdentities>(r)) return wire::encode_reply(kTwoCards);
    // A token listing gets a valid reply, so the error under test reaches the client from a host
    // that otherwise answers.
    if (std::holds_alternative<wire::ListTokens>(r)) return wire::encode_reply(std::vector<wire::TokenInfo>{});
    return wire::encode_error(code);
  });
  const kc::Keychain k = keychain();
  auto ids = identities_of(k.copy_matching(kAllIdentities));
  ASSERT_EQ(ids.size(), 2u);
  auto key = ids[0].copy_private_key();
  // -2 from a host that is still there is the card's communication error, not a lost host.
  for (std::int32_t c : {-4, -5, -9, -7, -6, -8, -2}) {
    code = c;
    auto r = key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32));
    // Must be fatal: error() may not be read from a result that holds a signature.
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), kc::Error(kc::kTKErrorDomain, c)) << c;
    // Checked against the literal as well, since the comparison above would still pass if the
    // constant changed.
    EXPECT_EQ(r.error().domain(), "CryptoTokenKit");
  }
}

TEST_F(TokenHostBackend, ARestartedHostIsFoundAgainWithoutAFailedRequest) {
  std::atomic<int> signs{0};
  auto answer = [&](const wire::Request& r, int) -> std::optional<Bytes> {
    if (std::holds_alternative<wire::FindIdentities>(r)) return wire::encode_reply(kTwoCards);
    if (std::holds_alternative<wire::ListTokens>(r)) return wire::encode_reply(std::vector<wire::TokenInfo>{});
    ++signs;
    return wire::encode_signature(Bytes{1, 2, 3});
  };
  const kc::Keychain k = keychain();
  std::optional<FakeHost> host;
  host.emplace(answer);
  auto ids = identities_of(k.copy_matching(kAllIdentities));
  ASSERT_EQ(ids.size(), 2u);
  auto key = ids[0].copy_private_key();
  ASSERT_TRUE(key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32)));
  // Ends the connections the keychain holds; the next search and the old key must each get through
  // to the new host within a single call.
  host.reset();
  host.emplace(answer);
  EXPECT_EQ(identities_of(k.copy_matching(kAllIdentities)).size(), 2u);
  EXPECT_EQ(key->create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32)),
            (Bytes{1, 2, 3}));
  // Each signature was sent once.
  EXPECT_EQ(signs.load(), 2);
}

// The answer blocks the first signature inside the host until `release` is set, which keeps its
// connection busy while the test searches and signs from other threads.
TEST_F(TokenHostBackend, OneSigningConnectionPerKeychainAndSearchesDoNotWaitBehindIt) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> sign_connections;
  FakeHost host([&](const wire::Request& r, int connection) -> std::optional<Bytes> {
    if (std::holds_alternative<wire::FindIdentities>(r)) return wire::encode_reply(kTwoCards);
    if (std::holds_alternative<wire::ListTokens>(r)) return wire::encode_reply(std::vector<wire::TokenInfo>{});
    std::unique_lock lock(m);
    sign_connections.push_back(connection);
    cv.notify_all();
    // Waiting lets go of the mutex, so the test can look at sign_connections meanwhile.
    cv.wait(lock, [&] { return release; });  // the PIN dialog stays open
    return wire::encode_signature(Bytes{9});
  });
  const kc::Keychain k = keychain();
  auto ids = identities_of(k.copy_matching(kAllIdentities));
  ASSERT_EQ(ids.size(), 2u);
  auto key = *ids[0].copy_private_key();
  auto first = std::async(std::launch::async, [&] {
    return key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32));
  });
  {
    std::unique_lock lock(m);
    // Without this wait the searches could finish before the signature reached the host, and would
    // prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !sign_connections.empty(); }));
  }
  // While the dialog is open, searches are answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(identities_of(k.copy_matching(kAllIdentities)).size(), 2u);
  // A second signature waits for the first on the same connection.
  auto second = std::async(std::launch::async, [&] {
    return key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32));
  });
  // Gives a second signature that did not wait time to reach the host. Too short a pause could
  // only hide a failure, never cause one.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(sign_connections.size(), 1u);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), (Bytes{9}));
  EXPECT_EQ(second.get(), (Bytes{9}));
  EXPECT_EQ(sign_connections.size(), 2u);
  EXPECT_EQ(sign_connections[0], sign_connections[1]);
  // A search connection and a signing connection, however many calls.
  EXPECT_EQ(host.connections(), 2);

  // Another keychain is another PIN owner: a connection of its own.
  const kc::Keychain other = keychain();
  auto other_key = *identities_of(other.copy_matching(kAllIdentities))[0].copy_private_key();
  ASSERT_TRUE(other_key.create_signature(kc::kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, Bytes(32)));
  // Two connections from the first keychain and two from this one, a search and a signature each.
  // `release` is still true, so this signature did not block.
  EXPECT_EQ(host.connections(), 4);
  EXPECT_NE(sign_connections.back(), sign_connections.front());
}

}  // namespace
