#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/thread_context.h"
#include "platform/dispatch/detail/timer_thread.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

// The timer thread holds only a weak reference and a generation: a schedule,
// cancel or destruction makes earlier deadlines stale. One event at a time is
// handed to the queue (further expiries while it waits are merged into it).
// All members but `queue` and `owner` are guarded by `mutex`.
struct TimerSource::Impl {
  explicit Impl(QueuePtr q) : queue(std::move(q)) {}

  // Deadlines are armed only while resumed and not cancelled.
  void armLocked();
  void disarmLocked();
  void fire(std::uint64_t firedGeneration);
  // Hands one event to the queue unless one is already waiting there.
  void deliverLocked(std::vector<Work>& toQueue);
  void runEvent();
  void cancelHandlerLocked(std::vector<Work>& toQueue);
  void submit(std::vector<Work>& toQueue) const;

  const QueuePtr queue;
  TimerSource* owner = nullptr;

  std::mutex mutex;
  Work handler;
  Work cancelHandler;
  int suspendCount = 1;  // created suspended
  bool cancelled = false;
  bool cancelHandlerQueued = false;
  bool scheduled = false;
  bool firedWhileSuspended = false;
  bool eventQueued = false;  // handed to the queue and not finished
  Clock::time_point deadline;
  std::optional<Clock::duration> interval;
  std::optional<detail::TimerThread::Key> armed;
  std::uint64_t generation = 0;
};

void TimerSource::Impl::armLocked() {
  disarmLocked();
  const std::uint64_t current = ++generation;
  armed = detail::TimerThread::instance().add(deadline, [weak = owner->weak_from_this(), current] {
    if (const auto self = weak.lock()) self->impl_->fire(current);
  });
}

void TimerSource::Impl::disarmLocked() {
  if (!armed) return;
  detail::TimerThread::instance().remove(*armed);
  armed.reset();
  ++generation;
}

void TimerSource::Impl::fire(std::uint64_t firedGeneration) {
  std::vector<Work> toQueue;
  {
    std::lock_guard lock(mutex);
    if (firedGeneration != generation || cancelled) return;
    armed.reset();
    if (suspendCount > 0) {
      firedWhileSuspended = true;
      return;
    }
    deliverLocked(toQueue);
    if (interval) {
      // Expiries missed while the process was busy are merged, not replayed.
      const auto now = Clock::now();
      deadline += *interval;
      if (deadline <= now) {
        const auto behind = (now - deadline) / *interval + 1;
        deadline += behind * *interval;
      }
      armLocked();
    } else {
      scheduled = false;
    }
  }
  submit(toQueue);
}

void TimerSource::Impl::deliverLocked(std::vector<Work>& toQueue) {
  if (eventQueued) return;
  eventQueued = true;
  toQueue.push_back([self = owner->shared_from_this()] { self->impl_->runEvent(); });
}

void TimerSource::Impl::runEvent() {
  Work current;
  {
    std::lock_guard lock(mutex);
    if (!cancelled) current = handler;
  }
  if (current) detail::runNoexcept(current);
  std::vector<Work> toQueue;
  {
    std::lock_guard lock(mutex);
    eventQueued = false;
    if (cancelled) cancelHandlerLocked(toQueue);
  }
  submit(toQueue);
}

void TimerSource::Impl::cancelHandlerLocked(std::vector<Work>& toQueue) {
  if (cancelHandlerQueued) return;
  cancelHandlerQueued = true;
  if (cancelHandler) toQueue.push_back(std::move(cancelHandler));
  handler = nullptr;
}

void TimerSource::Impl::submit(std::vector<Work>& toQueue) const {
  for (Work& work : toQueue) queue->async(std::move(work));
}

std::shared_ptr<TimerSource> TimerSource::make(QueuePtr queue) {
  if (!queue) detail::fatal("TimerSource::make called without a queue");
  // The constructor is private; the pointer is owned from the first moment.
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::TimerSource(QueuePtr queue) : impl_(std::make_unique<Impl>(std::move(queue))) {
  impl_->owner = this;
}

TimerSource::~TimerSource() {
  // A source released without cancel() stops silently, without its cancel
  // handler; the deadline it may still have armed is dropped here.
  std::lock_guard lock(impl_->mutex);
  impl_->disarmLocked();
}

void TimerSource::schedule(Clock::duration delay, std::optional<Clock::duration> interval,
                           Clock::duration /*leeway: we fire at the deadline*/) {
  if (interval && *interval <= Clock::duration::zero()) {
    detail::fatal("TimerSource::schedule called with a non-positive interval");
  }
  std::lock_guard lock(impl_->mutex);
  if (impl_->cancelled) return;
  impl_->deadline = detail::deadlineAfter(delay);
  impl_->interval = interval;
  impl_->scheduled = true;
  impl_->firedWhileSuspended = false;
  if (impl_->suspendCount == 0) {
    impl_->armLocked();
  } else {
    impl_->disarmLocked();
  }
}

void TimerSource::setEventHandler(Work handler) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cancelled) impl_->handler = std::move(handler);
}

void TimerSource::setCancelHandler(Work handler) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cancelHandlerQueued) impl_->cancelHandler = std::move(handler);
}

void TimerSource::resume() {
  std::vector<Work> toQueue;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->suspendCount == 0) detail::fatal("TimerSource::resume() without a matching suspend");
    if (--impl_->suspendCount > 0 || impl_->cancelled || !impl_->scheduled) return;
    if (impl_->firedWhileSuspended) {
      impl_->firedWhileSuspended = false;
      impl_->deliverLocked(toQueue);
      if (impl_->interval) {
        impl_->deadline = detail::deadlineAfter(*impl_->interval);
        impl_->armLocked();
      } else {
        impl_->scheduled = false;
      }
    } else if (!impl_->armed) {
      impl_->armLocked();
    }
  }
  impl_->submit(toQueue);
}

void TimerSource::suspend() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->suspendCount;
}

void TimerSource::cancel() {
  std::vector<Work> toQueue;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    impl_->disarmLocked();
    // With an event still waiting on the queue, the cancel handler follows it.
    if (!impl_->eventQueued) impl_->cancelHandlerLocked(toQueue);
  }
  impl_->submit(toQueue);
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancelled;
}

}  // namespace platform::dispatch
