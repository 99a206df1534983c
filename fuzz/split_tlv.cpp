// split_tlv reads card answers: its views must always lie inside the input and add up.
#include <cstddef>
#include <cstdint>

#include "dnie_core/apdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dnie_core::ByteView in(data, size);
  const auto tlv = dnie_core::apdu::split_tlv(in);
  if (!tlv) return 0;
  const std::size_t header = tlv->element.size() - tlv->value.size();
  const bool ok = tlv->tag == data[0] && tlv->element.data() == data &&
                  (header == 2 || header == 3 || header == 4) &&
                  tlv->value.data() == data + header &&
                  tlv->rest.data() == data + tlv->element.size() &&
                  tlv->element.size() + tlv->rest.size() == size;
  if (!ok) __builtin_trap();
  return 0;
}
