#pragma once
// An unbounded first-in first-out channel between two threads. Each end notices
// when the other end is gone: send fails, and recv returns nothing once drained.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dnie_core::pcsc_card::detail {

template <class T>
class ChannelState {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // False when the receiving end is gone.
  bool send(T item) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->ready.notify_one();
    return true;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without a time-out; nothing when the sender is gone and no item is left.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->receiver_alive = false;
    state->items.clear();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dnie_core::pcsc_card::detail
