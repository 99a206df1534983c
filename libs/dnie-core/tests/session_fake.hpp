/*
 * Plays both card and connection for the session tests. FakeOpener hands out FakeChannels, and
 * each command a channel carries passes an epoch check and then goes to FakeDnie::respond, which
 * parses the APDU, changes the card state and returns the reply with its status word. Opener,
 * channels and test share one FakeDnie by reference, so it must outlive them. Tests steer it
 * through the injection fields and read the outcome from the log and from the counters in
 * CardState.
 */
#pragma once
// A fake ChannelOpener over a small model of the DNIe's PIN and signature applet: channels
// are tagged with the card's reset epoch, so that a reset by "another process" makes the
// next protected exchange (or switch) fail the way a real secure channel does.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answering_channel.hpp"
#include "dnie_core/session.hpp"

namespace dnie_core::test {

struct FakeDnie {
  // Card state.
  std::string pin = "CORRECT-PIN1";
  std::uint8_t tries = 3;
  bool verified = false;
  unsigned epoch = 0;  // bumped by every reset
  std::optional<std::uint8_t> key;  // selected by MSE SET

  // What went over the wire, in order: begin, end, connect(Pin), switch(User), VERIFY,
  // VERIFY+PIN, MSE 01, PSO, read, and transmit failures as "lost".
  std::vector<std::string> log;
  std::vector<std::string> pins_seen;

  // Failure injection.
  std::optional<Error> connect_error;
  // Read only when connect_error is set; on its own it changes nothing.
  bool connect_error_after_external_authenticate = false;
  std::optional<Error> switch_error;
  bool switch_error_after_external_authenticate = false;
  bool begin_fails = false;
  // Replies used, in order, instead of the model's answers.
  std::deque<Result<Bytes>> scripted;
  std::size_t signature_length = 256;

  // Another process reset the card: every channel made before is stale.
  void reset_by_other_process() {
    ++epoch;
    verified = false;
    key.reset();
  }

  Result<Bytes> respond(session::ChannelKind kind, ByteView c);
};

class FakeChannel final : public AnsweringChannel {
 public:
  FakeChannel(FakeDnie& card, session::ChannelKind kind, unsigned epoch, bool in_tx)
      : AnsweringChannel(in_tx), card_(card), kind_(kind), epoch_(epoch) {}

  session::ChannelKind kind() const { return kind_; }
  unsigned epoch() const { return epoch_; }

 private:
  Result<Bytes> answer(ByteView command) override {
    // A stale channel fails before the card model runs, so card state stays untouched and no
    // scripted reply is used up.
    if (epoch_ != card_.epoch) {
      card_.log.push_back("lost");
      return std::unexpected(Error::ChannelLost);
    }
    return card_.respond(kind_, command);
  }

  FakeDnie& card_;
  session::ChannelKind kind_;
  unsigned epoch_;
};

class FakeOpener final : public session::ChannelOpener {
 public:
  explicit FakeOpener(FakeDnie& card) : card_(card) {}

  session::CardState& state() noexcept override { return state_; }

  Result<void> begin() override {
    FakeChannel* ch = channel();
    // Without a channel, or inside a transaction, this succeeds and logs nothing. A fresh
    // connection already holds its transaction, which is why no "begin" follows "connect(...)" in
    // the log.
    if (!ch || ch->in_transaction()) return {};
    card_.log.push_back("begin");
    if (card_.begin_fails) return std::unexpected(Error::ChannelLost);
    ch->set_in_tx(true);
    return {};
  }
  void end() noexcept override {
    FakeChannel* ch = channel();
    if (!ch || !ch->in_transaction()) return;
    card_.log.push_back("end");
    ch->set_in_tx(false);
  }
  Result<std::unique_ptr<session::Channel>> connect(session::ChannelKind kind) override {
    // The old session goes first, so a failed connection leaves none behind.
    state_.session.reset();
    card_.log.push_back("connect(" + session::debug_text(kind) + ")");
    if (card_.connect_error) {
      // Only these two errors mark the channel as refused; the flag then stays set, since nothing
      // in this class clears it.
      if (card_.connect_error_after_external_authenticate &&
          (*card_.connect_error == Error::UnsupportedCard ||
           *card_.connect_error == Error::ChannelLost)) {
        state_.channel_refused = true;
      }
      ++state_.connections;
      ++state_.channels;
      return std::unexpected(*card_.connect_error);
    }
    ++state_.connections;
    ++state_.channels;
    // Must run before the channel is made, because the channel copies the epoch. On a new card the
    // epoch goes from 0 to 1 and the channel is tagged 1; tagged earlier, it would be stale at
    // once.
    card_.reset_by_other_process();  // the connection resets the card itself
    card_.begin_fails = false;       // and the new connection's transaction begins
    return std::make_unique<FakeChannel>(card_, kind, card_.epoch, true);
  }
  Result<std::unique_ptr<session::Channel>> switch_channel(std::unique_ptr<session::Channel> channel,
                                                           session::ChannelKind kind) override {
    ++state_.channels;
    card_.log.push_back("switch(" + session::debug_text(kind) + ")");
    auto* old = dynamic_cast<FakeChannel*>(channel.get());
    EXPECT_NE(old, nullptr);
    // The channel was passed by value, so every failing return also destroys it. Staleness is
    // tested before the injected error, so a reset gives ChannelLost and leaves channel_refused
    // alone.
    if (!old || !old->is_open() || old->epoch() != card_.epoch) {
      return std::unexpected(Error::ChannelLost);
    }
    if (card_.switch_error) {
      if (card_.switch_error_after_external_authenticate) state_.channel_refused = true;
      return std::unexpected(*card_.switch_error);
    }
    // The new channel inherits the transaction, and the card's verified flag is kept, so a PIN
    // verified on the Pin channel can pay for a signature on the User channel.
    return std::make_unique<FakeChannel>(card_, kind, card_.epoch, old->in_transaction());
  }

