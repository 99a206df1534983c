/*
 * Runs jobs on two separate thread pools, so a full blocking pool leaves the async threads free.
 * Posting queues a job under the pool's mutex, adds a thread if too few are waiting, and wakes
 * one. Workers take jobs in order and run them unlocked. Shutdown discards queued jobs, waits for
 * running ones, and makes later posts do nothing.
 */
#include "shell/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// Threads start on demand up to `max` and stay for the runtime's life.
struct Runtime::Pool {
  explicit Pool(unsigned max) : max_threads(max) {}
  ~Pool() { stop(); }

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex);
    if (stopping) return;  // dropped: its promise, if any, breaks
    queue.push_back(std::move(job));
    // With one idle thread and two queued jobs, 2 > 1 starts another thread, if the maximum
    // allows.
    if (queue.size() > idle && threads.size() < max_threads) threads.emplace_back([this] { work(); });
    lock.unlock();
    cv.notify_one();
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(queue);
    }
    cv.notify_all();
    // Destroyed unlocked and before the joins: captured objects may post again, and a running job
    // waiting on a dropped promise is released.
    dropped.clear();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      // An exception leaving a thread's function would end the process.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  unsigned max_threads;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  unsigned idle = 0;
  bool stopping = false;
};

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : async_(std::make_unique<Pool>(async_threads)),
      blocking_(std::make_unique<Pool>(blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> job) { async_->post(std::move(job)); }
void Runtime::post_blocking(std::function<void()> job) { blocking_->post(std::move(job)); }
void Runtime::spawn_blocking_detached(std::function<void()> job) { blocking_->post(std::move(job)); }

void Runtime::shutdown() {
  async_->stop();
  blocking_->stop();
}

}  // namespace shell
