#pragma once
// The asynchronous runtime: a few threads for short asynchronous work that never waits,
// and a larger pool for blocking work (the card, files, dialogs, the network). Nothing
// waits for a blocking body: its outcome is handed on by the pool thread that ran it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "ovek/gcc_false_positives.hpp"

namespace shell {

// Why a blocking task gave no result.
struct JoinError {
  enum class Kind { Failed, Cancelled };
  Kind kind;
  std::string message;
};

// What a blocking body gave: its value, or why it ended without one.
template <class T>
using BlockingOutcome = std::expected<T, JoinError>;

class Runtime {
 public:
  Runtime(unsigned async_threads = 4, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on the asynchronous runtime. An exception that leaves it is dropped.
  void spawn(std::function<void()> job);

  // Runs `body` on the blocking pool, then `then` with its outcome on the same thread, so
  // that no thread waits for the body. `then` gets Failed when the body throws, and
  // Cancelled when the runtime drops the body unrun (it is shutting down). An exception
  // that leaves `then` is dropped.
  template <class F, class Then>
  void spawn_blocking(F body, Then then) {
    using T = std::invoke_result_t<F>;
    struct Job {
      F body;
      Then then;
      bool ran = false;
      Job(F b, Then t) : body(std::move(b)), then(std::move(t)) {}
      Job(const Job&) = delete;
      Job& operator=(const Job&) = delete;
      ~Job() {
        if (!ran) finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "the task was cancelled"}));
      }
      void finish(BlockingOutcome<T> outcome) noexcept {
        ran = true;
        try {
          OVEK_GCC_NO_MAYBE_UNINITIALIZED(then(std::move(outcome));)  // GCC 12 false positive
        } catch (...) {
        }
      }
      void run() {
        BlockingOutcome<T> outcome = std::unexpected(JoinError{JoinError::Kind::Failed, "the task failed"});
        try {
          if constexpr (std::is_void_v<T>) {
            body();
            outcome = {};
          } else {
            outcome = body();
          }
        } catch (const std::exception& e) {
          outcome = std::unexpected(JoinError{JoinError::Kind::Failed, e.what()});
        } catch (...) {
        }
        finish(std::move(outcome));
      }
    };
    auto job = std::make_shared<Job>(std::move(body), std::move(then));
    post_blocking([job] { job->run(); });
  }

  // Runs `job` on the blocking pool; nobody waits for it or learns its result.
  void spawn_blocking_detached(std::function<void()> job);

  // Stops taking work, drops what has not started and waits for what runs.
  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  struct Pool;
  std::unique_ptr<Pool> async_, blocking_;
};

}  // namespace shell
