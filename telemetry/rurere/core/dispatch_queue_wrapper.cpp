/*
 * Wraps one platform queue per object and adds main-thread shortcuts, bounded waits, cancellable
 * blocks and a run-once that can be reset. Delays and timeouts arrive as seconds and go through
 * one conversion, while timer sources take nanoseconds. A timer source runs its handler on the
 * queue of a wrapper it shares, and the factory builds both kinds of object.
 */
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"

#include <algorithm>

#include "telemetry/rurere/core/thread_wrapper.h"

namespace rurere {
namespace dispatch = platform::dispatch;
namespace {

dispatch::QueuePtr makeQueue(std::string name, dispatch::QueueKind kind) {
  return kind == dispatch::QueueKind::serial ? dispatch::Queue::makeSerial(std::move(name))
                                             : dispatch::Queue::makeConcurrent(std::move(name));
}

dispatch::Clock::duration toDuration(double seconds) {
  // Written as a negated comparison so that NaN also becomes zero, along with negative values.
  if (!(seconds > 0)) return dispatch::Clock::duration::zero();
  return std::chrono::duration_cast<dispatch::Clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

RurereDispatchQueueWrapper::RurereDispatchQueueWrapper()
    : RurereDispatchQueueWrapper("rurere-default", dispatch::QueueKind::serial) {}

RurereDispatchQueueWrapper::RurereDispatchQueueWrapper(std::string name,
                                                       dispatch::QueueKind attributes)
    : queue_(makeQueue(std::move(name), attributes)) {}

void RurereDispatchQueueWrapper::dispatchAsyncWithBlock(RurereBlock block) {
  queue_->async(std::move(block));
}

void RurereDispatchQueueWrapper::dispatchAsyncOnMainQueue(RurereBlock block) {
  dispatch::Queue::main()->async(std::move(block));
}

void RurereDispatchQueueWrapper::dispatchOnMainQueue(RurereBlock block) {
  RurereThreadWrapper::onMainThread(std::move(block));
}

void RurereDispatchQueueWrapper::dispatchSync(const RurereBlock& block) {
  queue_->sync(block);
}

void RurereDispatchQueueWrapper::dispatchSyncOnMainQueue(const RurereBlock& block) {
  // A synchronous dispatch from the main thread to its own queue would wait for itself forever, so
  // the block runs inline there.
  if (dispatch::mainqueue::isMainThread()) {
    block();
  } else {
    dispatch::Queue::main()->sync(block);
  }
}

bool RurereDispatchQueueWrapper::dispatchSyncOnMainQueue(RurereBlock block, double timeout) {
  if (dispatch::mainqueue::isMainThread()) {
    block();
    return true;
  }
  const dispatch::Semaphore done(0);
  // The closure owns the block and its own copy of the semaphore, because after a timeout it runs
  // when this call has already returned. Anything the block itself captures by reference must
  // therefore outlive the wait.
  dispatch::Queue::main()->async([block = std::move(block), done] {
    block();
    done.signal();
  });
  return done.waitFor(toDuration(timeout));
}

void RurereDispatchQueueWrapper::dispatchAfter(double interval, RurereBlock block) {
  queue_->asyncAfter(toDuration(interval), std::move(block));
}

void RurereDispatchQueueWrapper::dispatchAfter(double interval, const RurereDispatchBlock& block) {
  if (block) queue_->asyncAfter(toDuration(interval), block);
}

void RurereDispatchQueueWrapper::dispatchCancel(const RurereDispatchBlock& block) {
  if (block) block->cancel();
}

void RurereDispatchQueueWrapper::dispatchOnce(RurereDispatchOnceToken& predicate,
                                              const RurereBlock& block) {
  auto& state = predicate.state_;
  int expected = 0;
  // One caller moves the state from 0 to 1 and runs the block. For the others the failed exchange
  // leaves the state they saw in `expected`: 2 returns at once, 1 waits below. Calling again with
  // the same token from inside the block would wait on itself forever.
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    try {
      block();
    } catch (...) {
      // Going back to 0 lets a later call run the block after an exception, and without the
      // notification the waiting threads would stay blocked on 1.
      state.store(0, std::memory_order_release);
      state.notify_all();
      throw;
    }
    // This release store pairs with the acquire load in the waiting loop, so callers that waited
    // see everything the block wrote.
    state.store(2, std::memory_order_release);
    state.notify_all();
    return;
  }
  while (expected == 1) {
    state.wait(1, std::memory_order_acquire);
    expected = state.load(std::memory_order_acquire);
  }
}

RurereDispatchBlock RurereDispatchQueueWrapper::createDispatchBlock(RurereBlock block) {
  // The nullptr is harmless further on: the matching dispatchAfter overload and dispatchCancel
  // both ignore it.
  if (!block) return nullptr;
  return dispatch::WorkItem::make(std::move(block));
}

bool RurereDispatchQueueWrapper::waitForQueuedWork(dispatch::Clock::time_point deadline) const {
  if (queue_->isCurrent()) return true;
  const dispatch::Semaphore done(0);
  // A marker block: on a serial queue it runs only after everything queued before it. It holds its
  // own semaphore copy because it may signal after the deadline has passed and this call has
  // returned.
  queue_->async([done] { done.signal(); });
  const auto left = deadline - dispatch::Clock::now();
  // A deadline already in the past becomes a wait of zero rather than a negative one.
  return done.waitFor(std::max(left, dispatch::Clock::duration::zero()));
}

RurereDispatchSourceWrapper::RurereDispatchSourceWrapper(
    std::uint64_t intervalNs, std::uint64_t leewayNs,
    std::shared_ptr<RurereDispatchQueueWrapper> queueWrapper, RurereBlock eventHandler)
    : queueWrapper_(std::move(queueWrapper)),
      source_(dispatch::TimerSource::make(queueWrapper_->queue())) {
  source_->setEventHandler(std::move(eventHandler));
  // An interval of 0 would spin; such a source fires once.
  std::optional<dispatch::Clock::duration> interval;
  if (intervalNs > 0) interval = std::chrono::nanoseconds(intervalNs);
  source_->schedule(dispatch::Clock::duration::zero(), interval,
                    std::chrono::nanoseconds(leewayNs));
  // Resumed last, so the handler and the schedule are in place before the first fire.
  source_->resume();
}

RurereDispatchSourceWrapper::~RurereDispatchSourceWrapper() {
  source_->cancel();
}

void RurereDispatchSourceWrapper::cancel() {
  source_->cancel();
}

std::shared_ptr<RurereDispatchQueueWrapper> RurereDispatchFactory::queueWithName(
    std::string name, dispatch::QueueKind attributes) {
  return std::make_shared<RurereDispatchQueueWrapper>(std::move(name), attributes);
}

std::shared_ptr<RurereDispatchSourceWrapper> RurereDispatchFactory::sourceWithInterval(
    std::uint64_t intervalNs, std::uint64_t leewayNs, std::string queueName,
    dispatch::QueueKind attributes, RurereBlock eventHandler) {
  // Each source gets a new queue wrapper, which it keeps alive through its own shared pointer.
  return std::make_shared<RurereDispatchSourceWrapper>(
      intervalNs, leewayNs, queueWithName(std::move(queueName), attributes),
      std::move(eventHandler));
}

}  // namespace rurere
