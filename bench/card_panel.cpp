// The card tab's poll: CPU time of one card_panel body with a token published by the host
// and with none (which runs the plug-in registry tool), and the card's command log over 100
// polls, which must stay empty: the panel opens no card connection.
//
//   card_panel_bench [calls]     (run with pcscd up and the virtual reader free)

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "card_host.hpp"
#include "card_panel.hpp"
#include "virtual_card/client.hpp"

namespace {

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }
double tv(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double own_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return seconds(t);
}
double children_cpu() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return tv(r.ru_utime) + tv(r.ru_stime);
}
double wall() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return seconds(t);
}
// The host's user and system time, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string kind_now() {
  auto p = tarnveil_desktop_lib::card_panel::read_panel();
  return p ? p->value("kind", "") : "error";
}

bool measure(const char* label, const std::string& expected, int calls, const card_host::Environment& env) {
  if (kind_now() != expected) {
    std::fprintf(stderr, "%s: the panel does not show %s\n", label, expected.c_str());
    return false;
  }
  const auto host = env.host_pid();
  const double w0 = wall(), c0 = own_cpu(), k0 = children_cpu(), h0 = host ? process_cpu(*host) : 0;
  for (int i = 0; i < calls; ++i) {
    if (kind_now() != expected) {
      std::fprintf(stderr, "%s: call %d did not show %s\n", label, i, expected.c_str());
      return false;
    }
  }
  const double per = 1e6 / calls;
  std::printf("%-10s %6d calls  wall %8.1f us  own CPU %8.1f us  tool CPU %8.1f us  host CPU %8.1f us\n", label,
              calls, (wall() - w0) * per, (own_cpu() - c0) * per, (children_cpu() - k0) * per,
              host ? (process_cpu(*host) - h0) * per : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  auto env = std::make_unique<card_host::Environment>();
  auto card = virtual_card::VirtualCard::start(virtual_card::full_dnie_options(card_host::dnie()));
  if (!card) return std::fprintf(stderr, "%s\n", card.error().c_str()), 1;
  for (int i = 0; i < 300 && kind_now() != "ready"; ++i) usleep(100'000);

  int status = 0;
  if (!measure("token", "ready", calls, *env)) status = 1;

  // 100 polls with the card in the reader: not one command reaches it.
  if (!card->clear_log()) return 1;
  for (int i = 0; i < 100; ++i) {
    if (kind_now() != "ready") status = 1;
  }
  auto commands = card->commands();
  if (!commands) return std::fprintf(stderr, "%s\n", commands.error().c_str()), 1;
  std::printf("card commands during 100 polls: %zu\n", commands->size());
  if (!commands->empty()) status = 1;

  if (!card->remove()) return 1;
  for (int i = 0; i < 100 && kind_now() != "noCard"; ++i) usleep(100'000);
  if (!measure("no token", "noCard", calls, *env)) status = 1;

  env->stop_host();
  return status;
}
