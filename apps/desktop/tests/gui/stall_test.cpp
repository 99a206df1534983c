// Network work that stalls never holds up the card commands: update checks and metrics
// uploads against a server that accepts connections and never answers, more of them than
// the asynchronous runtime has threads, while the page's card commands are called.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "context.hpp"
#include "dnie_core/mock.hpp"
#include "harness.hpp"
#include "metrics/mod.hpp"
#include "ovek_system/folders.hpp"
#include "registry.hpp"
#include "shell/app.hpp"
#include "state.hpp"
#include "tarnveil_metrics/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
namespace lib = tarnveil_desktop_lib;

// Built on first use, so the initialiser below can rely on it before main runs. The folder then
// lasts until the process exits.
gui::TempDir& scratch() {
  static gui::TempDir dir;
  return dir;
}
// A PC/SC socket that answers nobody: the card commands answer at once, without a reader.
const bool environment_ready = [] {
  // This lambda runs during static initialisation, so the variables are set before any test starts
  // the shell and its threads.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("PCSCLITE_CSOCK_NAME", (scratch().path / "no-pcscd.comm").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", scratch().path.c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch().path / "cache").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return true;
}();

// Accepts every connection and holds it open without a byte, until released.
class StallingServer {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back. Only the loopback address is bound.
  StallingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(m_);
        held_.push_back(c);
      }
    });
  }
  // The accepting thread is joined first, so no connection can be added after release() has closed
  // the held ones, and the listening socket is closed only when nothing polls it.
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    release();
    close(fd_);
  }
  int port() const { return port_; }
  // Counts connections since construction, not just open ones: with 7 held, release() moves the 7
  // into accepted_before_ and the total stays 7.
  std::size_t accepted() {
    std::lock_guard lock(m_);
    return accepted_before_ + held_.size();
  }
  // Connections accepted that the client has closed meanwhile.
  std::size_t closed_by_client() {
    std::lock_guard lock(m_);
    std::size_t closed = 0;
    for (int c : held_) {
      pollfd p{c, POLLIN, 0};
      char b;
      if (poll(&p, 1, 0) > 0 && recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed;
  }
  // Closes what it holds: every stalled handshake then fails at once.
  void release() {
    // Closing and counting happen under one lock, so accepted() never sees a connection twice or
    // not at all.
    std::lock_guard lock(m_);
    for (int c : held_) close(c);
    accepted_before_ += held_.size();
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
  std::size_t accepted_before_ = 0;
};

using Reply = std::shared_future<std::pair<bool, OJson>>;

// Calls the command dispatcher directly, without the page. The callback shares ownership of the
// promise, so it outlives this function, and the shared future lets the result be read more than
// once. The pair holds the success flag and the reply body. A command that dispatch does not take
// throws.
Reply call(shell::App& app, const std::string& command) {
  auto promise = std::make_shared<std::promise<std::pair<bool, OJson>>>();
  Reply reply = promise->get_future().share();
  shell::Invoke invoke{command, OJson::object(),
                       shell::Reply([promise](bool ok, OJson v) { promise->set_value({ok, std::move(v)}); }), "main"};
  if (!lib::commands::dispatch(app, invoke)) throw std::runtime_error(command + " not handled");
  return reply;
}

bool ready(const Reply& r) { return r.wait_for(0s) == std::future_status::ready; }

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// The six checks share one connection while each upload opens its own, so 1 + 6 = 7 connections
// are expected.
constexpr int kChecks = 6;
constexpr int kUploads = 6;

TEST(Stalls, CardCommandsAnswerWhileChecksAndUploadsHang) {
  StallingServer server;
  gui::TempDir home;
  // Keeps the settings this test saves inside its temporary folder. The path is copied into the
  // lambda.
  ovek_system::folders::set_home_lookup_for_testing([p = home.path] { return std::optional(p); });
  std::vector<std::string> failures;
  std::mutex failures_m;
  // Problems on the probe thread are gathered here and compared with an empty list after the join,
  // so the probe carries on and still reaches app.exit().
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_m);
    failures.push_back(std::move(what));
  };
  std::vector<Reply> checks;
  std::optional<std::pair<bool, OJson>> panel, pin;
  bool checks_open_at_card_replies = false;
  // 99 cannot pass for the expected 0 if the probe never gets as far as setting it.
  std::size_t closed_at_card_replies = 99, accepted_in_flight = 0, accepted_at_end = 0;
  std::thread probe;

  auto ctx = lib::context::generated_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  // Must come before the context is moved into run(), which is where the shell receives the feed
  // address.
  ctx->plugins["updater"]["endpoints"] = nlohmann::json::array({"https://" + origin + "/latest.json"});

  auto builder = shell::Builder::default_builder();
  builder.plugin(lib::updater_plugin());
  builder.manage(std::make_shared<lib::CardHandle>(
      std::make_unique<dnie_core::mock::MockCard>(dnie_core::mock::MockCard::create())));
  builder.manage(std::make_shared<lib::PendingUpdate>());
  builder.manage(std::make_shared<lib::LastSignedPdf>());
  builder.invoke_handler(lib::commands::dispatch);
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    lib::metrics::Options options;
    options.endpoint = {origin, std::string(48, 'k'), std::nullopt};
    options.policy_file = home.path / "no-policy";
    lib::metrics::init(app, std::move(options));
    probe = std::thread([&, &app = app] {
      // One feed check for all the requests, then the uploads: all in flight at once.
      for (int i = 0; i < kChecks; ++i) checks.push_back(call(app, "check_for_update"));
      // Waiting for the check's connection first means it is already stalled when the uploads
      // begin.
      if (!eventually([&] { return server.accepted() >= 1; }, 30s)) fail("no check reached the server");
      auto state = app.state<lib::metrics::MetricsState>();
      if (!lib::metrics::set_metrics_consent(*state, true)) fail("consent not saved");  // one upload
      // Starts at 1 because saving the consent above already caused the first upload; five more
      // make six.
      for (int i = 1; i < kUploads; ++i) {
        lib::metrics::send(*state, {{lib::metrics::events::AppOpened{}, 1}}, {});
      }
      if (!eventually([&] { return server.accepted() >= 1 + kUploads; }, 30s)) fail("the uploads did not all start");
      accepted_in_flight = server.accepted();

      auto p = call(app, "card_panel");
      auto c = call(app, "check_pin_attempts");
      // A command that does not answer within 60 s leaves its optional empty, and the assertions
      // after the run report it.
      if (p.wait_for(60s) == std::future_status::ready) panel = p.get();
      if (c.wait_for(60s) == std::future_status::ready) pin = c.get();
      // Has to be read before release(), which makes the checks finish. None being ready here
      // shows that the card replies did not wait for them.
      checks_open_at_card_replies = std::none_of(checks.begin(), checks.end(), ready);
      closed_at_card_replies = server.closed_by_client();

      // Let the handshakes fail: every check request gets the one check's answer.
      server.release();
      for (auto& r : checks) {
        if (r.wait_for(60s) != std::future_status::ready) fail("a check never answered");
      }
      // Read after every check has been waited for, so a further connection made by a check in the
      // meantime would raise the count above 7.
      accepted_at_end = server.accepted();
      app.exit();
    });
    return {};
  });
  auto ran = std::move(builder).run(std::move(*ctx));
  // If run() fails before setup, the probe was never started, and joining it would throw.
  if (probe.joinable()) probe.join();
  // Reset once the probe has ended and before the assertions, which may return early, so the
  // override does not outlast the temporary folder.
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(failures, std::vector<std::string>{});

  EXPECT_EQ(accepted_in_flight, 1u + kUploads);
  // The card commands answered before any stalled work ended.
  ASSERT_TRUE(panel) << "card_panel never answered";
  ASSERT_TRUE(pin) << "check_pin_attempts never answered";
  EXPECT_TRUE(checks_open_at_card_replies);
  EXPECT_EQ(closed_at_card_replies, 0u);
  // One native check served every request, with one answer.
  EXPECT_EQ(accepted_at_end, 1u + kUploads);
  ASSERT_EQ(checks.size(), static_cast<std::size_t>(kChecks));
  for (auto& r : checks) {
    // Compares flag and body with the first request's answer, so all six must have received the
    // same failure.
    EXPECT_EQ(r.get(), checks.front().get());
    EXPECT_FALSE(r.get().first);
    EXPECT_EQ(r.get().second["code"], "updateCheckFailed") << r.get().second;
  }
}

}  // namespace
