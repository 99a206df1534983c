#pragma once
// The one error of the card layer: a C interface result code, with the PIN attempts left
// where a verification reports them.

#include <cstdint>
#include <optional>
#include <variant>

#include "tk/error.hpp"

namespace tarnveil_token {

struct DnieError {
  std::int32_t code = 0;                     // 1 to 12, never 0
  std::optional<std::uint8_t> remaining;     // only for codes 6 and 7 of a PIN verification
  friend bool operator==(const DnieError&, const DnieError&) = default;
};

// Any error the extension handles: the card layer's, or the framework's.
using ExtensionError = std::variant<DnieError, tk::Error>;

}  // namespace tarnveil_token
