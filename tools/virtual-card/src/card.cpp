/*
 * Turns reader frames into power changes, ATR answers or responder calls, and keeps the counters
 * and the log. One mutex guards the whole state, and the getters return copies, so callers hold no
 * reference into it.
 */
#include "card.hpp"

namespace virtual_card {

Card::Card(Bytes atr, std::unique_ptr<Responder> responder)
    : atr_(std::move(atr)), responder_(std::move(responder)) {}

// The lock is held while the responder works, so a control request waits until the current APDU is
// answered.
std::optional<Bytes> Card::on_frame(ByteView payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The length alone tells the two kinds apart: a single byte is a control code, anything else
  // goes to the responder as an APDU.
  if (payload.size() == 1) {
    switch (static_cast<Control>(payload[0])) {
      case Control::PowerOff:
        powered_ = false;
        responder_->on_power_event(PowerEvent::PowerOff);
        return std::nullopt;
      case Control::PowerOn:
        powered_ = true;
        ++power_ons_;
        responder_->on_power_event(PowerEvent::PowerOn);
        return std::nullopt;
      case Control::Reset:
        powered_ = true;
        ++resets_;
        responder_->on_power_event(PowerEvent::Reset);
        return std::nullopt;
      case Control::Atr:
        return atr_;
    }
    return std::nullopt;  // unknown control: the reader expects nothing
  }
  // Logged before the responder runs, so the log keeps the order of arrival.
  log_.emplace_back(payload.begin(), payload.end());
  Bytes response = responder_->respond(payload);
  ++traffic_.commands;
  traffic_.command_bytes += payload.size();
  traffic_.response_bytes += response.size();
  return response;
}

void Card::set_atr(Bytes atr) {
  std::lock_guard<std::mutex> lock(mutex_);
  atr_ = std::move(atr);
}

// The new responder gets no power event here; power state, counters and log carry over from the
// old one.
void Card::set_responder(std::unique_ptr<Responder> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void Card::clear_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

Bytes Card::atr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return atr_;
}
bool Card::powered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powered_;
}
unsigned Card::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}
unsigned Card::power_ons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return power_ons_;
}
std::string Card::responder_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return responder_->status();
}

Card::Traffic Card::traffic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return traffic_;
}
std::vector<Bytes> Card::command_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

}  // namespace virtual_card
