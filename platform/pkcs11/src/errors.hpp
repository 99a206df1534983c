#pragma once
// How the token host's answers become PKCS#11 return values.

#include <p11-kit/pkcs11.h>

#include "tokend/client.hpp"

namespace tarnveil_pkcs11 {

enum class Call {
  Listing,  // slots, tokens, items: the token is looked at, not used
  Sign,     // a signature in an open session
};

// A wrong PIN and a blocked PIN both arrive as "authentication failed": the host does not
// tell them apart, so both are CKR_PIN_INCORRECT here.
CK_RV rv_of(const tokend::Error& error, Call call);

}  // namespace tarnveil_pkcs11
