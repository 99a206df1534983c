#pragma once
// A value behind a mutex whose lock is marked broken when a holder ends abnormally (an
// exception leaves the scope that holds it). Every later attempt to take it learns this,
// and the caller decides: answer an error, or use the value all the same.

#include <exception>
#include <mutex>
#include <utility>

namespace ovek {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          was_broken_(other.was_broken_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    // Whether the lock had been marked broken before this holder took it.
    bool was_broken() const noexcept { return was_broken_; }
    // For a holder that caught its own failure: the value is in an unknown state all the same.
    void mark_broken() const noexcept { owner_->broken_ = true; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_(std::uncaught_exceptions()),
          was_broken_(owner.broken_) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_broken_ = false;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock whether or not it is broken; see Lock::was_broken.
  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // written and read only under mutex_
  T value_{};
};

}  // namespace ovek
