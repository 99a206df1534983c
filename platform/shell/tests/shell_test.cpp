/*
 * Checks the shell library's parts that need no window: the runtime, replies, command arguments,
 * page access, assets, versions and logging. The runtime tests hold bodies in place with atomic
 * flags or sleeps, so overlap, queueing and shutdown happen in a known order. Outcomes come back
 * to the test thread through futures or counters. The asset tests compress their own pages and
 * compare what is served with the plain text. Time limits in the polling loops only bound a
 * failing run, as a passing one leaves early.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/log.hpp"
#include "shell/runtime.hpp"

using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // In and out: the room in the buffer before the call, the compressed length after it. The final
  // resize drops the unused tail.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The outcome of a blocking body, for the test thread to wait on (never a runtime thread).
template <class F>
auto run_blocking(shell::Runtime& rt, F body) {
  using T = std::invoke_result_t<F>;
  // A promise can only be moved, so sharing it keeps the callback copyable. It also keeps the
  // promise alive after this function has returned.
  auto promise = std::make_shared<std::promise<shell::BlockingOutcome<T>>>();
  auto future = promise->get_future();
  rt.spawn_blocking(std::move(body), [promise](shell::BlockingOutcome<T> o) { promise->set_value(std::move(o)); });
  return future;
}

// An exception in a body must not escape its thread: it arrives as a Failed outcome that carries
// the exception's text.
TEST(Runtime, BlockingTaskGivesItsValueOrSaysWhyItHasNone) {
  shell::Runtime rt(2, 4);
  auto ok = run_blocking(rt, [] { return 42; });
  auto dies = run_blocking(rt, []() -> int { throw std::runtime_error("card gone"); });
  auto r1 = ok.get();
  auto r2 = dies.get();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, 42);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, shell::JoinError::Kind::Failed);
  EXPECT_EQ(r2.error().message, "card gone");
}

// The first half proves overlap on a runtime with room for eight blocking bodies. The second uses
// room for only one, so that a body is certain to be left in the queue.
TEST(Runtime, BlockingTasksOverlapAndWorkQueuedAtShutdownIsCancelled) {
  shell::Runtime rt(1, 8);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::future<shell::BlockingOutcome<void>>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(run_blocking(rt, [&] {
      int now = ++running;
      int p = peak;
      // Raises peak to now without losing a higher value from another thread. A failed exchange
      // reloads p: if now is 2 and another body has just stored 3, p becomes 3 and the loop ends.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      // Long enough for all four bodies to be inside at once. With shorter bodies the first could
      // end before the last starts, and the peak would stay below 4.
      std::this_thread::sleep_for(100ms);
      --running;
    }));
  for (auto& t : tasks) EXPECT_TRUE(t.get().has_value());
  EXPECT_EQ(peak.load(), 4);  // four card reads at once, none serialised

  shell::Runtime one(1, 1);
  std::atomic<bool> release{false}, started{false};
  auto first = run_blocking(one, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // The only blocking thread is held by the first body, so this one cannot start before release is
  // set.
  auto queued = run_blocking(one, [] { return 1; });
  // Shut down only once the first body runs: one not yet started is cancelled like the queued.
  while (!started) std::this_thread::sleep_for(1ms);
  // Runs on its own thread so that this one stays free to set release, without which the first
  // body would never end.
  std::thread stopper([&] { one.shutdown(); });
  // Gives shutdown time to begin while the first body still holds the thread. If release came
  // first, the queued body could run and return 1 instead of being cancelled.
  std::this_thread::sleep_for(50ms);
  release = true;
  stopper.join();
  // A body already running at shutdown is allowed to finish and still delivers its value.
  EXPECT_TRUE(first.get().has_value());
  auto q = queued.get();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, shell::JoinError::Kind::Cancelled);
}

TEST(Runtime, BlockingBodiesStartedFromAsyncJobsLeaveItsThreadsFree) {
  // One asynchronous thread starts more stuck blocking bodies than it has threads; it still
  // runs the next job, and each body's outcome arrives once it is let go.
  shell::Runtime rt(1, 8);
  // Bodies and callbacks hold references to these locals, so the test must not leave before all
  // four outcomes have arrived.
  std::atomic<bool> release{false};
  std::atomic<int> outcomes{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      rt.spawn_blocking([&] { while (!release) std::this_thread::sleep_for(1ms); return 7; },
                        [&](shell::BlockingOutcome<int> o) { outcomes += o && *o == 7; });
    });
  }
  std::promise<void> later;
  rt.spawn([&] { later.set_value(); });
  // Becomes ready only if the single asynchronous thread got past all four jobs. Had
  // spawn_blocking waited for its body, this would time out.
  EXPECT_EQ(later.get_future().wait_for(20s), std::future_status::ready);
  // Release is still unset, so no body can have returned.
  EXPECT_EQ(outcomes.load(), 0);
  release = true;
  // At most 2000 waits of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && outcomes < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(outcomes.load(), 4);
}

TEST(Runtime, AsyncJobsRunAndSurviveAThrowingNeighbour) {
  shell::Runtime rt(2, 2);
  std::atomic<int> done{0};
  // Queued ahead of the others, so a thread lost to the exception would show in the count below.
  rt.spawn([] { throw std::runtime_error("x"); });
  for (int i = 0; i < 10; ++i) rt.spawn([&] { ++done; });
  for (int i = 0; i < 200 && done < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 10);
}

// Covers both ways to an answer: eight threads racing to give one, and every copy going away
// without one.
TEST(Reply, ExactlyOneAnswerEvenFromManyThreadsOrWhenDropped) {
  std::atomic<int> calls{0};
  std::vector<std::pair<bool, shell::Json>> seen;
  std::mutex m;
  {
    shell::Reply reply([&](bool ok, shell::Json v) {
      ++calls;
      std::lock_guard lock(m);
      seen.emplace_back(ok, std::move(v));
    });
    std::vector<std::thread> ts;
    // Each thread captures its own copy. Odd numbers answer ok and even ones error, and since any
    // thread may win, only the number of calls is checked.
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([reply, i] { i % 2 ? reply.ok(i) : reply.error(i); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(reply.sent());
  }
  // Checked after the scope has ended, so a second answer sent when the last copy is dropped would
  // be counted too.
  EXPECT_EQ(calls.load(), 1);

  calls = 0;
  seen.clear();
  {
    // Needs no lock: the callback runs on this thread, when the last copy is destroyed at the end
    // of the block.
    shell::Reply reply([&](bool ok, shell::Json v) {
      ++calls;
      seen.emplace_back(ok, std::move(v));
    });
    shell::Reply copy = reply;  // a task holding a copy
  }
  ASSERT_EQ(calls.load(), 1);
  // A dropped reply counts as an error, so the caller is not left waiting for an answer.
  EXPECT_FALSE(seen[0].first);
  EXPECT_EQ(seen[0].second, shell::Json(std::string(shell::kReplyDropped)));
}

TEST(Args, MissingOrIllTypedArgumentsGiveTheInvalidArgumentsText) {
  // "enabled" holds a string where a boolean is wanted, and "n" a proper number, so one call
  // serves both the ill-typed and the valid case.
  shell::Invoke inv{"set_metrics_consent", shell::Json{{"enabled", "yes"}, {"n", 3}},
                    shell::Reply([](bool, shell::Json) {}), "main"};
  auto missing = shell::arg<bool>(inv, "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `other` for command `set_metrics_consent`: missing required key other");
  auto wrong = shell::arg<bool>(inv, "enabled");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_metrics_consent`: "))
      << wrong.error();
  auto fine = shell::arg<int>(inv, "n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 3);
  EXPECT_EQ(shell::unknown_command_text("card_statu"), "command card_statu not found");
}

TEST(Access, OnlyTheAppPageInTheMainFrameOfMainMayCall) {
  struct Case {
    const char* label;
    const char* uri;
    bool main_frame;
    bool may;
  } cases[] = {
      {"main", "app://index.html", true, true},
      {"main", "app://index.html/", true, true},
      {"main", "app://index.html/index.html", true, true},
      {"main", "app://index.html#card", true, true},
      {"main", "app://index.html", false, false},
      {"other", "app://index.html", true, false},
      {"main", "app://index.html/404.html", true, false},
      {"main", "app://index.htmlx", true, false},
      {"main", "app://evil.example/index.html", true, false},
      {"main", "http://index.html", true, false},
      {"main", "data:text/html,hi", true, false},
      {"main", "about:blank", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::page_may_call(c.label, c.uri, c.main_frame), c.may) << c.label << " " << c.uri;
  // Navigation is wider than calling: the 404 page may be loaded, though the table above denies it
  // the commands.
  EXPECT_TRUE(shell::navigation_allowed("app://index.html/404.html"));
  EXPECT_FALSE(shell::navigation_allowed("https://example.org/"));
  EXPECT_FALSE(shell::navigation_allowed("app://index.html.example.org/"));
  EXPECT_FALSE(shell::navigation_allowed("about:srcdoc"));
}

TEST(Assets, ServedDecompressedTypedAndHtmlWithItsPolicy) {
  const std::string page = "<html><script>a()</script></html>";
  const std::string script = "console.log(1)";
  auto page_br = brotli(page), script_br = brotli(script);
  // Each entry pairs the compressed bytes with the length of the plain text, not of the compressed
  // data.
  const shell::assets::Asset entries[] = {
      {"/index.html", page_br, page.size()},
      {"/assets/app-1.js", script_br, script.size()},
  };
  const std::string global = shell::assets::script_hash(bytes(script));
  const std::string inl = shell::assets::script_hash(bytes("a()"));
  const std::string_view globals[] = {global};
  // Inline hashes belong to one page, while global hashes apply to the whole table. The header
  // expected below lists the global ones first.
  const std::string_view inlines[] = {inl};
  const shell::assets::PageHashes pages[] = {{"/index.html", inlines}};
  shell::assets::AssetTable table{entries, globals, pages};

  auto r = shell::assets::serve(table, "default-src 'self'", "app://index.html", "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), page);
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(r.headers[0].second,
            "default-src 'self'; script-src 'self' app://index.html " + global + " " + inl);

  auto js = shell::assets::serve(table, "x", "app://index.html", "/assets/app-1.js");
  EXPECT_EQ(js.content_type, "text/javascript");
  // The policy goes with HTML only, so a script is served without extra headers.
  EXPECT_TRUE(js.headers.empty());
  EXPECT_EQ(std::string(js.body.begin(), js.body.end()), script);

  // Paths must match the table exactly: letter case and the leading slash count, and ".." is not
  // resolved.
  for (auto path : {"/nope.html", "/assets/app-1.JS", "index.html", "/../index.html", ""}) {
    auto nf = shell::assets::serve(table, "x", "app://index.html", path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_TRUE(nf.body.empty());
  }
  // A hash is 53 characters: "'sha256-", 44 base64 characters, "'".
  EXPECT_EQ(global.size(), 53u);
  EXPECT_EQ(shell::assets::script_hash(bytes("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// Only the part after the last dot of the last segment counts: "/a.js.map" is judged by "map", and
// the dot in "/dir.v1/file" is ignored. Upper case is accepted, as "OFL.TXT" shows.
TEST(Assets, ContentTypesByExtension) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {{"/a.html", "text/html"},     {"/x/a.js", "text/javascript"},
               {"/s.css", "text/css"},       {"/f.woff2", "font/woff2"},
               {"/b.svg", "image/svg+xml"},  {"/favicon.ico", "image/vnd.microsoft.icon"},
               {"/index.txt", "text/plain"}, {"/l/OFL.TXT", "text/plain"},
               {"/noext", "application/octet-stream"}, {"/a.js.map", "application/octet-stream"},
               {"/dir.v1/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(shell::assets::content_type(c.path), c.type) << c.path;
}

// The path is in the table, yet a stream that cannot be decompressed gives 404 rather than a
// partial body.
TEST(Assets, CorruptStreamIsNotServed) {
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  const shell::assets::Asset entries[] = {{"/index.html", junk, 10}};
  shell::assets::AssetTable table{entries, {}, {}};
  EXPECT_FALSE(shell::assets::decompress(entries[0]));
  EXPECT_EQ(shell::assets::serve(table, "x", "o", "/index.html").status, 404);
}

TEST(Version, SemanticVersions) {
  auto v = shell::parse_version("0.2.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 0u);
  auto pre = shell::parse_version("1.10.3-rc.1+b5");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->minor, 10u);
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "b5");
  // Among the rules broken here are three numbers exactly, no leading zero ("01.2.3"), no empty
  // pre-release ("1.2.3-") and no number beyond 64 bits (the row of nines).
  for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "1.2.3-", "v1.2.3",
                   "99999999999999999999.0.0"})
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
}

TEST(Log, NothingIsWrittenUntilALoggerIsInstalled) {
  shell::log::warn("t", "dropped");
  std::vector<std::string> seen;
  shell::log::set_logger([&](const shell::log::Record& r) {
    seen.push_back(std::string(r.target) + "|" + std::string(r.message));
  });
  shell::log::warn("tarnveil_desktop_lib", "kept");
  // The logger is shared by the process and refers to the local vector, so it must be removed
  // before the test returns.
  shell::log::set_logger(nullptr);
  shell::log::warn("t", "dropped too");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tarnveil_desktop_lib|kept");
}

}  // namespace
