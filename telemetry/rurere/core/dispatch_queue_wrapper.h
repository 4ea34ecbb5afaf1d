// RurereDispatchQueueWrapper: the SDK's dispatch queue behind a replaceable
// object, with the main-queue helpers every SDK component uses. Thread-safe;
// it owns its queue and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace rurere {

using RurereBlock = platform::dispatch::Work;
using RurereDispatchBlock = platform::dispatch::WorkItemPtr;

// The predicate of dispatchOnce: a block runs once per token; resetting the
// token (reset()) allows one more run. Callers that arrive while the block
// runs wait for it.
class RurereDispatchOnceToken final {
 public:
  void reset() noexcept { state_.store(0, std::memory_order_release); }

 private:
  friend class RurereDispatchQueueWrapper;
  std::atomic<int> state_{0};  // 0 not run, 1 running, 2 done
};

class RurereDispatchQueueWrapper {
 public:
  // A serial queue named "rurere-default".
  RurereDispatchQueueWrapper();
  RurereDispatchQueueWrapper(std::string name, platform::dispatch::QueueKind attributes);
  virtual ~RurereDispatchQueueWrapper() = default;
  RurereDispatchQueueWrapper(const RurereDispatchQueueWrapper&) = delete;
  RurereDispatchQueueWrapper& operator=(const RurereDispatchQueueWrapper&) = delete;

  const platform::dispatch::QueuePtr& queue() const { return queue_; }

  virtual void dispatchAsyncWithBlock(RurereBlock block);
  virtual void dispatchAsyncOnMainQueue(RurereBlock block);
  // At once on the main thread, else asynchronously on the main queue.
  virtual void dispatchOnMainQueue(RurereBlock block);
  virtual void dispatchSync(const RurereBlock& block);
  // At once on the main thread, else synchronously on the main queue (which
  // deadlocks when the main thread waits for the caller, as any synchronous
  // dispatch to the main queue does).
  virtual void dispatchSyncOnMainQueue(const RurereBlock& block);
  // On the main thread runs the block and answers true. Elsewhere posts it to
  // the main queue and waits at most `timeout` seconds for it to finish;
  // false when it did not finish in time (it still runs later).
  virtual bool dispatchSyncOnMainQueue(RurereBlock block, double timeout);
  virtual void dispatchAfter(double interval, RurereBlock block);
  virtual void dispatchAfter(double interval, const RurereDispatchBlock& block);
  // Cancels a block from createDispatchBlock; nullptr is ignored.
  virtual void dispatchCancel(const RurereDispatchBlock& block);
  virtual void dispatchOnce(RurereDispatchOnceToken& predicate, const RurereBlock& block);
  // A cancellable block for dispatchAfter/dispatchCancel; nullptr for an
  // empty block.
  virtual RurereDispatchBlock createDispatchBlock(RurereBlock block);

  // Waits until the work queued so far has run, or until the deadline; false
  // when the deadline came first. Called from the queue itself (or a queue
  // targeting it) it answers true at once: that work cannot run while its
  // caller waits.
  bool waitForQueuedWork(platform::dispatch::Clock::time_point deadline) const;

 private:
  platform::dispatch::QueuePtr queue_;
};

// A repeating timer on a wrapper's queue: first fire now, then every
// interval. Starts at once; cancel() stops it (also on destruction).
class RurereDispatchSourceWrapper {
 public:
  RurereDispatchSourceWrapper(std::uint64_t intervalNs, std::uint64_t leewayNs,
                              std::shared_ptr<RurereDispatchQueueWrapper> queueWrapper,
                              RurereBlock eventHandler);
  virtual ~RurereDispatchSourceWrapper();
  RurereDispatchSourceWrapper(const RurereDispatchSourceWrapper&) = delete;
  RurereDispatchSourceWrapper& operator=(const RurereDispatchSourceWrapper&) = delete;

  virtual void cancel();
  const std::shared_ptr<RurereDispatchQueueWrapper>& queueWrapper() const { return queueWrapper_; }

 private:
  std::shared_ptr<RurereDispatchQueueWrapper> queueWrapper_;
  std::shared_ptr<platform::dispatch::TimerSource> source_;
};

// Makes queue wrappers and timer sources; replaceable in tests.
class RurereDispatchFactory {
 public:
  virtual ~RurereDispatchFactory() = default;
  virtual std::shared_ptr<RurereDispatchQueueWrapper> queueWithName(
      std::string name, platform::dispatch::QueueKind attributes);
  // A timer source on a new queue of that name and kind.
  virtual std::shared_ptr<RurereDispatchSourceWrapper> sourceWithInterval(
      std::uint64_t intervalNs, std::uint64_t leewayNs, std::string queueName,
      platform::dispatch::QueueKind attributes, RurereBlock eventHandler);
};

}  // namespace rurere
