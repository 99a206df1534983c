// How long the metrics launch report holds up start-up: on_launch with consent and an
// outbox to send, against an ingest server that accepts connections and never answers,
// beside on_launch with consent off (nothing to send). The upload is detached, so the two
// should differ by the local work only (reading the outbox), not by the network.
//
//   build/default/bench/metrics_launch_bench [Google Benchmark flags]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "ovek_system/folders.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"
#include "tarnveil_metrics/metrics.hpp"

namespace fs = std::filesystem;
namespace metrics = tarnveil_desktop_lib::metrics;

namespace {

// Listens and never accepts: the kernel completes the TCP handshake, the TLS handshake
// then waits until the upload's own time-out.
int silent_server_port() {
  static int port = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("silent server");
      std::exit(1);
    }
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

// The homes made so far; removed at the end of the run.
std::vector<testkit::TempDir>& homes() {
  static std::vector<testkit::TempDir> made;
  return made;
}

// A home with the given consent and `records` outbox records.
fs::path make_home(bool consent, int records) {
  const fs::path home = homes().emplace_back("tarnveil-bench").path();
  const fs::path data = home / ".local/share/com.velmora.tarnveil";
  fs::create_directories(data / "metrics-outbox");
  testkit::write_file(
      data / "metrics.json",
      consent ? R"({"enabled":true,"asked":true,"installId":"5b9f1c0e-3a7d-4e2b-9c1f-8d6e4a2b7c30","installReported":true})"
              : R"({"enabled":false,"asked":true,"installId":null,"installReported":true})");
  for (int i = 0; i < records; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%08X-0000-4000-8000-000000000000.json", i);
    testkit::write_file(data / "metrics-outbox" / name,
                        R"({"event":"browser_authentication","outcome":"success","timestamp":1767225600})");
  }
  return home;
}

void launch(benchmark::State& state, bool consent) {
  const int records = static_cast<int>(state.range(0));
  const fs::path home = make_home(consent, consent ? records : 0);
  ovek_system::folders::set_home_lookup_for_testing([home] { return home; });
  metrics::Options options{.app_version = "0.2.0"};
  options.endpoint.host = "127.0.0.1:" + std::to_string(silent_server_port());
  options.policy_file = "/nonexistent/policy.json";
  auto metrics_state = metrics::init(std::move(options));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    metrics::on_launch(*metrics_state);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Let the upload just started reach its wait on the silent server, as at a real
    // start-up where one launch report runs alone, before the next launch is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state.counters["records"] = consent ? records : 0;
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
  // The hanging uploads still hold their record paths; the homes go at the end of the run.
}

void BM_OnLaunchConsentOff(benchmark::State& state) { launch(state, false); }
void BM_OnLaunchServerNeverAnswers(benchmark::State& state) { launch(state, true); }

// Each iteration with consent leaves one upload waiting out its 10 s time-out on its own
// thread: a fixed count keeps that bounded.
BENCHMARK(BM_OnLaunchConsentOff)->Arg(0)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnLaunchServerNeverAnswers)
    ->Arg(0)
    ->Arg(3)
    ->Arg(200)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  homes().clear();
  // Uploads are still waiting on the silent server; end without running destructors
  // under them.
  ::_exit(0);
}
