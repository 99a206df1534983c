#pragma once
// The smart card in one reader slot, as the host hands it to a driver. An extension that
// reaches the card by its own connection uses only the slot's name.

#include <cstdint>
#include <string>
#include <vector>

#include "tk/export.hpp"

namespace tk {

class TK_API SmartCard {
 public:
  explicit SmartCard(std::string slot_name, std::vector<std::uint8_t> atr = {})
      : slot_name_(std::move(slot_name)), atr_(std::move(atr)) {}
  // The PC/SC reader name of the slot.
  const std::string& slot_name() const { return slot_name_; }
  const std::vector<std::uint8_t>& atr() const { return atr_; }

 private:
  std::string slot_name_;
  std::vector<std::uint8_t> atr_;
};

}  // namespace tk
