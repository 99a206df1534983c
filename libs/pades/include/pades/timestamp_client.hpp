#pragma once
// The transport to a time-stamp authority.

#include <expected>

#include "pades/error.hpp"
#include "pades/types.hpp"

namespace pades::tsa {

class TimestampClient {
 public:
  virtual ~TimestampClient() = default;
  // Sends a DER TimeStampReq; returns the authority's raw response.
  virtual std::expected<Bytes, BoxedError> send_request(ByteView request) = 0;
};

}  // namespace pades::tsa
