#pragma once
// Public value types of the signing engine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovek/bytes.hpp"
#include "pades/appearance_labels.hpp"

namespace pades {

using ovek::Bytes;
using ovek::ByteView;

// PDF user units, origin at the lower left of the page.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct SignOptions {
  appearance::AppearanceLabels labels;
  std::optional<std::string> reason;
  std::optional<std::string> location;
  std::optional<std::string> signer_name;  // overrides the certificate's common name
  std::int64_t signing_time = 0;           // Unix seconds, UTC
  Rect rect;
  std::uint32_t page = 1;  // counted from 1
};

}  // namespace pades
