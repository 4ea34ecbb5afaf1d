#include "platform/dispatch/detail/timer_thread.h"

#include <pthread.h>

#include <memory>
#include <thread>

#include "platform/dispatch/detail/immortal.h"
#include "platform/dispatch/library_thread.h"

namespace platform::dispatch::detail {

TimerThread& TimerThread::instance() {
  static Immortal<TimerThread> timers;
  return timers.get();
}

namespace {

// Made while the program loads, before any thread of it can fork: fork() runs
// only the handlers registered before it began, so a timer made by another
// thread during a fork would reach the child with its lock held, or with a
// timer thread that is not there.
[[maybe_unused]] const bool gTimersBeforeFork = (TimerThread::instance(), true);

}  // namespace

TimerThread::TimerThread() {
  pthread_atfork([] { instance().beforeFork(); }, [] { instance().afterForkInParent(); },
                 [] { instance().afterForkInChild(); });
  wakeOnParkingSignalChoice([] { instance().nudge(); });
}

void TimerThread::nudge() {
  std::lock_guard lock(mutex_);
  changed_.notify_one();
}

void TimerThread::beforeFork() {
  mutex_.lock();
}

void TimerThread::afterForkInParent() {
  mutex_.unlock();
}

void TimerThread::afterForkInChild() {
  // The parent's timer thread does not exist here; the next add() starts one.
  // A callback it was running at the fork is lost.
  started_ = false;
  stop_ = false;
  // A waiter that no longer exists could swallow the child's wake-ups. A
  // std::condition_variable is made in place from a constant: nothing is
  // allocated (one that works with another kind of mutex would allocate).
  std::construct_at(&changed_);
  mutex_.unlock();
}

TimerThread::Key TimerThread::add(Clock::time_point deadline, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    started_ = true;
    startLibraryThread("dispatch-timer", [this] { run(); }).detach();
  }
  const Key key{deadline, nextSequence_++};
  const bool earliest = entries_.empty() || key < entries_.begin()->first;
  entries_.emplace(key, std::move(callback));
  if (earliest) changed_.notify_one();
  return key;
}

void TimerThread::remove(const Key& key) {
  std::function<void()> dropped;  // destroyed after unlocking: it may own a queue
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    dropped = std::move(it->second);
    entries_.erase(it);
  }
}

void TimerThread::releaseIdleThread() {
  std::unique_lock lock(mutex_);
  if (!started_) return;
  stop_ = true;
  changed_.notify_all();
  if (entries_.empty()) changed_.wait(lock, [this] { return !started_ || !entries_.empty(); });
}

void TimerThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    catchUpWithParkingSignal();  // may have started before the choice
    if (entries_.empty()) {
      if (stop_) {
        started_ = false;
        changed_.notify_all();
        return;
      }
      changed_.wait(lock);
      continue;
    }
    const auto first = entries_.begin();
    // A copy: the entry may be removed while we wait.
    const Clock::time_point deadline = first->first.first;
    if (deadline > Clock::now()) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace platform::dispatch::detail
