/*
 * Copies of a group share one mutex-guarded count. The leave() that brings it to zero wakes the
 * threads in wait() and waitFor() and hands the stored notifications to their queues. async()
 * raises the count before queueing and lowers it once the work has run.
 */
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/worker_pool.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

// Counts the work in the group; when the count drops to zero, waiters wake and
// the notifications registered until then go to their queues.
struct Group::State {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<QueuePtr, Work>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() const {
  std::vector<std::pair<QueuePtr, Work>> notifications;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) detail::fatal("Group::leave() called more times than Group::enter()");
    if (--state_->count > 0) return;
    // The swap empties the shared list, so a notification goes out once even if the group fills
    // again, and queueing happens after the mutex is released.
    notifications.swap(state_->notifications);
    state_->empty.notify_all();
  }
  for (auto& [queue, work] : notifications) queue->async(std::move(work));
}

void Group::async(const QueuePtr& queue, Work work) const {
  if (!queue || !work) detail::fatal("Group::async called without a queue or work");
  // Entering after queueing would let fast work call leave() at count zero, which is fatal.
  enter();
  queue->async([group = *this, work = std::move(work)] {
    work();
    group.leave();
  });
}

void Group::wait() const {
  std::unique_lock lock(state_->mutex);
  if (state_->count == 0) return;
  const detail::BlockedRegion blocked;
  // If another enter() raises the count to 1 before this thread wakes, it goes on sleeping.
  state_->empty.wait(lock, [this] { return state_->count == 0; });
}

bool Group::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mutex);
  if (state_->count == 0) return true;
  const detail::BlockedRegion blocked;
  return state_->empty.wait_until(lock, detail::deadlineAfter(timeout),
                                  [this] { return state_->count == 0; });
}

void Group::notify(const QueuePtr& queue, Work work) const {
  if (!queue || !work) detail::fatal("Group::notify called without a queue or work");
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex leave() takes, so the final leave() cannot slip between the test and
    // the append.
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

}  // namespace platform::dispatch
