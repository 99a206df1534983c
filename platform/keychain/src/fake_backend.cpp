/*
 * An in-memory back end that serves identities and signatures set up beforehand and records the
 * requests it gets. One mutex guards the lists, the call counter and the listing failure; results
 * are copies made under it.
 */
#include "ovek_keychain/fake_backend.hpp"

namespace ovek_keychain {

void FakeBackend::add(IdentityRecord identity, SignFunction sign) {
  std::lock_guard lock(mutex_);
  // A record whose key is an error gets no signer. The reference is read here because the next
  // line moves the record away.
  if (identity.key) signers_.emplace_back(identity.key->reference, std::move(sign));
  identities_.push_back(std::move(identity));
}

void FakeBackend::fail_listing(Status status) {
  std::lock_guard lock(mutex_);
  listing_failure_ = status;
}

std::expected<std::vector<IdentityRecord>, Status> FakeBackend::identities() {
  std::lock_guard lock(mutex_);
  ++listing_calls_;
  if (listing_failure_) return std::unexpected(*listing_failure_);
  return identities_;
}

std::expected<Bytes, Error> FakeBackend::sign(const KeyRecord& key, std::string_view algorithm,
                                              ByteView data) {
  SignFunction f;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request that finds no signer is listed too.
    sign_calls_.push_back({key.reference, std::string(algorithm), Bytes(data.begin(), data.end())});
    for (const auto& [reference, sign] : signers_) {
      // No early exit: if a reference was added twice, the later signer wins.
      if (reference == key.reference) f = sign;
    }
  }
  // Outside the lock: a signature may block like a PIN dialog does.
  if (!f) return std::unexpected(Error(kTKErrorDomain, kTKErrorCodeObjectNotFound));
  return f(algorithm, data);
}

std::vector<FakeBackend::SignCall> FakeBackend::sign_calls() const {
  std::lock_guard lock(mutex_);
  return sign_calls_;
}

int FakeBackend::listing_calls() const {
  std::lock_guard lock(mutex_);
  return listing_calls_;
}

}  // namespace ovek_keychain
