#pragma once
// The card as the reader sees it: an ATR, power, a reset counter, a log of every
// command APDU, and a responder for the APDUs. Thread-safe: the link thread feeds it
// frames while the control channel reads and changes it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "frame.hpp"
#include "responder.hpp"

namespace virtual_card {

class Card {
 public:
  Card(Bytes atr, std::unique_ptr<Responder> responder);

  // One frame from the reader; the payload to send back when the reader expects an answer
  // (ATR requests and APDUs).
  std::optional<Bytes> on_frame(ByteView payload);

  void set_atr(Bytes atr);
  void set_responder(std::unique_ptr<Responder> responder);
  void clear_log();

  Bytes atr() const;
  bool powered() const;
  // Warm resets asked for by the reader (control 2).
  unsigned resets() const;
  unsigned power_ons() const;
  std::vector<Bytes> command_log() const;
  // Every APDU exchanged since the start: how many, and their bytes each way.
  struct Traffic {
    std::size_t commands = 0, command_bytes = 0, response_bytes = 0;
  };
  Traffic traffic() const;
  // The responder's own status line (Responder::status).
  std::string responder_status() const;

 private:
  mutable std::mutex mutex_;
  Bytes atr_;
  std::unique_ptr<Responder> responder_;
  bool powered_ = false;
  unsigned resets_ = 0;
  unsigned power_ons_ = 0;
  std::vector<Bytes> log_;
  Traffic traffic_;
};

}  // namespace virtual_card
