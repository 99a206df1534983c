#pragma once
// The whole virtual DNIe for tests and benchmarks: the device-authentication PKI (chip,
// component and terminal certificates) and the holder PKI (authentication and signing
// certificates with their keys, the PIN), made once per process, the library's settings file
// pointing at the terminal key sets, and the options that start such a card.

#include <cstdint>
#include <string>
#include <vector>

#include "virtual_card/client.hpp"
#include "virtual_card/holder_pki.hpp"
#include "virtual_card/test_pki.hpp"

namespace virtual_card {

struct FullDnie {
  pki::TestPki device;
  HolderPki holder;
  std::string settings_path;  // the card library's settings file (terminal key sets)
};

// Made on first use. Sets OVEK_CARD_SETTINGS to its settings file, so it must run before
// the card library first reads its settings.
const FullDnie& full_dnie();

struct HolderOptions {
  bool compress_auth = false;
  bool compress_sign = true;
  unsigned tries = 3;
  bool plain_files = false;  // holder files readable outside secure messaging
  bool unreadable_auth = false;  // no authentication certificate to be found on the card
};

// Options that start the virtual card as this DNIe (the holder's PIN counter starts afresh
// with every start).
Options full_dnie_options(const FullDnie& dnie, const HolderOptions& holder = {});

// start_or_fail with full_dnie_options(full_dnie(), holder).
VirtualCard start_dnie_or_fail(const HolderOptions& holder = {});

// One word per protocol step of a command log: "open" and "switch" for a device
// authentication on a plain or a protected channel (its commands folded in), "VERIFY",
// "VERIFY+PIN", "MSE", "PSO", "SELECT", "READ"; GET RESPONSE is left out and
// anything else is shown in hex.
std::vector<std::string> summarize(const std::vector<Bytes>& commands);

}  // namespace virtual_card
