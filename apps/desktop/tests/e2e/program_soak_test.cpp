// The real program left running for minutes with the virtual DNIe in the reader, its page
// asking for the card panel every two seconds as it always does: it stays up, keeps the card
// untouched while it only watches, holds its memory, and still answers at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "card_host.hpp"
#include "driver.hpp"
#include "proc.hpp"
#include "replies.hpp"
#include "virtual_card/client.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Driver;
using gui::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A minute to settle, then five more watched.
constexpr auto kSettle = 60s;
constexpr auto kWatched = 300s;
// Growth of resident memory from the end of the first minute to the end: the program's own
// (it stays within a few hundred KiB; under AddressSanitizer, whose quarantine holds on to
// freed blocks, it grows by a few MiB), and its web process's, whose script heap rises and
// falls by several MiB with each collection.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kProgramGrowthKib = 32 * 1024;
#else
constexpr long kProgramGrowthKib = 4 * 1024;
#endif
constexpr long kWebGrowthKib = 32 * 1024;

double minutes(Clock::duration d) { return std::chrono::duration<double>(d).count() / 60; }

class Soak : public ::testing::Test {
 protected:
  void TearDown() override {
    driver.reset();
    env.stop_host();  // before the card leaves: nothing holds the reader then
    card.reset();
  }
  card_host::Environment env;
  std::optional<virtual_card::VirtualCard> card;
  std::optional<Driver> driver;
};

