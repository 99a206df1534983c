#pragma once
// Errors of the token framework's domain. Every failure that reaches the host from an
// extension is one of these; the value carries no user information.

#include <cstdint>
#include <string_view>

#include "tk/export.hpp"

namespace tk {

inline constexpr std::string_view kErrorDomain = "CryptoTokenKit";

// The framework's codes (the values callers on the other platform know).
enum class ErrorCode : std::int32_t {
  NotImplemented = -1,
  CommunicationError = -2,
  CorruptedData = -3,
  CanceledByUser = -4,
  AuthenticationFailed = -5,
  ObjectNotFound = -6,
  TokenNotFound = -7,
  BadParameter = -8,
  AuthenticationNeeded = -9,
};

struct TK_API Error {
  std::int32_t code = 0;

  constexpr Error() = default;
  constexpr explicit Error(std::int32_t c) : code(c) {}
  constexpr Error(ErrorCode c) : code(static_cast<std::int32_t>(c)) {}  // NOLINT: implicit on purpose

  static constexpr std::string_view domain() { return kErrorDomain; }
  constexpr bool is(ErrorCode c) const { return code == static_cast<std::int32_t>(c); }
  friend constexpr bool operator==(const Error&, const Error&) = default;
};

// "TokenNotFound", "AuthenticationFailed", ...; "Unknown" for codes outside the list.
TK_API std::string_view error_code_name(std::int32_t code);

}  // namespace tk
