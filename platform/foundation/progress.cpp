/*
 * Stores or adds to a count first and calls the change handler afterwards, so the handler sees the
 * new value or a later one. The mutex guards the two handler slots, and handlers run after it is
 * released, so they may call back into the object. Cancellation flips its flag under the same
 * mutex, so a given handler is run by either cancel() or setCancellationHandler(), not both.
 */
#include "platform/foundation/progress.h"

namespace platform {

void Progress::setTotalUnitCount(std::int64_t total) {
  total_.store(total, std::memory_order_release);
  notifyChanged();
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
  completed_.store(completed, std::memory_order_release);
  notifyChanged();
}

void Progress::addCompletedUnits(std::int64_t units) {
  completed_.fetch_add(units, std::memory_order_acq_rel);
  notifyChanged();
}

double Progress::fractionCompleted() const noexcept {
  const std::int64_t total = totalUnitCount();
  const std::int64_t completed = completedUnitCount();
  if (total <= 0 || completed < 0) return 0.0;
  return static_cast<double>(completed) / static_cast<double>(total);
}

bool Progress::isIndeterminate() const noexcept {
  return totalUnitCount() < 0 || completedUnitCount() < 0;
}

bool Progress::isFinished() const noexcept {
  const std::int64_t total = totalUnitCount();
  return total > 0 && completedUnitCount() >= total;
}

void Progress::setChangeHandler(Handler handler) {
  auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  const std::lock_guard lock(handlerMutex_);
  changeHandler_ = std::move(shared);
}

void Progress::notifyChanged() const {
  // Copying the shared_ptr keeps the callable alive for this call even when another thread
  // replaces it meanwhile; the old handler may then still be running after setChangeHandler()
  // returns.
  std::shared_ptr<const Handler> handler;
  {
    const std::lock_guard lock(handlerMutex_);
    handler = changeHandler_;
  }
  if (handler) (*handler)(*this);
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    const std::lock_guard lock(handlerMutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    handler = std::move(cancellationHandler_);
    cancellationHandler_ = nullptr;
  }
  if (handler) handler();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    const std::lock_guard lock(handlerMutex_);
    if (!isCancelled()) {
      cancellationHandler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

}  // namespace platform
