#pragma once
// Carrying work to the GTK event loop and answers back.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace shell::detail {

// Set while gtk_main runs; calls from other threads fail fast when it does not.
std::atomic<bool>& loop_running();
void set_main_thread();
bool on_main_thread();

// Runs `fn` on the event loop (at once when already there).
void post_to_main(std::function<void()> fn);

template <class T>
std::expected<T, std::string> call_on_main(std::function<std::expected<T, std::string>()> fn,
                                           std::chrono::seconds timeout = std::chrono::seconds(10)) {
  if (on_main_thread()) return fn();
  if (!loop_running()) return std::unexpected(std::string("the event loop is not running"));
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("the event loop did not answer"));
  return future.get();
}

}  // namespace shell::detail
