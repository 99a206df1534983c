#pragma once
// The asynchronous runtime: a few threads for asynchronous command bodies and a larger
// pool for blocking work (the card, files, dialogs).

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace shell {

// Why a blocking task gave no result.
struct JoinError {
  enum class Kind { Failed, Cancelled };
  Kind kind;
  std::string message;
};

template <class T>
class BlockingTask {
 public:
  explicit BlockingTask(std::future<T> f) : future_(std::move(f)) {}
  // Waits for the task: its value, or why it ended without one.
  std::expected<T, JoinError> join() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::future_error&) {
      return std::unexpected(JoinError{JoinError::Kind::Cancelled, "the task was cancelled"});
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, e.what()});
    } catch (...) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, "the task failed"});
    }
  }

 private:
  std::future<T> future_;
};

class Runtime {
 public:
  Runtime(unsigned async_threads = 4, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on the asynchronous runtime. An exception that leaves it is dropped.
  void spawn(std::function<void()> job);

  // Runs `body` on the blocking pool.
  template <class F>
  auto spawn_blocking(F body) -> BlockingTask<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
    auto future = task->get_future();
    // A task dropped unrun (the pool shut down) breaks its promise: join says cancelled.
    post_blocking([task] { (*task)(); });
    return BlockingTask<T>(std::move(future));
  }

  // Stops taking work, drops what has not started and waits for what runs.
  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  struct Pool;
  std::unique_ptr<Pool> async_, blocking_;
};

}  // namespace shell
