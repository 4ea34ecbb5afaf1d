/*
 * Joins a task's completion to its blocked threads and suspended coroutines. One mutex covers both
 * registering and completing, so a coroutine is either in the list complete() takes or told to go
 * on at once.
 */
#include "platform/concurrency/task.h"

#include "platform/dispatch/dispatch.h"

namespace platform::concurrency::detail {

bool TaskStateBase::addWaiter(std::coroutine_handle<> waiter) {
  const std::lock_guard lock(mutex_);
  if (done_.load(std::memory_order_relaxed)) return false;
  waiters_.push_back(waiter);
  return true;
}

void TaskStateBase::wait() const {
  if (isDone()) return;
  const dispatch::BlockingScope blocking;
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a completion between isDone() and the lock is not
  // missed.
  completed_.wait(lock, [this] { return done_.load(std::memory_order_relaxed); });
}

bool TaskStateBase::waitFor(std::chrono::steady_clock::duration timeout) const {
  if (isDone()) return true;
  const dispatch::BlockingScope blocking;
  std::unique_lock lock(mutex_);
  return completed_.wait_for(lock, timeout,
                             [this] { return done_.load(std::memory_order_relaxed); });
}

void TaskStateBase::complete() noexcept {
  std::vector<std::coroutine_handle<>> waiters;
  {
    const std::lock_guard lock(mutex_);
    done_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
  }
  completed_.notify_all();
  // Waiters run inline here, so mutex_ is released first.
  for (const auto waiter : waiters) waiter.resume();
}

}  // namespace platform::concurrency::detail
