// Deadlines for asyncAfter and timer sources.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

// One process-wide thread ("dispatch-timer") that calls each callback at its
// deadline, earliest first, callbacks with equal deadlines in the order they
// were added. Callbacks run without the timer's lock and must be short (they
// hand work to a queue). Thread-safe; lives for the whole process.
class TimerThread final {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  static TimerThread& instance();

  TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  Key add(Clock::time_point deadline, std::function<void()> callback);
  // Drops a callback that has not been taken for running yet.
  void remove(const Key& key);
  // From now on the thread ends whenever no callback is waiting (the next
  // add() starts it again); when none is waiting now, returns once it has
  // left the timer's code.
  void releaseIdleThread();
  // Wakes the thread for a moment, so that it catches up with the library
  // threads' signal mask.
  void nudge();

  // fork() support: a forked child starts its own timer thread on demand. The
  // child's handler runs where only async-signal-safe work is sound: it
  // allocates nothing and takes no lock.
  void beforeFork();
  void afterForkInParent();
  void afterForkInChild();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t nextSequence_ = 0;
  bool started_ = false;
  bool stop_ = false;
};

}  // namespace platform::dispatch::detail
