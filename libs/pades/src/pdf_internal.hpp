#pragma once
// Helpers shared by the pdf sources.

#include <string_view>

#include "pades/types.hpp"

namespace pades::pdf::detail {

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace pades::pdf::detail