  FakeChannel* channel() {
    if (!state_.session || !state_.session->channel) return nullptr;
    return dynamic_cast<FakeChannel*>(state_.session->channel.get());
  }

 private:
  FakeDnie& card_;
  session::CardState state_;
};

inline Result<Bytes> FakeDnie::respond(session::ChannelKind kind, ByteView c) {
  const Bytes cmd(c.begin(), c.end());
  auto model = [&]() -> Result<Bytes> {
    if (cmd.size() == 4 && cmd[1] == 0x20) {
      log.push_back("VERIFY");
      if (kind != session::ChannelKind::Pin) return Bytes{0x69, 0x82};
      if (verified) return Bytes{0x90, 0x00};
      // The low nibble carries the tries left: with 3 left, 0xC0 | 3 gives 63 C3.
      return Bytes{0x63, static_cast<std::uint8_t>(0xC0 | tries)};
    }
    if (cmd.size() > 5 && cmd[1] == 0x20) {
      log.push_back("VERIFY+PIN");
      // The PIN follows four header bytes and one length byte. It is recorded before any check, so
      // refused attempts show up too.
      pins_seen.emplace_back(cmd.begin() + 5, cmd.end());
      if (kind != session::ChannelKind::Pin) return Bytes{0x69, 0x82};
      if (tries == 0) return Bytes{0x69, 0x83};
      if (pins_seen.back() == pin) {
        tries = 3;
        verified = true;
        return Bytes{0x90, 0x00};
      }
      --tries;
      verified = false;
      return Bytes{0x63, static_cast<std::uint8_t>(0xC0 | tries)};
    }
    if (cmd.size() == 9 && cmd[1] == 0x22) {
      log.push_back(cmd[8] == 0x01 ? "MSE 01" : "MSE 02");
      if (kind != session::ChannelKind::User) return Bytes{0x69, 0x82};
      key = cmd[8];
      return Bytes{0x90, 0x00};
    }
    if (cmd.size() > 5 && cmd[1] == 0x2A) {
      log.push_back("PSO");
      if (kind != session::ChannelKind::User || !verified || !key) return Bytes{0x69, 0x82};
      // Each signature uses up the verification, while the selected key stays.
      verified = false;
      // Filling with the key reference lets a test see which key signed: key 02 gives 256 bytes of
      // 0x02, then 90 00.
      Bytes sig(signature_length, *key);
      sig.push_back(0x90);
      sig.push_back(0x00);
      return sig;
    }
    if (cmd.size() >= 4 && cmd[1] == 0xA4) {
      log.push_back("read");
      if (kind != session::ChannelKind::User) return Bytes{0x69, 0x82};
      return Bytes{0x90, 0x00};
    }
    log.push_back("other");
    return Bytes{0x6D, 0x00};
  };
  // The model runs even when a scripted reply replaces its answer, so the log, the tries and the
  // verified flag still change as if the card had answered itself.
  Result<Bytes> answer = model();
  if (!scripted.empty()) {
    answer = std::move(scripted.front());
    scripted.pop_front();
  }
  return answer;
}

}  // namespace dnie_core::test
