// A PDF signed with the card through the keychain and the token host, as the desktop signs (in
// place, in the buffer the file was read into):
// over the real pcscd, the virtual DNIe, the host that the keychain starts, the built token
// extension and the host tests' scripted PIN dialog. Per signature: the wall time split into
// the engine's share and the signer's (keychain, host, PIN dialog and card), and the card
// commands beside the card library's fewest for one signature with its PIN.
//
//   keychain_sign_bench <pdf> [rounds]      (bench/keychain_sign.sh makes the PDF and starts pcscd)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench.hpp"
#include "card_host.hpp"
#include "card_minimum.hpp"
#include "keychain_signer/keychain_signer.hpp"
#include "ovek_keychain/backend.hpp"
#include "pades/sign_pdf.hpp"
#include "virtual_card/client.hpp"

namespace {

using bench::check;
using bench::die;
using bench::joined;
using bench::median;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The keychain signer, with the time spent inside its signature.
class TimedSigner final : public pades::Signer {
 public:
  explicit TimedSigner(keychain_signer::KeychainSigner& inner) : inner_(inner) {}
  std::expected<Bytes, pades::BoxedError> certificate() override { return inner_.certificate(); }
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override { return inner_.chain(); }
  std::expected<Bytes, pades::BoxedError> sign_sha256(pades::ByteView digest) override {
    const auto t0 = Clock::now();
    auto r = inner_.sign_sha256(digest);
    spent += Clock::now() - t0;
    return r;
  }
  Clock::duration spent{};

 private:
  keychain_signer::KeychainSigner& inner_;
};

struct Sample {
  double total_ms = 0, signer_ms = 0;
  std::size_t commands = 0, get_response = 0;
  std::vector<std::string> steps;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: keychain_sign_bench <pdf> [rounds]");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pdf.empty()) die(std::string("cannot read ") + argv[1]);

  const virtual_card::FullDnie& dnie = card_host::dnie();
  const card_minimum::Minimum m = check(card_minimum::minimum(dnie));
  card_host::Environment env;
  auto card = check(virtual_card::VirtualCard::start(virtual_card::full_dnie_options(dnie)));

  // The desktop's path: the search (which starts the host), then the one signing identity.
  const ovek_keychain::Keychain keychain(ovek_keychain::token_host_backend());
  const auto t_search = Clock::now();
  auto ids = keychain_signer::signing_identities(keychain);
  const double search_ms = ms(Clock::now() - t_search);
  if (!ids) die("search: " + ids.error().message());
  if (ids->size() != 1) die("not one signing identity");
  keychain_signer::KeychainSigner signer(std::move(ids->front()));

  pades::SignOptions options;
  options.signing_time = static_cast<std::int64_t>(std::time(nullptr));
  options.rect = {36, 36, 220, 60};

  std::vector<Sample> samples;
  for (int i = 0; i < rounds; ++i) {
    env.plan("pin " + dnie.holder.pin + "\n");
    check(card.clear_log());
    const auto before = check(card.traffic());
    TimedSigner timed(signer);
    // The file in a buffer with room for its update, as the desktop reads it; not timed.
    Bytes file;
    file.reserve(pdf.size() + pades::kSignatureUpdateHeadroom);
    file.assign(pdf.begin(), pdf.end());
    const auto t0 = Clock::now();
    auto out = pades::sign_pdf_in_place(file, timed, nullptr, options);
    const auto t1 = Clock::now();
    if (!out) die("signature " + std::to_string(i) + ": " + out.error().message());
    const auto after = check(card.traffic());
    const auto log = check(card.commands());
    Sample s;
    s.total_ms = ms(t1 - t0);
    s.signer_ms = ms(timed.spent);
    s.commands = after.commands - before.commands;
    for (const Bytes& c : log) s.get_response += c.size() >= 2 && c[1] == 0xC0;
    s.steps = virtual_card::summarize(log);
    samples.push_back(std::move(s));
  }
  if (env.questions() != static_cast<std::size_t>(rounds)) die("the dialog was not asked once per signature");

  std::vector<double> total, signer_share, engine;
  for (const Sample& s : samples) {
    total.push_back(s.total_ms);
    signer_share.push_back(s.signer_ms);
    engine.push_back(s.total_ms - s.signer_ms);
  }
  const Sample& first = samples.front();
  const bool steady = std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
    return s.commands == first.commands && s.steps == first.steps;
  });
  const std::size_t commands = first.commands - first.get_response;
  const std::size_t minimum = card_minimum::verify_then_sign(m, false);

  std::printf("PDF of %zu bytes, %d signatures with the card through the keychain and the token host\n",
              pdf.size(), rounds);
  std::printf("first search (starts the host, the card's token ready): %.1f ms\n\n", search_ms);
  std::printf("%-34s %10s %10s %10s\n", "per signature", "median ms", "min ms", "max ms");
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("%-34s %10.1f %10.1f %10.1f\n", what, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  };
  row("whole signature", total);
  // The engine works on the file in memory: reading and writing it are the program's.
  row("  engine (parse, update, hash)", engine);
  row("  signer (host, dialog, card)", signer_share);
  std::printf("\ncard commands per signature: %zu%s (GET RESPONSE apart: %zu)\n", commands,
              steady ? "" : " (varied between signatures)", first.get_response);
  std::printf("steps: %s\n", joined(first.steps).c_str());
  // Above the card library, the token extension asks the card for the attempts left twice per
  // signature: its beginAuth refuses a blocked PIN before the dialog, and the C interface's
  // PIN rule never sends a PIN to a card with none left. Each is one VERIFY without data.
  const std::size_t with_rules = minimum + 2;
  std::printf("card library's fewest for one signature with its PIN: %zu (%zu with the PIN channel already open)\n",
              minimum, card_minimum::verify_then_sign(m, true));
  std::printf("with the extension's two attempt counts (beginAuth, the C interface's PIN rule): %zu\n", with_rules);
  const char* verdict = !steady                 ? "varied between signatures"
                        : commands == minimum   ? "at the card library's minimum"
                        : commands == with_rules ? "the card library's minimum and the extension's two attempt counts, nothing else"
                                                 : "above the minimum and the extension's rules";
  std::printf("verdict: %s\n", verdict);
  return steady && (commands == minimum || commands == with_rules) ? 0 : 3;
}
