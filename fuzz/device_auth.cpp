// Device authentication against the virtual DNIe, with the fuzzer choosing for every command
// whether the card's real answer goes back, a tampered copy of it, bytes of its own, or a lost
// transport. Whatever the card says, establish must end in keys or an error, never a crash; an
// exchange nobody tampered with must authenticate.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dnie_card.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/terminal.hpp"
#include "dnie_crypto.hpp"
#include "virtual_card/test_pki.hpp"
#include "virtual_dnie.hpp"  // the test PKI as the library's terminal tables

namespace {

using namespace dnie_core;

struct Fixture {
  virtual_card::pki::TestPki pki = virtual_card::pki::generate();
  terminal::TerminalTable user = test::to_table(pki.user);
  terminal::TerminalTable pin = test::to_table(pki.pin);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

class Counter final : public terminal::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> buffer) override {
    for (auto& b : buffer) b = static_cast<std::uint8_t>(state_ = state_ * 73 + 41);
    return {};
  }

 private:
  std::uint8_t state_ = 7;
};

// Reads the fuzzer's decisions; once they run out, the card answers for itself.
class FuzzWire final : public transport::CardTransport {
 public:
  FuzzWire(virtual_card::dnie::DnieCard& card, const std::uint8_t* data, std::size_t size)
      : card_(card), data_(data), size_(size) {}

  bool tampered() const { return tampered_; }

  Result<Bytes> transmit(ByteView command) override {
    const Bytes real = card_.respond(command);
    const std::uint8_t choice = next();
    if (choice < 0x80) return real;
    tampered_ = true;
    if (choice < 0xC0) {
      Bytes changed = real;
      const std::uint8_t at = next(), mask = next();
      if (!changed.empty()) changed[at % changed.size()] ^= mask ? mask : 1;
      return changed;
    }
    if (choice < 0xF0) {
      Bytes own;
      std::size_t length = next();
      if (choice & 1) length = length * 2 + 2;
      while (length-- > 0 && pos_ < size_) own.push_back(data_[pos_++]);
      return own;
    }
    return std::unexpected(choice == 0xFF ? Error::NoCard : Error::ChannelLost);
  }

 private:
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

  virtual_card::dnie::DnieCard& card_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool tampered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  if (size == 0) return 0;
  // The first byte picks the table and seeds the card's random numbers.
  const auto& table = (data[0] & 1) ? f.pin : f.user;
  virtual_card::dnie::DnieCard card(f.pki.card, virtual_card::dnie::seeded_random(data[0]));
  FuzzWire wire(card, data + 1, size - 1);
  Counter random;
  auto keys = secure_channel::establish(wire, table, random);
  if (!keys && !wire.tampered()) __builtin_trap();
  if (keys) {
    // Keys that came out must be usable for a protected command.
    const std::array<std::uint8_t, 5> command{0x00, 0xB0, 0x00, 0x00, 0x04};
    if (!keys->wrap(command)) __builtin_trap();
  }
  return 0;
}
