// A value behind a mutex of its own, for the shared state that several threads read and write.
// Readers copy the value out under the lock and act on the copy after it is released.
#pragma once

#include <mutex>
#include <utility>

namespace pk {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value, taken under the lock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving an empty (value-initialised) one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs f on the value under the lock and returns its result; f must be short and take no other lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace pk
