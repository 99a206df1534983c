#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bytes.hpp"
#include "card.hpp"
#include "control.hpp"
#include "frame.hpp"
#include "scripted_responder.hpp"
#include "vpcd_link.hpp"

using namespace virtual_card;

namespace {

Bytes h(const char* text) { return *parse_hex(text); }

TEST(Hex, ParsesPairsWithSeparatorsAndRejectsTheRest) {
  EXPECT_EQ(parse_hex("3B 7F:96 00a0"), (Bytes{0x3B, 0x7F, 0x96, 0x00, 0xA0}));
  EXPECT_EQ(parse_hex(""), Bytes{});
  EXPECT_EQ(parse_hex("3"), std::nullopt);
  EXPECT_EQ(parse_hex("3 B"), std::nullopt);
  EXPECT_EQ(parse_hex("GG"), std::nullopt);
  EXPECT_EQ(to_hex(Bytes{0x00, 0xAB, 0x0C}), "00 AB 0C");
}

TEST(Frames, LengthIsTwoBytesBigEndian) {
  Bytes payload(300, 0x5A);
  auto f = encode_frame(payload);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[0], 0x01);
  EXPECT_EQ((*f)[1], 0x2C);
  EXPECT_EQ(f->size(), 302u);
  EXPECT_FALSE(encode_frame(Bytes(0x10000, 0)));
}

TEST(Frames, DecoderReassemblesFramesCutAnywhere) {
  Bytes stream;
  for (const Bytes& p : {Bytes{0x04}, h("00 A4 04 00"), Bytes{}, Bytes(600, 0x11)}) {
    auto f = encode_frame(p);
    stream.insert(stream.end(), f->begin(), f->end());
  }
  for (std::size_t cut : {1u, 2u, 3u, 7u, 64u}) {
    FrameDecoder d;
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < stream.size(); i += cut) {
      d.feed(ByteView(stream).subspan(i, std::min(cut, stream.size() - i)));
      while (auto f = d.next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 4u) << cut;
    EXPECT_EQ(got[0], Bytes{0x04});
    EXPECT_EQ(got[1], h("00 A4 04 00"));
    EXPECT_EQ(got[2], Bytes{});
    EXPECT_EQ(got[3], Bytes(600, 0x11));
  }
}

TEST(Script, RulesMatchInOrderWithWildcardsAndOnce) {
  auto s = parse_script(
      "# a comment\n"
      "default 6E 00\n"
      "once 00 84 00 00 08 => 01 02 03 04 05 06 07 08 90 00\n"
      "00 84 00 00 08 => 6A 82\n"
      "00 B0 ?? ?? * => AA 90 00\n"
      "00A4040002 3F00 => 90 00\n");
  ASSERT_TRUE(s) << s.error();
  ScriptedResponder r(std::move(*s));
  EXPECT_EQ(r.respond(h("00 84 00 00 08")), h("01 02 03 04 05 06 07 08 90 00"));
  EXPECT_EQ(r.respond(h("00 84 00 00 08")), h("6A 82"));  // the once rule is used up
  EXPECT_EQ(r.respond(h("00 B0 12 34")), h("AA 90 00"));
  EXPECT_EQ(r.respond(h("00 B0 12 34 FF")), h("AA 90 00"));
  EXPECT_EQ(r.respond(h("00 B0 12")), h("6E 00"));  // shorter than the pattern
  EXPECT_EQ(r.respond(h("00 A4 04 00 02 3F 00")), h("90 00"));
  EXPECT_EQ(r.respond(h("00 A4 04 00 02 3F 00 00")), h("6E 00"));  // exact without '*'
}

TEST(Script, FaultsNameTheirLine) {
  EXPECT_EQ(parse_script("00 A4\n").error(), "line 1: expected 'command => response'");
  EXPECT_EQ(parse_script("\n00 * 01 => 90 00\n").error(), "line 2: '*' must come last");
  EXPECT_EQ(parse_script("00 XY => 90 00").error(), "line 1: bad hex 'XY'");
  EXPECT_EQ(parse_script("00 A4 => 90").error(),
            "line 1: the response must be hex with at least SW1 SW2");
  EXPECT_EQ(ScriptedResponder(*parse_script("")).respond(h("00 A4")), h("6D 00"));
}

class Recorder final : public Responder {
 public:
  std::vector<PowerEvent> events;
  Bytes respond(ByteView) override { return h("90 00"); }
  void on_power_event(PowerEvent e) override { events.push_back(e); }
};

