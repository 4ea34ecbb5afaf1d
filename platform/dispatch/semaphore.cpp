#include <condition_variable>
#include <mutex>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/worker_pool.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

// `value` below zero counts the waiters; `wakeups` are signals handed to
// waiters that have not taken them yet, so a waiter that times out at the same
// moment as a signal either takes the signal or gives its place back.
struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable signalled;
  long value = 0;
  long wakeups = 0;
};

Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) {
  if (value < 0) detail::fatal("Semaphore created with a negative value");
  state_->value = value;
}

void Semaphore::wait() const {
  std::unique_lock lock(state_->mutex);
  if (--state_->value >= 0) return;
  const detail::BlockedRegion blocked;
  state_->signalled.wait(lock, [this] { return state_->wakeups > 0; });
  --state_->wakeups;
}

bool Semaphore::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mutex);
  if (--state_->value >= 0) return true;
  const detail::BlockedRegion blocked;
  if (state_->signalled.wait_until(lock, detail::deadlineAfter(timeout),
                                   [this] { return state_->wakeups > 0; })) {
    --state_->wakeups;
    return true;
  }
  ++state_->value;
  return false;
}

bool Semaphore::signal() const {
  // The woken waiter may destroy the last other handle as soon as we unlock
  // (a semaphore on its stack): our own reference keeps the state alive.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (++state->value > 0) return false;
    ++state->wakeups;
  }
  // After unlocking, so that the waiter does not wake into our lock.
  state->signalled.notify_one();
  return true;
}

}  // namespace platform::dispatch
