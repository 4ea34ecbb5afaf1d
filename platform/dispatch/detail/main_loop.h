// The main queue's root: work that only the main thread runs, when pumped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/dispatch/detail/adaptive_mutex.h"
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
  // thread's sleep (if another thread forked) no longer exists. The child's
  // handler runs where only async-signal-safe work is sound: it allocates
  // nothing and takes no lock.
  void beforeFork() { mutex_.lock(); }
  void afterForkInParent() { mutex_.unlock(); }
  void afterForkInChild();

 private:
  bool readyLocked() const { return suspendCount_ == 0 && !pending_.empty(); }
  // Returns the wake function to call once the lock is released, if any.
  std::function<void()> wakeLocked();
  // Wakes the main thread if it sleeps in runUntil; called after `changes_`
  // was bumped.
  void wakeParked();

  AdaptiveMutex mutex_;
  Ring<Entry> pending_;
  int suspendCount_ = 0;
  std::function<void()> driver_;
  bool wakePending_ = false;
  // Counts enqueues and resumes (changed under the lock, wrapping), so that
  // runUntil can watch for new work without the lock; runUntil sleeps on it.
  std::atomic<std::uint32_t> changes_{0};
  // Set while runUntil sleeps or is about to: only then does a change need a
  // wake-up call, and only the first change after it makes one.
  std::atomic<bool> parked_{false};
};

}  // namespace platform::dispatch::detail
