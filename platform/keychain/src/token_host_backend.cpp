// The system keychain's back end: the token host, through its client library.
//
// The client library is not part of the build yet. Until this adapter speaks to it, the
// system keychain reports the service as unavailable, so callers see a keychain error and never
// an empty keychain.

#include "state.hpp"

namespace ovek_keychain::detail {

namespace {

class TokenHostBackend final : public Backend {
 public:
  std::expected<std::vector<IdentityRecord>, Status> identities() override {
    return std::unexpected(kErrSecServiceNotAvailable);
  }
  std::expected<Bytes, Error> sign(const KeyRecord&, std::string_view, ByteView) override {
    return std::unexpected(Error(kOSStatusErrorDomain, kErrSecServiceNotAvailable,
                                 "The required service is not available."));
  }
};

}  // namespace

std::shared_ptr<Backend> make_token_host_backend() { return std::make_shared<TokenHostBackend>(); }

}  // namespace ovek_keychain::detail