TEST_F(Soak, MinutesOfPollingWithTheCardInLeaveTheProgramUpTheCardAloneAndItsMemoryFlat) {
  if (PAGE_IS_FIXTURE) GTEST_SKIP() << "no web build (node missing at configure time)";
  auto started = virtual_card::VirtualCard::start(virtual_card::full_dnie_options(card_host::dnie()));
  ASSERT_TRUE(started) << started.error();
  card.emplace(std::move(*started));
  const fs::path dir = env.dir();
  for (const char* d : {"xdg/data", "xdg/cache", "xdg/config"}) fs::create_directories(dir / d);
  driver.emplace(PROGRAM, std::map<std::string, std::string>{{"XDG_DATA_HOME", (dir / "xdg/data").string()},
                                                             {"XDG_CACHE_HOME", (dir / "xdg/cache").string()},
                                                             {"XDG_CONFIG_HOME", (dir / "xdg/config").string()}});
  const auto programs = e2e::proc::children(driver->driver_pid(), PROGRAM);
  ASSERT_EQ(programs.size(), 1u) << "the program started by the driver";
  const pid_t program = programs.front();

  const auto auth = dnie_core::certificates::certificate_summary(card_host::dnie().holder.auth_certificate);
  const auto sign = dnie_core::certificates::certificate_summary(card_host::dnie().holder.sign_certificate);
  ASSERT_TRUE(auth && sign);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_GT(std::min(auth->not_after, sign->not_after) - now, 31 * 86'400) << "the panel would not say valid";
  const Json ready_texts = {e2e::replies::panel_ready(*auth, *sign, now),
                            e2e::replies::panel_ready(*auth, *sign, now + 3600)};

  // Watch the page's own polls on their way through its channel: how many, and, once the card
  // tab is ready, any answer other than the ready panel's text.
  const Json watching = driver->execute(
      "const texts = " + ready_texts.dump() + R"(;
      const ipc = window.webkit.messageHandlers.ipc;
      const original = ipc.postMessage, post = original.bind(ipc);
      // Held from the window: an unreferenced wrapper of the channel is collected, and with it
      // the method set on it.
      window.__soakChannel = ipc;
      const w = window.__soak = {polls: 0, watching: false, other: 0, first: null};
      ipc.postMessage = (message) => {
        const answer = post(message);
        if (message && message.command === 'card_panel') {
          w.polls++;
          const watched = w.watching;
          answer.then((text) => {
            if (watched && !texts.includes(text) && w.other++ === 0) w.first = JSON.stringify(text);
          });
        }
        return answer;
      };
      return window.webkit.messageHandlers.ipc.postMessage !== original;)");
  ASSERT_EQ(watching, true);

  const Json holder =
      driver->wait_for("document.querySelector('[data-testid=card-ready] [data-testid=holder-name]')?.textContent", 60s);
  ASSERT_TRUE(holder.is_string()) << "the card tab never showed the card: "
                                 << driver->execute("return [window.__soak, document.body.innerText];").dump();
  const auto ready_at = Clock::now();
  // The token host has read the card; from here on the program only watches it.
  std::this_thread::sleep_for(3s);
  auto traffic = card->traffic();
  ASSERT_TRUE(traffic) << traffic.error();
  const std::size_t commands_before = traffic->commands;
  const Json polls_before = driver->execute("window.__soak.watching = true; return window.__soak.polls;");

  auto web_process = [&]() -> std::optional<pid_t> {
    auto web = e2e::proc::children(program, "WebKitWebProcess");
    if (web.size() != 1) return std::nullopt;
    return web.front();
  };
  struct Sample {
    double at_minutes;
    long program_kib, web_kib;
  };
  std::vector<Sample> samples;
  auto sample = [&] {
    auto web = web_process();
    samples.push_back({minutes(Clock::now() - ready_at), e2e::proc::resident_kib(program).value_or(-1),
                       web ? e2e::proc::resident_kib(*web).value_or(-1) : -1});
  };
  auto last_sample = Clock::now();
  const auto settled_at = ready_at + kSettle;
  bool settled = false;
  while (Clock::now() < settled_at + kWatched) {
    ASSERT_TRUE(e2e::proc::alive(program))
        << "the program ended after " << minutes(Clock::now() - ready_at) << " min with the card ready";
    if (!settled && Clock::now() >= settled_at) {
      sample();
      settled = true;
      last_sample = Clock::now();
    } else if (settled && Clock::now() - last_sample >= 30s) {
      sample();
      last_sample = Clock::now();
    }
    std::this_thread::sleep_for(200ms);
  }
  sample();

  // Nothing was sent to the card while the page only polled.
  traffic = card->traffic();
  ASSERT_TRUE(traffic) << traffic.error();
  EXPECT_EQ(traffic->commands, commands_before) << "card commands during idle polling";

  const Json watched = driver->execute("return window.__soak;");
  const int polls = watched.value("polls", 0) - polls_before.get<int>();
  // One poll two seconds after each answer: far more than one every ten seconds.
  EXPECT_GE(polls, static_cast<int>(std::chrono::seconds(kSettle + kWatched).count() / 10)) << watched.dump();
  EXPECT_EQ(watched.value("other", -1), 0) << watched.dump();

  // Still answering, the card itself included; the card tab still shows the card.
  EXPECT_EQ(driver->execute("return window.webkit.messageHandlers.ipc.postMessage("
                            "{kind: 'invoke', command: 'check_pin_attempts', args: {}});"),
            e2e::replies::kPinAttempts);
  EXPECT_EQ(driver->execute("return document.querySelector('[data-testid=card-ready] "
                            "[data-testid=holder-name]')?.textContent;"),
            holder);

  std::string trace;
  for (const auto& s : samples) {
    char line[96];
    std::snprintf(line, sizeof line, "  %5.2f min: program %ld KiB, web process %ld KiB\n", s.at_minutes,
                  s.program_kib, s.web_kib);
    trace += line;
  }
  std::cout << "resident memory after the card tab was ready, " << polls << " polls:\n" << trace;
  ASSERT_GE(samples.size(), 2u);
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  ASSERT_GT(first.program_kib, 0);
  ASSERT_GT(last.program_kib, 0);
  EXPECT_LE(last.program_kib - first.program_kib, kProgramGrowthKib) << trace;
  ASSERT_GT(first.web_kib, 0);
  ASSERT_GT(last.web_kib, 0);
  EXPECT_LE(last.web_kib - first.web_kib, kWebGrowthKib) << trace;
  EXPECT_EQ(env.questions(), 0u);
}

}  // namespace
