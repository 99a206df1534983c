#pragma once
// The control channel for tests: a Unix socket taking one command per line and
// answering "ok", "ok <value>" or "error <message>". Commands:
//
//   ping                  ok
//   state                 ok inserted=<0|1> connected=<0|1> powered=<0|1> resets=<n> atr=<hex>
//   resets                ok <n>             warm resets asked by the reader so far
//   log                   ok <n>, then n lines: each command APDU in hex, oldest first
//   clear-log             ok
//   remove                ok once the card has left the reader's connection
//   insert                ok at once; the card connects in the background
//   atr <hex>             ok; the reader sees it at the next power-on or reset
//   load <path>           ok, or error with the script's fault; replaces the responder
//   load-dnie <path>      ok, or error; the responder becomes a virtual DNIe (dnie_config.hpp)
//   status                ok <the responder's status line>
//   traffic               ok <commands> <command bytes> <response bytes> since the start
//   quit                  ok, then the program ends

#include <atomic>
#include <string>

#include "card.hpp"
#include "vpcd_link.hpp"

namespace virtual_card {

// The reply to one command line (without the final newline). Sets `quit` on "quit".
std::string handle_command(const std::string& line, Card& card, VpcdLink& link, bool& quit);

// Serves clients one after another until "quit" or until `stop_fd` becomes readable.
// Returns false when the socket cannot be set up.
bool serve_control(const std::string& path, Card& card, VpcdLink& link, int stop_fd);

}  // namespace virtual_card
