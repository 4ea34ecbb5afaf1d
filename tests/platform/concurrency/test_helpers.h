// Small synchronisation aids for the concurrency tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <mutex>
#include <vector>

namespace platform::concurrency::testing {

using namespace std::chrono_literals;

// A generous bound for things that should happen promptly; only a hang hits it.
inline constexpr auto kPatience = 10s;

// A one-shot event that coroutines can co_await. open() resumes every waiter on
// the calling thread; waiting on an open gate goes on at once. Thread-safe.
class Gate {
 public:
  struct Awaiter {
    Gate* gate;
    bool await_ready() const {
      const std::lock_guard lock(gate->mutex_);
      return gate->open_;
    }
    bool await_suspend(std::coroutine_handle<> handle) const {
      const std::lock_guard lock(gate->mutex_);
      if (gate->open_) return false;
      gate->waiters_.push_back(handle);
      return true;
    }
    void await_resume() const noexcept {}
  };

  Awaiter wait() { return {this}; }

  void open() {
    std::vector<std::coroutine_handle<>> waiters;
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
      waiters.swap(waiters_);
    }
    for (const auto handle : waiters) handle.resume();
  }

  std::size_t waiting() const {
    const std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// A flag one thread sets and another waits for.
class Signal {
 public:
  void set() {
    {
      const std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool isSet() const {
    const std::lock_guard lock(mutex_);
    return set_;
  }
  // True when set before the timeout.
  bool waitFor(std::chrono::steady_clock::duration timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace platform::concurrency::testing
