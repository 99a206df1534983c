// The desktop program at rest with the DNIe in the reader: the CPU time that the program, its
// web processes and the token host spend while the page polls the card panel and nothing
// changes, in CPU seconds per minute, over the real pcscd, the virtual DNIe and the token host.
//
//   idle_cpu_bench <program> [seconds, default 60] [settling seconds before, default 15]
//       (bench/idle_cpu.sh runs it under Xvfb with pcscd and the virtual reader)

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "card_host.hpp"
#include "card_panel.hpp"
#include "testkit/process.hpp"
#include "virtual_card/client.hpp"

namespace {

struct Stat {
  pid_t parent = 0;
  std::string name;
  double cpu = 0;  // user and system seconds
};

std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Stat s;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 4) s.parent = static_cast<pid_t>(std::stol(field));
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return s;
}

// The process and every descendant, with their names and CPU time now.
std::map<pid_t, Stat> tree(pid_t root) {
  std::map<pid_t, Stat> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid > 0)
        if (auto s = stat_of(pid)) all[pid] = *s;
    }
    closedir(d);
  }
  std::map<pid_t, Stat> out;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : all)
      if (!members.count(pid) && members.count(s.parent)) grew = members.insert(pid).second;
  }
  for (pid_t pid : members)
    if (all.count(pid)) out[pid] = all[pid];
  return out;
}

std::string kind_now() {
  auto p = tarnveil_desktop_lib::card_panel::read_panel();
  return p ? p->value("kind", "") : "error";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: idle_cpu_bench <program> [seconds]\n"), 2;
  const std::string program = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int settling = argc > 3 ? std::atoi(argv[3]) : 15;
  auto env = std::make_unique<card_host::Environment>();
  auto card = virtual_card::VirtualCard::start(virtual_card::full_dnie_options(card_host::dnie()));
  if (!card) return std::fprintf(stderr, "%s\n", card.error().c_str()), 1;
  for (int i = 0; i < 300 && kind_now() != "ready"; ++i) usleep(100'000);
  if (kind_now() != "ready") return std::fprintf(stderr, "the card panel never showed the card\n"), 1;

  const auto dir = env->dir();
  for (const char* d : {"xdg/data", "xdg/cache", "xdg/config"}) std::filesystem::create_directories(dir / d);
  auto app = testkit::Child::start(
      {program}, testkit::environment_with({"XDG_DATA_HOME=" + (dir / "xdg/data").string(),
                                            "XDG_CACHE_HOME=" + (dir / "xdg/cache").string(),
                                            "XDG_CONFIG_HOME=" + (dir / "xdg/config").string()}),
      testkit::Child::Output::Discarded);
  if (!app.running()) return std::fprintf(stderr, "the program did not start\n"), 1;
  // Start-up, the page, its first polls and the window settled; the script engine has compiled
  // what each poll runs.
  std::this_thread::sleep_for(std::chrono::seconds(settling));
  if (!app.running()) return std::fprintf(stderr, "the program ended\n"), 1;

  const auto host = env->host_pid();
  const auto before = tree(app.pid());
  const double host_before = host ? (stat_of(*host) ? stat_of(*host)->cpu : 0) : 0;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = tree(app.pid());
  const double host_after = host ? (stat_of(*host) ? stat_of(*host)->cpu : 0) : 0;
  const bool still_ready = kind_now() == "ready";

  const double per_minute = 60.0 / seconds;
  double total = 0;
  std::printf("CPU seconds per minute over %d s after %d s, the DNIe in the reader and the panel \"%s\":\n",
              seconds, settling, still_ready ? "ready" : "not ready");
  for (const auto& [pid, s] : after) {
    const auto b = before.find(pid);
    const double used = s.cpu - (b != before.end() ? b->second.cpu : 0);
    total += used;
    std::printf("  %-22s %7.3f\n", s.name.c_str(), used * per_minute);
  }
  std::printf("  %-22s %7.3f\n", "program, all processes", total * per_minute);
  std::printf("  %-22s %7.3f\n", "token host", (host_after - host_before) * per_minute);
  app.stop();
  env->stop_host();
  return still_ready ? 0 : 1;
}
