#pragma once
// How the token host's answers become PKCS#11 return values.

#include <p11-kit/pkcs11.h>

#include "tokend/client.hpp"

namespace tarnveil_pkcs11 {

enum class Call {
  Listing,  // slots, tokens, items: the token is looked at, not used
  Sign,     // a signature in an open session
};

// A wrong PIN and a blocked PIN both arrive as "authentication failed" (CKR_PIN_INCORRECT
// here); the caller tells a blocked one by the tries left.
CK_RV rv_of(const tokend::Error& error, Call call);

// The token's PIN flags for the tries left: a try spent since the last good PIN, the last
// one, none.
CK_FLAGS pin_flags(const tokend::PinAttempts& attempts);

}  // namespace tarnveil_pkcs11
