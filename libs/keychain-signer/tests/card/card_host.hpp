#pragma once
// The token host that a keychain starts on demand, over the real pcscd and the virtual DNIe,
// for the card tests and the card benchmarks: the host tests' harness with its settings in
// this process (the host inherits them), and the card library's settings with the virtual
// card's issuing CA.
//
// The host is not started here: the first keychain request starts it, as it does for the
// desktop. stop_host() ends the host found on the socket.

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/files.hpp"
#include "tokend_test/host.hpp"
#include "virtual_card/full_dnie.hpp"

namespace card_host {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The virtual DNIe, with the card library's settings file (this process's and the host's)
// holding its terminal key sets and, as the one issuing CA, the CA of its holder certificates.
// Must come before anything reads the settings (they are read once per process).
inline const virtual_card::FullDnie& dnie() {
  static const virtual_card::FullDnie& d = []() -> const virtual_card::FullDnie& {
    const virtual_card::FullDnie& made = virtual_card::full_dnie();
    nlohmann::json settings = nlohmann::json::parse(testkit::read_text(made.settings_path));
    settings["issuer_certificates"] = {testkit::base64(made.holder.ca_certificate)};
    const fs::path path = fs::path(made.settings_path).replace_filename("card-settings-issuer.json");
    testkit::write_file(path, settings.dump());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("OVEK_CARD_SETTINGS", path.c_str(), 1);
    return made;
  }();
  return d;
}

// The host's folder with its settings (the home shim preloaded) in this process until it goes.
class Environment : public tokend_test::TestHost {
 public:
  Environment() : TestHost("keychain-card") {
    dnie();
    inherit_settings();
  }
};

}  // namespace card_host
