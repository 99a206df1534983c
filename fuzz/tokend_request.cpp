// The token host parses every request body a local program sends: a body either parses
// and encodes back to exactly the same bytes, or is refused. Replies (what a client parses
// from the host) must never crash either.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tokend/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  namespace wire = tokend::wire;
  if (auto request = wire::parse_request(in)) {
    const wire::Bytes again = wire::encode_request(*request);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  (void)wire::parse_hello_reply(in);
  (void)wire::parse_tokens_reply(in);
  (void)wire::parse_items_reply(in);
  (void)wire::parse_identities_reply(in);
  (void)wire::parse_signature_reply(in);
  (void)wire::parse_slots_reply(in);
  (void)wire::parse_ok_reply(in);
  return 0;
}
