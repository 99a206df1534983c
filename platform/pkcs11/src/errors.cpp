/*
 * Turns a host error, together with the kind of call that met it, into one PKCS#11 return value,
 * and the PIN tries left into token flags; neither function keeps state.
 */
#include "errors.hpp"

namespace tarnveil_pkcs11 {

CK_RV rv_of(const tokend::Error& error, Call call) {
  using tokend::ErrorCode;
  // A number that matches no enumerator is still a valid value here and ends in `default`.
  switch (static_cast<ErrorCode>(error.code)) {
    case ErrorCode::CanceledByUser:
      return CKR_FUNCTION_CANCELED;
    case ErrorCode::AuthenticationFailed:
      return CKR_PIN_INCORRECT;
    case ErrorCode::AuthenticationNeeded:
      return CKR_USER_NOT_LOGGED_IN;
    case ErrorCode::TokenNotFound:
      return call == Call::Sign ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_PRESENT;
    case ErrorCode::ObjectNotFound:
      return CKR_KEY_HANDLE_INVALID;
    case ErrorCode::BadParameter:
      // The card library refuses a DigestInfo it cannot read; the mechanism itself was
      // checked before the request went out.
      return call == Call::Sign ? CKR_DATA_INVALID : CKR_DEVICE_ERROR;
    case ErrorCode::NotImplemented:
      return CKR_FUNCTION_FAILED;
    case ErrorCode::CommunicationError:
    case ErrorCode::CorruptedData:
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_FLAGS pin_flags(const tokend::PinAttempts& attempts) {
  if (attempts.remaining == 0) return CKF_USER_PIN_LOCKED;
  // With 1 try of 3 left both flags below are set, with 2 only the first, with 3 none.
  CK_FLAGS flags = 0;
  if (attempts.remaining < attempts.maximum) flags |= CKF_USER_PIN_COUNT_LOW;
  if (attempts.remaining == 1) flags |= CKF_USER_PIN_FINAL_TRY;
  return flags;
}

}  // namespace tarnveil_pkcs11
