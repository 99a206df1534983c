/*
 * Serves a line-based text protocol on a Unix socket through which tests inspect and change the
 * running card. serve_control accepts one client at a time, cuts its input into lines and passes
 * each to handle_command, which acts on the Card or the VpcdLink and returns the answer. The loop
 * ends on the quit command or when stop_fd becomes ready.
 */
#include "control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dnie_card.hpp"
#include "scripted_responder.hpp"

namespace virtual_card {

namespace {

// send may take just part of the text, hence the loop. MSG_NOSIGNAL makes a client that has gone
// away show up as false instead of a SIGPIPE that would end the process.
bool send_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Returns the answer without its final newline, which serve_control adds. Whatever follows the
// first space is one argument, so a path may contain spaces.
std::string handle_command(const std::string& line, Card& card, VpcdLink& link, bool& quit) {
  std::string verb = line.substr(0, line.find(' '));
  std::string arg = verb.size() < line.size() ? line.substr(verb.size() + 1) : std::string();
  if (verb == "ping") return "ok";
  // Each value is read under its own lock, so the line is no single snapshot if the reader is
  // active meanwhile.
  if (verb == "state") {
    return "ok inserted=" + std::to_string(link.inserted()) +
           " connected=" + std::to_string(link.connected()) +
           " powered=" + std::to_string(card.powered()) +
           " resets=" + std::to_string(card.resets()) + " atr=" + to_hex(card.atr());
  }
  if (verb == "resets") return "ok " + std::to_string(card.resets());
  if (verb == "log") {
    auto log = card.command_log();
    // The count comes first because this answer spans several lines: the client learns from it how
    // many more to read.
    std::string out = "ok " + std::to_string(log.size());
    for (const auto& c : log) out += "\n" + to_hex(c);
    return out;
  }
  if (verb == "clear-log") {
    card.clear_log();
    return "ok";
  }
  if (verb == "remove") {
    link.remove();
    return "ok";
  }
  if (verb == "insert") {
    link.insert();
    return "ok";
  }
  if (verb == "atr") {
    auto atr = parse_hex(arg);
    // ISO 7816-3 limits an ATR to 33 bytes, the initial TS included.
    if (!atr || atr->empty() || atr->size() > 33) return "error bad ATR";
    card.set_atr(std::move(*atr));
    return "ok";
  }
  if (verb == "load") {
    std::ifstream in(arg);
    if (!in) return "error cannot read " + arg;
    std::stringstream text;
    text << in.rdbuf();
    // Parsed in full before the swap, so a bad script leaves the current responder in place;
    // load-dnie works the same way.
    auto script = parse_script(text.str());
    if (!script) return "error " + script.error();
    card.set_responder(std::make_unique<ScriptedResponder>(std::move(*script)));
    return "ok";
  }
  if (verb == "load-dnie") {
    auto config = dnie::load_dnie_config(arg);
    if (!config) return "error " + config.error();
    card.set_responder(std::make_unique<dnie::DnieCard>(std::move(*config)));
    return "ok";
  }
  if (verb == "status") return "ok " + card.responder_status();
  if (verb == "traffic") {
    const Card::Traffic t = card.traffic();
    return "ok " + std::to_string(t.commands) + " " + std::to_string(t.command_bytes) + " " +
           std::to_string(t.response_bytes);
  }
  if (verb == "quit") {
    quit = true;
    return "ok";
  }
  return "error unknown command '" + verb + "'";
}

bool serve_control(const std::string& path, Card& card, VpcdLink& link, int stop_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has to hold the terminating zero too, so a path of exactly its size is refused.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "virtual-card: control path too long\n");
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return false;
  // bind fails when the path exists, as it does after a run that ended without cleaning up.
  unlink(path.c_str());
  if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(server, 4) != 0) {
    std::perror("virtual-card: control socket");
    close(server);
    return false;
  }

  bool quit = false;
  while (!quit) {
    // Waits without a timeout; watching stop_fd here and in the client loop lets a stop get
    // through even while a client is connected but idle.
    pollfd fds[2] = {{server, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Belongs to one client: a line may arrive in pieces or several in one read, and an unfinished
    // line is dropped when the client leaves.
    std::string pending;
    char buffer[1024];
    bool open = true;
    while (open && !quit) {
      pollfd cf[2] = {{client, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(cf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (cf[1].revents) {
        // Setting quit ends the outer loop as well; the break alone would just go on to the next
        // client.
        quit = true;
        break;
      }
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Accepts lines that end in CR LF too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The answer is sent before quit is looked at, so the client that asked to quit still gets
        // its "ok".
        if (!send_text(client, handle_command(line, card, link, quit) + "\n")) open = false;
        if (quit) break;
      }
    }
    close(client);
  }
  close(server);
  unlink(path.c_str());
  return true;
}

}  // namespace virtual_card
