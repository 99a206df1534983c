// unwrap reads card answers under secure messaging: it must refuse or open them without
// reading outside the input, and move the counter exactly once either way.
#include <array>
#include <cstddef>
#include <cstdint>

#include "dnie_core/secure_channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dnie_core::secure_channel::SessionKeys;
  std::array<std::uint8_t, 32> kifd{}, kicc{};
  for (std::size_t i = 0; i < 32; ++i) {
    kifd[i] = static_cast<std::uint8_t>(i);
    kicc[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  constexpr std::array<std::uint8_t, 8> rnd_icc{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  constexpr std::array<std::uint8_t, 8> rnd_ifd{0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  SessionKeys keys = SessionKeys::derive(kifd, kicc, rnd_icc, rnd_ifd);
  constexpr std::array<std::uint8_t, 4> command{0x00, 0x20, 0x00, 0x00};
  if (!keys.wrap(command)) __builtin_trap();
  const auto plain = keys.unwrap(dnie_core::ByteView(data, size));
  if (keys.ssc()[15] != 0x02) __builtin_trap();
  if (plain && (plain->size() < 2 || plain->size() > size)) __builtin_trap();
  return 0;
}
