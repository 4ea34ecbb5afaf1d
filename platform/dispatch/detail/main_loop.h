// The main queue's root: work that only the main thread runs, when pumped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/dispatch/detail/entry.h"
#include "platform/dispatch/detail/ring.h"

namespace platform::dispatch::detail {

// Holds the main queue's entries. Any thread may enqueue, suspend or resume;
// only the main thread drains. The driver's wake function is called (outside
// the lock) once per batch of newly ready work; drain() re-arms it.
class MainLoop final {
 public:
  static MainLoop& instance();

  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void enqueue(Entry entry);
  void suspend();
  void resume();
  void setDriver(std::function<void()> wake);
  std::size_t drain();
  bool runUntil(const std::function<bool()>& done, Clock::duration timeout);

  // fork() support: keeps the lock consistent in the child, where the main
  // thread's wait (if another thread forked) no longer exists.
  void beforeFork() { mutex_.lock(); }
  void afterForkInParent() { mutex_.unlock(); }
  void afterForkInChild();

 private:
  bool readyLocked() const { return suspendCount_ == 0 && !pending_.empty(); }
  // Returns the wake function to call once the lock is released, if any.
  std::function<void()> wakeLocked();
  // True when the main thread waits in runUntil and has not been woken yet:
  // only then does new work need a notification (one; it is the only waiter).
  bool takeParkedLocked();

  std::mutex mutex_;
  std::condition_variable ready_;
  Ring<Entry> pending_;
  int suspendCount_ = 0;
  bool parked_ = false;
  std::function<void()> driver_;
  bool wakePending_ = false;
  // Counts enqueues and resumes (changed under the lock), so that runUntil
  // can watch for new work without the lock before it waits.
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace platform::dispatch::detail
