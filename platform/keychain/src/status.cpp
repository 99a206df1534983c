/*
 * Gives English text for the known keychain statuses and fills in a description for an Error made
 * without one. A status outside the table yields nullopt, so code that dereferences the result
 * must pass a listed status.
 */
#include <string>

#include "ovek_keychain/keychain.hpp"

namespace ovek_keychain {

std::optional<std::string> copy_error_message_string(Status status) {
  switch (status) {
    case kErrSecSuccess: return "No error.";
    case kErrSecUnimplemented: return "Function or operation not implemented.";
    case kErrSecParam: return "One or more parameters passed to a function were not valid.";
    case kErrSecUserCanceled: return "User canceled the operation.";
    case kErrSecInternalComponent: return "An internal component failed.";
    case kErrSecNotAvailable: return "No keychain is available.";
    case kErrSecItemNotFound: return "The specified item could not be found in the keychain.";
    case kErrSecInteractionNotAllowed: return "User interaction is not allowed.";
    case kErrSecServiceNotAvailable: return "The required service is not available.";
    default: return std::nullopt;
  }
}

Error::Error(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  // Uses the members, since the parameters have been moved from. Domain "CryptoTokenKit" with code
  // -4 ends in "(CryptoTokenKit error -4.)".
  if (description_.empty()) {
    description_ = "The operation couldn't be completed. (" + domain_ + " error " +
                   std::to_string(code_) + ".)";
  }
}

}  // namespace ovek_keychain
