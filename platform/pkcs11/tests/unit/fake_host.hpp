#pragma once
// A stand-in for tarnveil-tokend in the test process: it serves the wire protocol on
// $XDG_RUNTIME_DIR/tarnveil-tokend/socket, publishes tokens made from the test holder's
// certificates, signs with the holder's keys, and plays the host's PIN rules (the
// authentication key asks once per connection, the signing key at every signature) by
// counting the dialogs it would have shown.

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tokend/client.hpp"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

struct Key {
  std::string id;          // key object identifier
  std::string constraint;  // "PIN.authentication" or "PIN.signing"
  std::string label;
  Bytes certificate;
  std::shared_ptr<EVP_PKEY> pkey;
};

struct Token {
  std::string token_id;
  std::string instance_id;
  std::string slot;
  std::vector<Key> keys;
};

struct SignRequest {
  std::uint64_t connection = 0;
  std::string token_id;
  std::string key_id;
  std::string algorithm;
  Bytes data;
  bool dialog = false;  // a PIN dialog would have been shown for it
};

// The test holder (certificates and keys written by the virtual card's PKI helper).
struct Holder {
  Bytes auth_der, sign_der;
  std::shared_ptr<EVP_PKEY> auth_key, sign_key;
};
const Holder& holder();
Token dnie_token(const std::string& slot, const std::string& instance = "dnie-0123456789abcdef");

class Host {
 public:
  // Serves on the socket under `runtime` until destroyed.
  explicit Host(const std::filesystem::path& runtime);
  ~Host();

  void set_tokens(std::vector<Token> tokens);
  // The next signatures answer these codes instead (front first).
  void fail_next_signs(std::vector<std::int32_t> codes);
  // Every signature waits this long before it answers.
  void set_sign_delay(std::chrono::milliseconds delay);
  // What the PIN's tries are read as; none: the token cannot tell (-1, as the framework's
  // default answers).
  void set_pin_attempts(std::optional<tokend::PinAttempts> attempts);
  int pin_attempt_reads() const;

  std::vector<SignRequest> signs() const;
  int dialogs() const;
  std::uint64_t connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd, std::uint64_t id);
  Bytes answer(const Bytes& body, std::uint64_t connection);

  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Token> tokens_;
  std::deque<std::int32_t> failures_;
  std::chrono::milliseconds delay_{0};
  std::optional<tokend::PinAttempts> attempts_;
  int attempt_reads_ = 0;
  std::vector<SignRequest> signs_;
  std::map<std::uint64_t, std::vector<std::string>> authenticated_;  // connection -> constraints
};

}  // namespace fake
