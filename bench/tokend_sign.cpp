// Signatures through the token host over the real pcscd with the virtual DNIe: the card
// commands of each signature beside those of the same C-interface calls made directly (what
// the extension calls for it: attempts count, verification, signature), so that anything the
// host adds shows; and the time from the PIN dialog's answer to the signature's arrival.
//
//   tokend_sign_bench [rounds]      (bench/tokend_sign.sh starts pcscd for it)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench.hpp"
#include "dnie.h"
#include "tokend_test/host.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace {

using bench::check;
using bench::die;
using bench::joined;

using Bytes = std::vector<std::uint8_t>;

// Nanoseconds on the monotonic clock. measure subtracts the host's answer times from this value,
// so both must be read from the same clock.
long long monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// One measured round. After measure has run, commands no longer includes the GET RESPONSE
// exchanges, which are counted apart. The time stays -1 when no PIN dialog was answered, and the
// table skips negative times.
struct Sample {
  std::vector<std::string> steps;  // the card's protocol steps (virtual_card::summarize)
  std::size_t commands = 0, get_response = 0;
  double answer_to_signature_ms = -1;
};

struct Row {
  std::string key, path;
  std::vector<Sample> samples;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to 1. At least one kept round is
  // needed because the table calls samples.back().
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const virtual_card::FullDnie& dnie = virtual_card::full_dnie();
  auto card = check(virtual_card::VirtualCard::start(virtual_card::full_dnie_options(dnie)), "virtual card");
  const Bytes hash(32, 0x42);
  const Bytes pin(dnie.holder.pin.begin(), dnie.holder.pin.end());

  // Runs op rounds + 1 times, clearing the card's log before each so that a sample holds only its
  // own commands. op returns when the PIN dialog was answered, on the monotonic clock, or 0 if
  // there was no dialog.
  auto measure = [&](const std::function<long long()>& op) {
    std::vector<Sample> samples;
    for (int i = 0; i <= rounds; ++i) {  // round 0 warms up and is left out
      check(card.clear_log(), "clear log");
      const long long answered = op();
      // Taken before the log is fetched, so that reading it back does not count as signing time.
      const long long done = monotonic_ns();
      Sample s;
      for (const Bytes& c : check(card.commands(), "log")) {
        ++s.commands;
        // The second byte of a command is its instruction, and 0xC0 is GET RESPONSE. The size test
        // comes first because a logged command could be shorter than two bytes.
        s.get_response += c.size() >= 2 && c[1] == 0xC0;
      }
      // With 12 logged commands of which 3 are GET RESPONSE, commands ends as 9.
      s.commands -= s.get_response;
      s.steps = virtual_card::summarize(check(card.commands(), "log"));
      if (answered > 0) s.answer_to_signature_ms = static_cast<double>(done - answered) / 1e6;
      if (i > 0) samples.push_back(std::move(s));
    }
    return samples;
  };

