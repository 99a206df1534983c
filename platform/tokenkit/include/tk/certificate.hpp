#pragma once
// A certificate made from DER bytes: none unless the bytes are exactly one X.509
// certificate (nothing before, nothing after). Checked with OpenSSL.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tk/export.hpp"

namespace tk {

class TK_API Certificate {
 public:
  static std::shared_ptr<const Certificate> create_with_data(std::span<const std::uint8_t> der);

  const std::vector<std::uint8_t>& der() const { return der_; }

  explicit Certificate(std::vector<std::uint8_t> der) : der_(std::move(der)) {}  // use create_with_data

 private:
  std::vector<std::uint8_t> der_;
};

}  // namespace tk
