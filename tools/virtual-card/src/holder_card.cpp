/*
 * Joins the card and the applet into one responder. Commands enter through card_, and the handlers
 * set in the constructor pass the file, PIN and signature ones to the applet, rebuilt as plain
 * commands. Before each of them the applet is told the kind of channel, worked out afresh from the
 * card's state.
 */
#include "holder_card.hpp"

#include <algorithm>

namespace virtual_card {

// The handlers capture `this`, so the object must stay at its address. applet_ is declared before
// card_, so it is built first and destroyed last.
HolderCard::HolderCard(dnie::DnieConfig config, DnieApplet applet)
    : applet_(std::make_unique<DnieApplet>(std::move(applet))), card_(std::move(config)) {
  // One file tree: the card's own files (component certificates) join the holder's.
  for (const dnie::ConfigFile& f : card_.config().files) {
    std::uint16_t parent = FileSystem::kMasterFile;
    // For the path 5015/4404 this makes directory 5015 under the master file, and 4404 is then
    // added in it as a file readable on any channel.
    for (std::size_t i = 0; i + 1 < f.path.size(); ++i) {
      applet_->files().add_directory(parent, f.path[i]);
      parent = f.path[i];
    }
    if (!f.path.empty()) applet_->files().add_file(parent, f.path.back(), f.content, false);
  }
  auto handler = [this](const dnie::Apdu& apdu, dnie::DnieCard&) { return to_applet(apdu); };
  for (std::uint8_t ins : {0xA4, 0xB0, 0x20}) card_.add_handler(ins, handler);
  // MSE SET and PSO are shared with device authentication: only the signature template and
  // COMPUTE DIGITAL SIGNATURE are the holder's; the rest falls through to the card.
  card_.add_handler(0x22, [this](const dnie::Apdu& apdu, dnie::DnieCard&) {
    return apdu.p1 == 0x41 && apdu.p2 == 0xB6 ? to_applet(apdu) : Bytes{};
  });
  card_.add_handler(0x2A, [this](const dnie::Apdu& apdu, dnie::DnieCard&) {
    return apdu.p1 == 0x9E && apdu.p2 == 0x9A ? to_applet(apdu) : Bytes{};
  });
}

void HolderCard::on_power_event(PowerEvent event) {
  card_.on_power_event(event);
  applet_->on_power_event(event);
}

ChannelKind HolderCard::channel() const {
  if (!card_.secure_messaging()) return ChannelKind::Plain;
  const Bytes& terminal = card_.authenticated_terminal();
  const auto& pin = applet_->profile().pin_terminals;
  // A terminal listed in the profile's pin_terminals gives the Pin kind; one that is not listed
  // gives User.
  return std::find(pin.begin(), pin.end(), terminal) != pin.end() ? ChannelKind::Pin
                                                                  : ChannelKind::User;
}

Bytes HolderCard::to_applet(const dnie::Apdu& apdu) {
  applet_->set_channel(channel());
  // Clears the secure messaging bits of the class byte, so 0C becomes 00.
  Bytes command = {static_cast<std::uint8_t>(apdu.cla & ~0x0C), apdu.ins, apdu.p1, apdu.p2};
  if (!apdu.data.empty()) {
    command.push_back(static_cast<std::uint8_t>(apdu.data.size()));
    command.insert(command.end(), apdu.data.begin(), apdu.data.end());
  }
  // An Le of 256 becomes 00, its short form.
  if (apdu.le) command.push_back(static_cast<std::uint8_t>(*apdu.le & 0xFF));
  return applet_->respond(command);
}

std::string HolderCard::status() const {
  return card_.status() + " tries=" + std::to_string(applet_->tries()) +
         " verified=" + (applet_->verified() ? "1" : "0") +
         " signatures=" + std::to_string(applet_->signatures());
}

}  // namespace virtual_card
