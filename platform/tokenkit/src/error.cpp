/*
 * Maps a numeric error code to a fixed name, with "Unknown" for a number that matches no case; the
 * views point at string literals and so stay valid for the whole run.
 */
#include "tk/error.hpp"

namespace tk {

std::string_view error_code_name(std::int32_t code) {
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::NotImplemented: return "NotImplemented";
    case ErrorCode::CommunicationError: return "CommunicationError";
    case ErrorCode::CorruptedData: return "CorruptedData";
    case ErrorCode::CanceledByUser: return "CanceledByUser";
    case ErrorCode::AuthenticationFailed: return "AuthenticationFailed";
    case ErrorCode::ObjectNotFound: return "ObjectNotFound";
    case ErrorCode::TokenNotFound: return "TokenNotFound";
    case ErrorCode::BadParameter: return "BadParameter";
    case ErrorCode::AuthenticationNeeded: return "AuthenticationNeeded";
  }
  return "Unknown";
}

}  // namespace tk
