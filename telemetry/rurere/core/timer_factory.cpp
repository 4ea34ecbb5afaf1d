/*
 * Wraps a dispatch timer source on the main queue in a shared timer object and hands such timers
 * out through a factory. Construction and start are separate steps because start() calls
 * weak_from_this(), which yields a usable reference only once a shared_ptr owns the object. No
 * separate stop flag is kept: invalidation, destruction and the validity check all go through the
 * source's cancelled state.
 */
#include "telemetry/rurere/core/timer_factory.h"

#include <chrono>

#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace dispatch = platform::dispatch;

std::shared_ptr<RurereTimer> RurereTimer::make(double interval, bool repeats, Block block) {
  auto timer = std::make_shared<RurereTimer>(Key(), interval, repeats, std::move(block));
  timer->start();
  return timer;
}

// Zero, negative and NaN intervals all fail the test and become 0.0001, which timeInterval() then
// reports.
RurereTimer::RurereTimer(Key, double interval, bool repeats, Block block)
    : interval_(interval > 0 ? interval : 0.0001),  // the platform's smallest interval
      repeats_(repeats),
      block_(std::move(block)),
      source_(dispatch::TimerSource::make(dispatch::Queue::main())) {}

RurereTimer::~RurereTimer() {
  source_->cancel();
}

void RurereTimer::start() {
  const auto interval = std::chrono::duration_cast<dispatch::Clock::duration>(
      std::chrono::duration<double>(interval_));
  // The source keeps this handler, so a strong reference in it would form a cycle and the
  // destructor that cancels the source would never run.
  std::weak_ptr<RurereTimer> weak = weak_from_this();
  source_->setEventHandler([weak] {
    const auto self = weak.lock();
    if (!self || !self->isValid()) return;
    // Cancelled before the block runs, so a one-shot timer already reads as invalid inside its own
    // block; `self` keeps it alive until the block returns.
    if (!self->repeats_) self->invalidate();
    if (self->block_) self->block_(*self);
  });
  if (repeats_) {
    source_->schedule(interval, interval);
  } else {
    source_->schedule(interval);
  }
  source_->resume();
}

void RurereTimer::invalidate() {
  source_->cancel();
}

bool RurereTimer::isValid() const {
  return !source_->isCancelled();
}

std::shared_ptr<RurereTimer> RurereNSTimerFactory::scheduledTimerWithTimeInterval(
    double interval, bool repeats, RurereTimer::Block block) {
  if (!dispatch::mainqueue::isMainThread()) {
    RURERE_LOG_WARNING(
        "Timers must be scheduled from the main thread, or they may never fire. See the "
        "attribute on the declaration in NSTimer.h. Here the timer runs on the main queue, "
        "which fires only while the main thread pumps it.");
  }
  return RurereTimer::make(interval, repeats, std::move(block));
}

}  // namespace rurere
