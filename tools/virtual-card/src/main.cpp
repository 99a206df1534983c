// virtual-card: a simulated smart card that plugs into pcscd through vpcd.
//
//   virtual-card --control <socket path> [--atr <hex>]
//                [--script <file> | --dnie <file> [--holder <dir>]]
//                [--removed] [--host 127.0.0.1] [--port 35963]
//
// It connects to vpcd as the card side, presents the ATR, answers APDUs from the
// script or as the virtual DNIe of a configuration (dnie_config.hpp), with the holder's
// files, PIN and keys of a holder directory (user_profile.hpp), and takes test commands on
// the control socket (see control.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "card.hpp"
#include "control.hpp"
#include "dnie_card.hpp"
#include "holder_card.hpp"
#include "scripted_responder.hpp"
#include "vpcd_link.hpp"

namespace {

// Write end of the stop pipe. It is global because a signal handler receives only the signal
// number.
int g_stop_write = -1;

void on_signal(int) {
  // The handler does nothing but write(), which is allowed in a signal handler. The pipe is
  // non-blocking, so a full one cannot hang it, and a lost byte does not matter when others are
  // already waiting.
  char c = 1;
  (void)!write(g_stop_write, &c, 1);
}

int usage() {
  std::fprintf(stderr,
               "usage: virtual-card --control PATH [--atr HEX] [--script FILE | --dnie FILE"
               " [--holder DIR]]"
               " [--removed] [--host ADDR] [--port N]\n");
  // Exit status 2 stands for bad arguments or input files; main returns 1 for failures after that
  // stage.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace virtual_card;
  std::string control, host = "127.0.0.1", script_path, dnie_path,
              holder_path;
  Bytes atr = {0x3B, 0x00};
  bool inserted = true;
  unsigned long port = 35963;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the option's value, so it may be called just once per option. It gives null
    // when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--removed") {
      inserted = false;
    } else if (a == "--control" || a == "--atr" || a == "--script" || a == "--host" ||
               a == "--port" || a == "--dnie" || a == "--holder") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--control") control = v;
      if (a == "--host") host = v;
      if (a == "--script") script_path = v;
      if (a == "--dnie") dnie_path = v;
      if (a == "--holder") holder_path = v;
      if (a == "--port") port = std::strtoul(v, nullptr, 10);
      if (a == "--atr") {
        auto parsed = parse_hex(v);
        // ISO 7816-3 limits an ATR to 33 bytes, the initial character included.
        if (!parsed || parsed->empty() || parsed->size() > 33) {
          std::fprintf(stderr, "virtual-card: bad ATR\n");
          return 2;
        }
        atr = std::move(*parsed);
      }
    } else {
      return usage();
    }
  }
  // strtoul gives 0 for text that is not a number, which this rejects. The port stays an unsigned
  // long until here so that 65536 is refused instead of wrapping to 0 in the later cast.
  if (control.empty() || port == 0 || port > 65535) return usage();
  // A script and a DNIe configuration each supply the responder, so they exclude each other; a
  // holder directory only adds to a DNIe.
  if (!script_path.empty() && !dnie_path.empty()) return usage();
  if (!holder_path.empty() && dnie_path.empty()) return usage();

  std::unique_ptr<Responder> responder;
  if (!dnie_path.empty()) {
    auto config = dnie::load_dnie_config(dnie_path);
    if (!config) {
      std::fprintf(stderr, "virtual-card: %s\n", config.error().c_str());
      return 2;
    }
    if (holder_path.empty()) {
      responder = std::make_unique<dnie::DnieCard>(std::move(*config));
    } else {
      auto applet = DnieApplet::load(holder_path);
      if (!applet) {
        std::fprintf(stderr, "virtual-card: %s\n", applet.error().c_str());
        return 2;
      }
      // The applet is loaded before the configuration is moved from, so a bad holder directory
      // ends the program with no responder built.
      responder = std::make_unique<HolderCard>(std::move(*config), std::move(*applet));
    }
  }

  Script script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_script(text.str());
    // A file that could not be opened leaves `in` failed, which is caught here even if the empty
    // text parses.
    if (!in || !parsed) {
      std::fprintf(stderr, "virtual-card: %s: %s\n", script_path.c_str(),
                   parsed ? "cannot read" : parsed.error().c_str());
      return 2;
    }
    script = std::move(*parsed);
  }
  // With neither --script nor --dnie the card runs on an empty script.
  if (!responder) responder = std::make_unique<ScriptedResponder>(std::move(script));

  int stop[2];
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // Must be set before the handlers are installed, or an early signal would write to descriptor -1
  // and be lost.
  g_stop_write = stop[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a socket whose peer has gone then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  Card card(std::move(atr), std::move(responder));
  bool ok;
  {
    // The inner scope destroys the link while the card it was given and the stop pipe still exist.
    VpcdLink link(card, host, static_cast<std::uint16_t>(port), inserted);
    ok = serve_control(control, card, link, stop[0]);
  }
  close(stop[0]);
  close(stop[1]);
  return ok ? 0 : 1;
}
