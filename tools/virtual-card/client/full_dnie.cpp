/*
 * Prepares a complete virtual DNIe for tests and condenses the log of what it received into
 * readable labels. The first use generates the device keys and a holder directory, stores the card
 * settings in a temporary directory and exports their path; later uses share that one result.
 * Starting a card writes the chosen holder options into the shared directory and hands both
 * configuration and directory to start_or_fail.
 */
#include "virtual_card/full_dnie.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ovek/hex.hpp"

namespace virtual_card {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "full DNIe: %s\n", what.c_str());
  std::abort();
}

}  // namespace

const FullDnie& full_dnie() {
  // A static local is initialised once, even with concurrent callers, so the whole process works
  // with one set of keys. The process id in the directory name keeps parallel test processes
  // apart.
  static const FullDnie made = [] {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("ovek-dnie-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FullDnie d;
    d.device = pki::generate();
    auto holder = make_holder_pki(dir + "/holder");
    if (!holder) die(holder.error());
    d.holder = std::move(*holder);
    d.settings_path = dir + "/card-settings.json";
    {
      std::ofstream out(d.settings_path, std::ios::trunc);
      out << d.device.settings_json();
      if (!out) die("cannot write " + d.settings_path);
    }
    std::filesystem::permissions(d.settings_path, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
    // Set in this process's environment, which a card program started afterwards inherits.
    setenv("OVEK_CARD_SETTINGS", d.settings_path.c_str(), 1);
    // The keys are throw-away, but nothing of them should outlive the process.
    std::atexit([] {
      // The handler is a plain function pointer and cannot capture, so it rebuilds the path from
      // the process id. The error_code overload keeps a failed removal from throwing during exit.
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("ovek-dnie-" + std::to_string(getpid())),
                                  ec);
    });
    return d;
  }();
  return made;
}

Options full_dnie_options(const FullDnie& dnie, const HolderOptions& holder) {
  // One setting per line: compressed authentication with 3 tries gives "compressed auth" and
  // "tries 3", followed by a pin_terminal line for each PIN record.
  std::string options;
  if (holder.compress_auth) options += "compressed auth\n";
  if (holder.compress_sign) options += "compressed sign\n";
  options += "tries " + std::to_string(holder.tries) + "\n";
  if (holder.plain_files) options += "plain files\n";
  if (holder.unreadable_auth) options += "unreadable auth\n";
  for (const auto& record : dnie.device.pin) options += "pin_terminal " + ovek::hex::upper(record.ifd_chr) + "\n";
  // The file is replaced on each call, and all callers passing the same dnie share its directory,
  // so Options returned earlier then refer to the newer settings.
  std::ofstream out(dnie.holder.dir + "/options", std::ios::trunc);
  out << options;
  if (!out) die("cannot write the holder options");

  Options o;
  o.dnie = dnie::format_config(dnie.device.card);
  o.holder = dnie.holder.dir;
  return o;
}

VirtualCard start_dnie_or_fail(const HolderOptions& holder) {
  return start_or_fail(full_dnie_options(full_dnie(), holder));
}

// Turns raw APDUs into a short sequence that a test can compare. Each device authentication
// collapses into one label, and commands that are not recognised stay as full hex.
std::vector<std::string> summarize(const std::vector<Bytes>& commands) {
  std::vector<std::string> out;
  bool in_authentication = false;
  for (const Bytes& c : commands) {
    if (c.size() < 4) {
      out.push_back(ovek::hex::upper(c));
      continue;
    }
    const std::uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    if (ins == 0xC0) continue;  // GET RESPONSE
    if (ins == 0xB8) {          // GET CHIP INFO starts every device authentication
      // The 0x0C bits of the class byte mark secure messaging: class 00 gives "open", while 0C
      // gives "switch", an authentication begun inside an existing channel.
      out.push_back(cla & 0x0C ? "switch" : "open");
      in_authentication = true;
      continue;
    }
    if (in_authentication) {
      if (ins == 0x82) in_authentication = false;  // EXTERNAL AUTHENTICATE ends it
      continue;
    }
    if (ins == 0x20) {
      // Protected: a VERIFY with the PIN carries its data in DO 87.
      out.push_back(c.size() > 5 && c[5] == 0x87 ? "VERIFY+PIN" : "VERIFY");
    } else if (ins == 0x22 && p1 == 0x41 && p2 == 0xB6) {
      out.push_back("MSE");  // the key reference travels encrypted
    } else if (ins == 0x2A && p1 == 0x9E && p2 == 0x9A) {
      out.push_back("PSO");
    } else if (ins == 0xA4) {
      out.push_back("SELECT");
    } else if (ins == 0xB0) {
      out.push_back("READ");
    } else {
      out.push_back(ovek::hex::upper(c));
    }
  }
  return out;
}

}  // namespace virtual_card
