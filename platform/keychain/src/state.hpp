#pragma once
// What the references share: the back end, and a count of key references still held.

#include <atomic>
#include <memory>

#include "ovek_keychain/backend.hpp"
#include "tokend/client.hpp"

namespace ovek_keychain::detail {

struct State {
  std::shared_ptr<Backend> backend;
  std::atomic<std::size_t> live_keys{0};
};

struct KeyObject {
  KeyObject(std::shared_ptr<State> s, KeyRecord r) : state(std::move(s)), record(std::move(r)) {
    ++state->live_keys;
  }
  ~KeyObject() { --state->live_keys; }
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;

  std::shared_ptr<State> state;
  KeyRecord record;
};

struct IdentityObject {
  std::shared_ptr<State> state;
  std::expected<std::shared_ptr<const Bytes>, Status> certificate;
  std::expected<KeyRecord, Status> key;
};

// The back end of the system keychain (token_host_backend.cpp); tests pass their own options.
std::shared_ptr<Backend> make_token_host_backend();
std::shared_ptr<Backend> make_token_host_backend(const tokend::ConnectOptions& options);

}  // namespace ovek_keychain::detail