TEST(Card, ControlsAndApdus) {
  auto recorder = std::make_unique<Recorder>();
  Recorder* events = recorder.get();
  Card card(h("3B 02 14 50"), std::move(recorder));
  EXPECT_EQ(card.on_frame(Bytes{0x01}), std::nullopt);  // power on
  EXPECT_TRUE(card.powered());
  EXPECT_EQ(card.on_frame(Bytes{0x04}), h("3B 02 14 50"));
  EXPECT_EQ(card.on_frame(Bytes{0x02}), std::nullopt);
  EXPECT_EQ(card.on_frame(Bytes{0x02}), std::nullopt);
  EXPECT_EQ(card.resets(), 2u);
  EXPECT_EQ(card.on_frame(h("00 A4 04 00")), h("90 00"));
  EXPECT_EQ(card.on_frame(Bytes{0x00}), std::nullopt);
  EXPECT_FALSE(card.powered());
  EXPECT_EQ(card.command_log(), std::vector<Bytes>{h("00 A4 04 00")});  // controls are not logged
  EXPECT_EQ(events->events, (std::vector<PowerEvent>{PowerEvent::PowerOn, PowerEvent::Reset,
                                                     PowerEvent::Reset, PowerEvent::PowerOff}));
  card.set_atr(h("3B 00"));
  EXPECT_EQ(card.on_frame(Bytes{0x04}), h("3B 00"));
  card.clear_log();
  EXPECT_TRUE(card.command_log().empty());
}

// A stand-in for vpcd's listening side on a free local port.
class FakeVpcd {
 public:
  FakeVpcd() {
    server_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(server_, 1);
    socklen_t len = sizeof a;
    getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeVpcd() {
    if (client_ >= 0) close(client_);
    close(server_);
  }
  bool accept_card() {
    pollfd p{server_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    client_ = accept(server_, nullptr, nullptr);
    return client_ >= 0;
  }
  void send_frame(const Bytes& payload) {
    auto f = encode_frame(payload);
    ASSERT_EQ(send(client_, f->data(), f->size(), 0), static_cast<ssize_t>(f->size()));
  }
  std::optional<Bytes> read_frame() {
    for (;;) {
      if (auto f = decoder_.next()) return f;
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return std::nullopt;
      std::uint8_t buf[512];
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      decoder_.feed(ByteView(buf, static_cast<std::size_t>(n)));
    }
  }
  // True when the card side closed the connection.
  bool closed() {
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    std::uint8_t b;
    bool eof = recv(client_, &b, 1, 0) == 0;
    close(client_);
    client_ = -1;
    return eof;
  }
  std::uint16_t port = 0;

 private:
  int server_ = -1;
  int client_ = -1;
  FrameDecoder decoder_;
};

TEST(VpcdLink, ServesFramesAndFollowsRemovalAndInsertion) {
  FakeVpcd vpcd;
  auto script = parse_script("00 84 00 00 08 => 01 02 03 04 05 06 07 08 90 00\n");
  Card card(h("3B 02 14 50"), std::make_unique<ScriptedResponder>(std::move(*script)));
  VpcdLink link(card, "127.0.0.1", vpcd.port, true);

  ASSERT_TRUE(vpcd.accept_card());
  vpcd.send_frame(Bytes{0x01});
  vpcd.send_frame(Bytes{0x04});
  EXPECT_EQ(vpcd.read_frame(), h("3B 02 14 50"));
  vpcd.send_frame(h("00 84 00 00 08"));
  EXPECT_EQ(vpcd.read_frame(), h("01 02 03 04 05 06 07 08 90 00"));
  vpcd.send_frame(Bytes{0x02});
  vpcd.send_frame(h("00 B0 00 00"));
  EXPECT_EQ(vpcd.read_frame(), h("6D 00"));
  EXPECT_EQ(card.resets(), 1u);

  bool quit = false;
  EXPECT_EQ(handle_command("remove", card, link, quit), "ok");
  EXPECT_FALSE(link.connected());
  EXPECT_TRUE(vpcd.closed());
  EXPECT_EQ(handle_command("state", card, link, quit),
            "ok inserted=0 connected=0 powered=1 resets=1 atr=3B 02 14 50");
  EXPECT_EQ(handle_command("insert", card, link, quit), "ok");
  ASSERT_TRUE(vpcd.accept_card());
  vpcd.send_frame(Bytes{0x04});
  EXPECT_EQ(vpcd.read_frame(), h("3B 02 14 50"));
  EXPECT_EQ(handle_command("log", card, link, quit), "ok 2\n00 84 00 00 08\n00 B0 00 00");
  EXPECT_EQ(handle_command("resets", card, link, quit), "ok 1");
  EXPECT_EQ(handle_command("atr zz", card, link, quit), "error bad ATR");
  EXPECT_EQ(handle_command("load /nonexistent/script", card, link, quit),
            "error cannot read /nonexistent/script");
  EXPECT_EQ(handle_command("bogus", card, link, quit), "error unknown command 'bogus'");
  EXPECT_FALSE(quit);
  EXPECT_EQ(handle_command("quit", card, link, quit), "ok");
  EXPECT_TRUE(quit);
}

}  // namespace
