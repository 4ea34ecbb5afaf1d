// A value guarded by a lock of its own.
//
// Protected<T> keeps one value behind one UnfairLock; the value is reached only
// through closures that run while the lock is held, and is never handed out by
// reference. Any thread may call any operation. The lock is not recursive:
// a closure must not touch the same box again, and nothing that may call back
// into the box (handlers, monitors, delegates) may run under it. Each box owns
// its lock; boxes are neither copied nor moved.
#pragma once

#include <concepts>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pneumatic {

// The library's lock interface.
class Lock {
 public:
  virtual ~Lock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Runs `body` with the lock held; the lock is released when it returns or throws.
  template <class F>
  decltype(auto) around(F&& body) {
    std::lock_guard<Lock> guard(*this);
    return std::forward<F>(body)();
  }
};

// A non-recursive, unfair mutual-exclusion lock.
class UnfairLock final : public Lock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

template <class T>
class Protected final {
 public:
  Protected() requires std::default_initializable<T>
  = default;
  explicit Protected(T value) : value_(std::move(value)) {}
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  // Runs `body` on the value (read-only) under the lock and returns its result.
  template <class F>
  requires std::invocable<F, const T&>
  decltype(auto) read(F&& body) const {
    return lock_.around([&]() -> decltype(auto) { return std::forward<F>(body)(value_); });
  }
  // A copy of the whole value.
  T read() const {
    return lock_.around([&] { return value_; });
  }
  // Runs `body` on the value, which it may change in place, under the lock.
  // Changes made before a throw stay.
  template <class F>
  requires std::invocable<F, T&>
  decltype(auto) write(F&& body) {
    return lock_.around([&]() -> decltype(auto) { return std::forward<F>(body)(value_); });
  }
  // Replaces the whole value.
  void write(T value) {
    lock_.around([&] { value_ = std::move(value); });
  }

  // One member, read or written under the lock (one lock hold per access).
  template <class M, class U = T>
  M get(M U::*member) const {
    return lock_.around([&] { return value_.*member; });
  }
  template <class M, class V, class U = T>
  void set(M U::*member, V&& value) {
    lock_.around([&] { value_.*member = std::forward<V>(value); });
  }

  // Takes the left box's lock, then the right one's.
  friend bool operator==(const Protected& a,
                         const Protected& b) requires std::equality_comparable<T> {
    if (&a == &b) return a.read([](const T& value) { return value == value; });
    return a.read(
        [&](const T& left) { return b.read([&](const T& right) { return left == right; }); });
  }

  std::size_t hash() const requires requires(const T& v) { std::hash<T>{}(v); }
  {
    return read([](const T& value) { return std::hash<T>{}(value); });
  }

 private:
  mutable UnfairLock lock_;
  T value_{};
};

}  // namespace pneumatic
