/*
 * Runs a piece of work that others can cancel, wait for or chain further work to. perform() runs
 * the work outside the mutex, then sets `done` under it, wakes the waiters and hands the stored
 * notifications to their queues. wait(), waitFor() and notify() test `done` under the same mutex,
 * so none of them can miss the change.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/thread_context.h"
#include "platform/dispatch/detail/worker_pool.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

// `done` turns true after the first perform (which runs the work unless the
// item was cancelled first); then the notifications go to their queues.
struct WorkItem::Impl {
  explicit Impl(Work w) : work(std::move(w)) {}

  const Work work;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<std::pair<QueuePtr, Work>> notifications;
};

WorkItemPtr WorkItem::make(Work work) {
  if (!work) detail::fatal("WorkItem::make called with empty work");
  // The constructor is private; the pointer is owned from the first moment.
  return WorkItemPtr(new WorkItem(std::move(work)));
}

WorkItem::WorkItem(Work work) : impl_(std::make_unique<Impl>(std::move(work))) {}

WorkItem::~WorkItem() = default;

// The work runs before `done` is tested, so a second call runs it again but sends no
// notifications.
void WorkItem::perform() {
  if (!impl_->cancelled.load(std::memory_order_acquire)) detail::runNoexcept(impl_->work);
  std::vector<std::pair<QueuePtr, Work>> notifications;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->done) return;
    impl_->done = true;
    // Taken out under the lock, submitted after it. notify() either stored its work before this
    // swap or finds `done` set and submits the work itself, so nothing is lost or sent twice.
    notifications.swap(impl_->notifications);
    impl_->finished.notify_all();
  }
  for (auto& [queue, work] : notifications) queue->async(std::move(work));
}

// Only raises a flag: work already running goes on, and waiters still need a perform() to set
// `done`.
void WorkItem::cancel() {
  impl_->cancelled.store(true, std::memory_order_release);
}

bool WorkItem::isCancelled() const {
  return impl_->cancelled.load(std::memory_order_acquire);
}

void WorkItem::wait() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->done) return;
  const detail::BlockedRegion blocked;
  impl_->finished.wait(lock, [this] { return impl_->done; });
}

bool WorkItem::waitFor(Clock::duration timeout) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->done) return true;
  const detail::BlockedRegion blocked;
  // One fixed deadline, so spurious wake-ups do not lengthen the wait.
  return impl_->finished.wait_until(lock, detail::deadlineAfter(timeout),
                                    [this] { return impl_->done; });
}

void WorkItem::notify(const QueuePtr& queue, Work work) {
  if (!queue || !work) detail::fatal("WorkItem::notify called without a queue or work");
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->done) {
      impl_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

}  // namespace platform::dispatch
