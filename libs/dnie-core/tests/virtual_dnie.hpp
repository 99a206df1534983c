#pragma once
// The virtual DNIe of tools/virtual-card in the test process: a transport straight into the
// card simulation (its cryptography is OpenSSL's, not the library's), a wrapper that
// rewrites chosen answers, a repeatable random source, and the test PKI as library tables.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnie_card.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/terminal.hpp"
#include "ovek/hex.hpp"
#include "test_bytes.hpp"
#include "virtual_card/test_pki.hpp"

namespace dnie_core::test {

// The test PKI, made once per process (RSA key generation is the slow part).
inline const virtual_card::pki::TestPki& shared_pki() {
  static const virtual_card::pki::TestPki pki = virtual_card::pki::generate();
  return pki;
}

inline std::string lower_hex(ByteView b) { return ovek::hex::lower(b); }

inline terminal::Terminal to_terminal(const virtual_card::pki::TerminalRecord& r) {
  terminal::Terminal t;
  t.root_modulus = lower_hex(r.root_modulus);
  t.ca_certificate = lower_hex(r.ca_certificate);
  t.ca_chr = lower_hex(r.ca_chr);
  t.ifd_certificate = lower_hex(r.ifd_certificate);
  t.ifd_chr = lower_hex(r.ifd_chr);
  t.ifd_modulus = lower_hex(r.ifd_modulus);
  const std::string d = lower_hex(r.ifd_private_exponent);
  t.ifd_private_exponent.assign(d.begin(), d.end());
  return t;
}

inline terminal::TerminalTable to_table(const std::vector<virtual_card::pki::TerminalRecord>& records) {
  terminal::TerminalTable table;
  for (const auto& r : records) table.push_back(to_terminal(r));
  return table;
}

inline terminal::TerminalTables to_tables(const virtual_card::pki::TestPki& pki) {
  return {to_table(pki.user), to_table(pki.pin)};
}

// Commands and answers as they crossed one transport.
struct WireLog {
  std::vector<Bytes> commands;
  std::vector<Bytes> answers;  // empty for an exchange that failed
  std::size_t count(std::initializer_list<std::uint8_t> prefix) const {
    std::size_t n = 0;
    for (const Bytes& c : commands) {
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
    }
    return n;
  }
};

// A transport into a DnieCard, with optional rewriting of answers. `rewrite` sees each
// command and the card's answer and may replace the answer (or fail the exchange).
class CardWire final : public transport::CardTransport {
 public:
  using Rewrite = std::function<std::optional<Result<Bytes>>(ByteView command, const Bytes& answer)>;

  CardWire(std::shared_ptr<virtual_card::dnie::DnieCard> card, std::shared_ptr<WireLog> log,
           Rewrite rewrite = {}, std::shared_ptr<bool> alive = nullptr)
      : card_(std::move(card)), log_(std::move(log)), rewrite_(std::move(rewrite)),
        alive_(std::move(alive)) {
    if (alive_) *alive_ = true;
  }
  CardWire(CardWire&& o) noexcept
      : card_(std::move(o.card_)), log_(std::move(o.log_)), rewrite_(std::move(o.rewrite_)),
        alive_(std::move(o.alive_)) {}
  ~CardWire() override {
    if (alive_) *alive_ = false;
  }

  Result<Bytes> transmit(ByteView command) override {
    log_->commands.emplace_back(command.begin(), command.end());
    Bytes answer = card_->respond(command);
    Result<Bytes> result = answer;
    if (rewrite_) {
      if (auto replaced = rewrite_(command, answer)) result = std::move(*replaced);
    }
    log_->answers.push_back(result ? *result : Bytes{});
    return result;
  }

 private:
  std::shared_ptr<virtual_card::dnie::DnieCard> card_;
  std::shared_ptr<WireLog> log_;
  Rewrite rewrite_;
  std::shared_ptr<bool> alive_;
};

// True for a command with this CLA and INS.
inline bool is(ByteView command, std::uint8_t cla, std::uint8_t ins) {
  return command.size() >= 2 && command[0] == cla && command[1] == ins;
}

// A repeatable byte stream; it can be told to fail on its n-th fill (0-based).
class SeededRandom final : public terminal::RandomSource {
 public:
  explicit SeededRandom(std::uint8_t seed, std::optional<int> fail_at = std::nullopt)
      : state_(seed), fail_at_(fail_at) {}
  Result<void> fill(std::span<std::uint8_t> buffer) override {
    if (fail_at_ && calls_ == *fail_at_) return std::unexpected(Error::ChannelLost);
    ++calls_;
    for (auto& b : buffer) {
      state_ = static_cast<std::uint8_t>(state_ * 73 + 41);
      b = state_;
    }
    return {};
  }
  int calls() const { return calls_; }

 private:
  std::uint8_t state_;
  std::optional<int> fail_at_;
  int calls_ = 0;
};

}  // namespace dnie_core::test
