#pragma once
// A back end whose identities and signatures a test sets, for tests of the keychain's callers.

#include <functional>
#include <mutex>

#include "ovek_keychain/backend.hpp"

namespace ovek_keychain {

class FakeBackend final : public Backend {
 public:
  // How one key signs: given the algorithm and the data, the signature or an error.
  using SignFunction = std::function<std::expected<Bytes, Error>(std::string_view, ByteView)>;

  struct SignCall {
    std::string reference;
    std::string algorithm;
    Bytes data;
  };

  // An identity whose key `reference` signs with `sign` (none: every signature fails with
  // kTKErrorCodeObjectNotFound).
  void add(IdentityRecord identity, SignFunction sign = {});
  // From now on identities() answers `status`.
  void fail_listing(Status status);

  std::expected<std::vector<IdentityRecord>, Status> identities() override;
  std::expected<Bytes, Error> sign(const KeyRecord& key, std::string_view algorithm,
                                   ByteView data) override;

  std::vector<SignCall> sign_calls() const;
  int listing_calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<IdentityRecord> identities_;
  std::vector<std::pair<std::string, SignFunction>> signers_;
  std::optional<Status> listing_failure_;
  std::vector<SignCall> sign_calls_;
  int listing_calls_ = 0;
};

}  // namespace ovek_keychain
