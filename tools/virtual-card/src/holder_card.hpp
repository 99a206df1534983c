#pragma once
// The whole virtual DNIe: the device-authentication and secure-messaging card (dnie_card.hpp)
// with the holder's side (dnie_applet.hpp) behind it. The applet answers the file, PIN and
// signature commands that arrive through the card; it learns the channel's kind from the
// terminal the card authenticated last.

#include <memory>
#include <string>

#include "dnie_applet.hpp"
#include "dnie_card.hpp"
#include "responder.hpp"

namespace virtual_card {

class HolderCard final : public Responder {
 public:
  HolderCard(dnie::DnieConfig config, DnieApplet applet);
  HolderCard(const HolderCard&) = delete;
  HolderCard& operator=(const HolderCard&) = delete;

  Bytes respond(ByteView command) override { return card_.respond(command); }
  void on_power_event(PowerEvent event) override;
  // The card's line, then "tries=<n> verified=<0|1> signatures=<n>".
  std::string status() const override;

 private:
  ChannelKind channel() const;
  Bytes to_applet(const dnie::Apdu& apdu);

  std::unique_ptr<DnieApplet> applet_;
  dnie::DnieCard card_;
};

}  // namespace virtual_card
