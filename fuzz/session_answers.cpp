// The session's PIN and signature rules over a card whose every answer (and every connect or
// switch outcome) comes from the fuzzer, for a sequence of operations the fuzzer picks. Besides
// not crashing, a signature must never come out without a verification that paid for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "answering_channel.hpp"  // the session tests' fake channel
#include "dnie_core/session.hpp"

namespace {

using namespace dnie_core;
using session::ChannelKind;

// One byte string drives the whole run: the loop takes an operation from it, and the opener and
// channels take their outcomes from the same Script while that operation runs. They hold it by
// reference, so it must outlive them. Beside the session the loop keeps a small model, pending and
// remembered, and traps when a signature succeeds that the model cannot account for.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  // Past the end this gives 0xFF, which answer, begin and outcome all turn into ChannelLost, so an
  // exhausted script brings errors, not successes.
  std::uint8_t next() { return pos < size ? data[pos++] : 0xFF; }
  bool done() const { return pos >= size; }
};

class FuzzChannel final : public test::AnsweringChannel {
 public:
  FuzzChannel(Script& script, bool in_tx) : AnsweringChannel(in_tx), script_(script) {}

 private:
  Result<Bytes> answer(ByteView) override {
    // Values up to 0xEF are a reply length, 0xF0 is NoCard and the rest ChannelLost. A reply stops
    // early when the script ends: length 4 with two bytes left gives two bytes.
    const std::uint8_t length = script_.next();
    if (length >= 0xF0) return std::unexpected(length == 0xF0 ? Error::NoCard : Error::ChannelLost);
    Bytes reply;
    for (std::uint8_t i = 0; i < length && !script_.done(); ++i) reply.push_back(script_.next());
    return reply;
  }

  Script& script_;
};

class FuzzOpener final : public session::ChannelOpener {
 public:
  explicit FuzzOpener(Script& script) : script_(script) {}
  session::CardState& state() noexcept override { return state_; }
  Result<void> begin() override {
    // With no open channel this succeeds without using up a script byte.
    if (!state_.session || !state_.session->channel) return {};
    if (script_.next() >= 0xF8) return std::unexpected(Error::ChannelLost);
    return state_.session->channel->begin_transaction();
  }
  void end() noexcept override {
    if (state_.session && state_.session->channel) state_.session->channel->end_transaction();
  }
  Result<std::unique_ptr<session::Channel>> connect(ChannelKind) override {
    // The old session goes before the outcome is drawn, so a refused connect leaves none behind.
    // channels counts attempts, connections only successes.
    state_.session.reset();
    ++state_.channels;
    if (auto refused = outcome()) return std::unexpected(*refused);
    ++state_.connections;
    return std::make_unique<FuzzChannel>(script_, true);
  }
  Result<std::unique_ptr<session::Channel>> switch_channel(std::unique_ptr<session::Channel> channel,
                                                          ChannelKind) override {
    ++state_.channels;
    if (auto refused = outcome()) return std::unexpected(*refused);
    // The new channel takes over the transaction state of the old one, which is destroyed on
    // return.
    const bool in_tx = channel->in_transaction();
    return std::make_unique<FuzzChannel>(script_, in_tx);
  }

 private:
  std::optional<Error> outcome() {
    switch (script_.next()) {
      case 0xFC: return Error::NoReader;
      case 0xFD: return Error::NoCard;
      case 0xFE:
        state_.channel_refused = true;
        return Error::UnsupportedCard;
      case 0xFF: return Error::ChannelLost;
      default: return std::nullopt;
    }
  }

  Script& script_;
  session::CardState state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script{data, size};
  FuzzOpener card(script);
  static const auto pin = types::Pin::create(std::string_view("CORRECT-PIN1"));
  static const auto digest = types::DigestInfo::from_hash(types::HashAlgorithm::Sha256, Bytes(32, 0x5C));
  const remembered_pin::Instant start{};
  bool pending = false;  // a verification no signature has used yet
  std::uint64_t remembered = 0;  // the owner of a remembered PIN; owners start at 1
  for (int step = 0; step < 24 && !script.done(); ++step) {
    const std::uint8_t op = script.next();
    // One byte sets owner, time and operation. 0x45 (69) gives owner 1 + 1 = 2, time 5 * 10 = 50
    // seconds and 69 % 7 = 6, a forget. Time can run backwards between steps.
    const std::uint64_t owner = 1 + (op >> 6);
    const auto now = start + std::chrono::seconds(op & 0x3F) * 10;
    switch (op % 7) {
      case 0: {
        auto a = session::pin_attempts(card);
        if (a && *a > 3) __builtin_trap();
        break;
      }
      case 1:
        if (session::verify_pin(card, *pin)) pending = true;
        break;
      case 2:
        if (session::verify_pin_and_remember(card, *pin, owner, now)) {
          pending = true;
          remembered = owner;
        }
        break;
      case 3:
      case 4: {
        const auto kind = op % 7 == 3 ? types::KeyKind::Authentication : types::KeyKind::Signing;
        if (session::sign(card, kind, *digest)) {
          if (!pending) __builtin_trap();
          // One verification pays for one signature, whichever key is used.
          pending = false;
        }
        break;
      }
      case 5:
        if (session::sign_with_remembered_pin(card, *digest, owner, now)) {
          // Either an unused verification or this owner's remembered PIN pays here. Signing leaves
          // remembered set, so it can pay again.
          if (!pending && remembered != owner) __builtin_trap();
          pending = false;
        }
        break;
      default:
        session::forget(card, owner);
        if (remembered == owner) remembered = 0;
        break;
    }
  }
  return 0;
}
