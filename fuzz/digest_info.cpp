// DigestInfo::from_der takes bytes from any application that asks the card to sign.
#include <cstddef>
#include <cstdint>

#include "dnie_core/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dnie_core::types::DigestInfo;
  auto di = DigestInfo::from_der(dnie_core::Bytes(data, data + size));
  if (di) {
    auto again = DigestInfo::from_der(di->der);
    if (!again || *again != *di) __builtin_trap();
  }
  return 0;
}
