// Card exchanges of the PC/SC card over the real pcscd with the virtual DNIe: for each
// operation, from a fresh handle and on an open session, the commands and bytes that went
// over the wire and the wall time, beside the fewest commands the protocol needs for it
// (device authentication, the file reads of the certificate discovery, VERIFY, MSE SET, PSO).
//
//   card_exchanges_bench [rounds]      (bench/card_exchanges.sh starts pcscd for it)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench.hpp"
#include "card_minimum.hpp"
#include "dnie_core/pcsc_card.hpp"
#include "dnie_core/session.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

using namespace dnie_core;
using pcsc_card::PcscCard;
using session::ChannelKind;
using types::KeyKind;

namespace {

using bench::check;
using bench::die;

// One measured round. The command count includes the GET RESPONSE commands, which are also counted
// on their own so that print can subtract them.
struct Sample {
  std::size_t commands = 0, get_response = 0, bytes_out = 0, bytes_in = 0;
  double ms = 0;
};

// Needs at least one sample: print takes the first one and indexes the median without checking for
// an empty vector.
struct Row {
  std::string operation, start;
  std::size_t minimum = 0;
  std::vector<Sample> samples;
};

// Counts and bytes come from the first round alone, while the times are taken over all rounds.
void print(const std::vector<Row>& rows, int rounds) {
  std::printf("%-24s %-13s %9s %8s %7s %10s %10s %9s %9s\n", "operation", "start", "commands",
              "minimum", "GET RSP", "bytes out", "bytes in", "ms median", "ms max");
  for (const Row& r : rows) {
    std::vector<double> ms;
    for (const Sample& s : r.samples) ms.push_back(s.ms);
    // Sorting puts the median in the middle and the maximum last. With an even number of rounds
    // the upper middle value is printed: for 20 rounds, index 10, the 11th smallest.
    std::sort(ms.begin(), ms.end());
    const Sample& first = r.samples.front();
    // Compares commands and bytes sent with the first round; a difference in bytes received alone
    // does not set the mark.
    bool steady = std::all_of(r.samples.begin(), r.samples.end(), [&](const Sample& s) {
      return s.commands == first.commands && s.bytes_out == first.bytes_out;
    });
    // The minimum leaves out response chaining, so GET RESPONSE is subtracted first: 30 commands
    // with 6 of them GET RESPONSE print as 24 and 6.
    std::printf("%-24s %-13s %8zu%s %8zu %7zu %10zu %10zu %9.1f %9.1f\n", r.operation.c_str(),
                r.start.c_str(), first.commands - first.get_response, steady ? " " : "*",
                r.minimum, first.get_response, first.bytes_out, first.bytes_in,
                ms[ms.size() / 2], ms.back());
  }
  std::printf("\ncommands: protocol commands, GET RESPONSE counted apart (T=0 response chaining);"
              "\nminimum: what the protocol needs for the operation; bytes as sent and received "
              "on the wire; %d rounds each%s\n",
              rounds, "; * marks a count that varied between rounds");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to 1, which keeps every row's
  // samples non-empty.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const virtual_card::FullDnie& dnie = virtual_card::full_dnie();
  const card_minimum::Minimum m = check(card_minimum::minimum(dnie));
  auto card = check(virtual_card::VirtualCard::start(virtual_card::full_dnie_options(dnie)));
  const auto pin = *types::Pin::create(dnie.holder.pin);
  const auto digest = *types::DigestInfo::from_hash(types::HashAlgorithm::Sha256, Bytes(32, 0x42));

  // Runs `prepare` on a card object (not measured), then `op` (measured).
  auto measure = [&](const std::function<void(PcscCard&)>& prepare,
                     const std::function<bool(PcscCard&)>& op) {
    std::vector<Sample> samples;
    for (int i = 0; i < rounds; ++i) {
      // A new card object per round, so that no round reuses a channel held by the previous
      // round's object.
      PcscCard pcsc = PcscCard::create();
      prepare(pcsc);
      // Cleared after the preparation, so the log read below holds only the commands of the
      // measured operation.
      check(card.clear_log());
      const auto before = check(card.traffic());
      // The clock runs around the operation alone; the traffic queries stay outside it.
      const auto t0 = std::chrono::steady_clock::now();
      if (!op(pcsc)) die("an operation failed");
      const auto t1 = std::chrono::steady_clock::now();
      const auto after = check(card.traffic());
      Sample s;
      s.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      s.commands = after.commands - before.commands;
      s.bytes_out = after.command_bytes - before.command_bytes;
      s.bytes_in = after.response_bytes - before.response_bytes;
      // The second byte of a command APDU is its instruction, and C0 is GET RESPONSE. The size
      // test guards that access, and each match adds 1.
      for (const Bytes& c : check(card.commands())) s.get_response += c.size() >= 2 && c[1] == 0xC0;
      samples.push_back(s);
    }
    return samples;
  };
  auto nothing = [](PcscCard&) {};
  auto live_user = [&](PcscCard& p) {
    if (!p.certificate(KeyKind::Signing)) die("certificate");
  };
  // Leaves the PIN channel open, so an operation that needs the user channel has to switch.
  auto live_pin = [&](PcscCard& p) {
    if (!p.pin_attempts()) die("pin_attempts");
  };
  auto open_user = [](PcscCard& p) {
    return session::in_transaction(p, [&] {
             return session::session(p, ChannelKind::User);
           }).has_value();
  };
  // The second read runs only if the first succeeded, so a true result means that both took place.
  auto both_certificates = [](PcscCard& p) {
    return p.certificate(KeyKind::Authentication).has_value() &&
           p.certificate(KeyKind::Signing).has_value();
  };
  auto attempts = [](PcscCard& p) { return p.pin_attempts().has_value(); };
  // The PIN goes first, over the PIN channel; signing then switches to the user channel.
  auto verify_sign = [&](PcscCard& p) {
    return p.verify_pin(pin).has_value() && p.sign(KeyKind::Signing, digest).has_value();
  };

  std::vector<Row> rows;
  rows.push_back({"open a channel", "fresh", m.authentication, measure(nothing, open_user)});
  // A switch has the same minimum as a first opening, because changing channel takes a whole
  // device authentication.
  rows.push_back({"open a channel", "switch", m.authentication, measure(live_pin, open_user)});
  rows.push_back({"read both certificates", "fresh", m.authentication + 2 * m.certificate,
                  measure(nothing, both_certificates)});
  // The preparation has already read one certificate, yet the minimum still counts two full
  // discoveries, without the authentication.
  rows.push_back({"read both certificates", "open [USER]", 2 * m.certificate,
                  measure(live_user, both_certificates)});
  // The one command beyond the authentication is a VERIFY without data, which reports the attempts
  // left.
  rows.push_back({"count PIN attempts", "fresh", m.authentication + 1, measure(nothing, attempts)});
  rows.push_back({"count PIN attempts", "open [PIN]", 1, measure(live_pin, attempts)});
  rows.push_back({"verify then sign", "fresh", card_minimum::verify_then_sign(m, false),
                  measure(nothing, verify_sign)});
  // Only the first of the two authentications is saved: if one took 15 commands, the minimum would
  // be 15 + 2 + 15 + 2 = 34 from fresh and 19 here.
  rows.push_back({"verify then sign", "open [PIN]", card_minimum::verify_then_sign(m, true),
                  measure(live_pin, verify_sign)});
  print(rows, rounds);
  return 0;
}
