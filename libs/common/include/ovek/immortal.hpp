#pragma once
// A process-wide object that is never destroyed. Libraries that other libraries call into
// keep their global state in one: a static object is destroyed by the C++ exit sequence,
// and a caller's own exit handler (or a thread still running) may use the library after
// that. The memory goes with the process, or with the library when it is unloaded.
//
//   ovek::Immortal<State>& state() { static ovek::Immortal<State> s; return s; }

#include <new>
#include <utility>

namespace ovek {

template <class T>
class Immortal {
 public:
  template <class... A>
  explicit Immortal(A&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<A>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  // No destructor: the type stays trivially destructible, so nothing is registered for exit.

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }
  T& operator*() noexcept { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace ovek