  // The order of the rows matters: three for the C interface, then the same three signatures
  // through the host. The comparison at the end pairs row i with row i + 3.
  std::vector<Row> rows;
  {
    // The calls the extension makes for one signature, straight on the C interface.
    DnieHandle* h = nullptr;
    if (dnie_open_pcsc(&h) != DNIE_OK) die("dnie_open_pcsc");
    // The signing key gets a plain verification and dnie_sign_hash; the other key gets the
    // remembering variants, with the same owner number 7 in both calls. It returns 0 because no
    // dialog is involved.
    auto sign = [&](int kind, bool remember) {
      std::uint8_t attempts = 0;
      if (dnie_pin_attempts(h, &attempts) != DNIE_OK) die("dnie_pin_attempts");
      const int v = remember ? dnie_verify_pin_remember(h, pin.data(), pin.size(), 7, &attempts)
                             : dnie_verify_pin(h, pin.data(), pin.size(), &attempts);
      if (v != DNIE_OK) die("verify");
      DnieBuffer b{};
      const int s = kind == DNIE_KEY_SIGNING
                        ? dnie_sign_hash(h, kind, DNIE_HASH_SHA256, hash.data(), hash.size(), &b)
                        : dnie_sign_hash_remembered(h, DNIE_HASH_SHA256, hash.data(), hash.size(), 7, &b);
      if (s != DNIE_OK) die("sign");
      dnie_buffer_free(&b);
      return 0LL;
    };
    rows.push_back({"signing", "C interface", measure([&] { return sign(DNIE_KEY_SIGNING, false); })});
    rows.push_back({"authentication, first", "C interface", measure([&] {
                      // Makes every round verify the PIN anew. The last round leaves it remembered
                      // under owner 7, and the next row depends on that because it signs without
                      // verifying.
                      dnie_forget_pin(h, 7);
                      return sign(DNIE_KEY_AUTHENTICATION, true);
                    })});
    rows.push_back({"authentication, again", "C interface", measure([&] {
                      DnieBuffer b{};
                      if (dnie_sign_hash_remembered(h, DNIE_HASH_SHA256, hash.data(), hash.size(), 7, &b) != DNIE_OK) {
                        die("sign remembered");
                      }
                      dnie_buffer_free(&b);
                      return 0LL;
                    })});
    dnie_close(h);
  }
  {
    tokend_test::TestHost host;
    host.inherit_runtime();
    if (!host.start()) die("cannot start the host");
    auto client = check(host.connect(), "connect");
    auto tokens = host.wait_for_tokens(client, 1);
    if (tokens.size() != 1) die("no token");
    const std::string token = tokens[0].token_id;
    std::string plan;
    // One PIN line for each question the host may ask. The three host rows make 3 * (rounds + 1)
    // signatures, so 10 rounds need at most 33 answers at one per signature, and 44 are planned.
    for (int i = 0; i < 4 * (rounds + 1); ++i) plan += "pin " + dnie.holder.pin + "\n";
    host.plan(plan);
    auto via_host = [&](tokend::Client& c, const std::string& key) {
      host.questions();
      check(c.sign(token, key, tokend::kAlgorithmPKCS1v15SHA256, hash), "sign through the host");
      const auto answered = host.answer_times();
      // The latest answer belongs to this signature. With none, 0 tells measure to record no time.
      return answered.empty() ? 0LL : answered.back();
    };
    rows.push_back({"signing", "token host", measure([&] { return via_host(client, "dnie.key.signing"); })});
    rows.push_back({"authentication, first", "token host", measure([&] {
                      auto fresh = check(host.connect(), "connect");  // a new connection asks again
                      return via_host(fresh, "dnie.key.authentication");
                    })});
    // Reuses the first connection, which has not yet signed with this key. A question asked on its
    // first use falls in the warm-up round and stays out of the samples.
    rows.push_back({"authentication, again", "token host",
                    measure([&] { return via_host(client, "dnie.key.authentication"); })});
  }

  std::printf("%-24s %-12s %9s %8s %16s %16s  %s\n", "signature", "path", "commands", "GET RSP",
              "answer->sig ms", "(max)", "card steps");
  for (const Row& r : rows) {
    std::vector<double> ms;
    for (const Sample& s : r.samples) {
      if (s.answer_to_signature_ms >= 0) ms.push_back(s.answer_to_signature_ms);
    }
    std::sort(ms.begin(), ms.end());
    const Sample& last = r.samples.back();
    // Counts and steps are printed from the last round only, so this tells whether they stand for
    // all rounds. One differing step list is enough for the asterisk.
    const bool steady = std::all_of(r.samples.begin(), r.samples.end(),
                                    [&](const Sample& s) { return s.steps == last.steps; });
    char median[32] = "-", max[32] = "-";
    if (!ms.empty()) {
      // The upper middle for an even count: with 10 times it is index 5, the sixth smallest.
      std::snprintf(median, sizeof median, "%.1f", ms[ms.size() / 2]);
      std::snprintf(max, sizeof max, "%.1f", ms.back());
    }
    std::printf("%-24s %-12s %8zu%s %8zu %16s %16s  %s\n", r.key.c_str(), r.path.c_str(), last.commands,
                steady ? " " : "*", last.get_response, median, max, joined(last.steps).c_str());
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Compares the step lists of the last rounds, order included, and not the command counts.
    const bool same = rows[i].samples.back().steps == rows[i + 3].samples.back().steps;
    std::printf("%s: the host adds %s\n", rows[i].key.c_str(), same ? "no card command" : "card commands (see above)");
  }
  std::printf("\n%d rounds each after one warm-up; commands without GET RESPONSE; * marks steps that varied "
              "between rounds; answer->sig: from the PIN dialog's answer to the client holding the signature\n",
              rounds);
  return 0;
}
