// Operation queues: run operations in FIFO start order, at most
// maxConcurrentOperationCount at a time, on an underlying dispatch queue
// (the global concurrent queue unless one is set).
//
// Operations are shared objects; a queue holds each one from addOperation
// until it has finished. A cancelled operation that has not started is not
// run: it finishes (its completion runs) when the queue reaches it. One that
// runs sees isCancelled() and may stop early. All members of both classes are
// thread-safe. Waiting (waitUntilFinished, waitUntilAllOperationsAreFinished)
// from an operation of the same queue for itself deadlocks, as it would on
// the platform.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform {

class OperationQueue;

// A block of work run once by an operation queue (or by start()).
class Operation final : public std::enable_shared_from_this<Operation> {
 public:
  static std::shared_ptr<Operation> make(std::function<void()> work);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;

  // Runs on the thread that ran the operation, after it finished (also when
  // it was cancelled before it started). Set it before adding the operation.
  void setCompletionBlock(std::function<void()> completion);
  // Blocks until the operation has finished.
  void waitUntilFinished() const;

  // Runs the operation on the calling thread (when it is in no queue).
  void start();

  struct State;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  Operation(Key, std::function<void()> work);

 private:
  friend class OperationQueue;
  std::shared_ptr<State> state_;
};

using OperationPtr = std::shared_ptr<Operation>;

class OperationQueue final {
 public:
  // No limit beyond the underlying queue's own.
  static constexpr long defaultMaxConcurrentOperationCount = -1;

  explicit OperationQueue(std::string name = {});
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  static std::shared_ptr<OperationQueue> make(std::string name = {});
  // Runs its operations one at a time on the dispatch main queue.
  static const std::shared_ptr<OperationQueue>& main();

  std::string name() const;
  void setName(std::string name);

  long maxConcurrentOperationCount() const;
  // A count of 0 or below -1 is treated as 1.
  void setMaxConcurrentOperationCount(long count);

  dispatch::QueuePtr underlyingQueue() const;
  // Operations started from now on run on `queue` (nullptr: the global queue).
  void setUnderlyingQueue(dispatch::QueuePtr queue);

  // Adding an operation that is already in a queue, or finished, throws
  // std::invalid_argument.
  void addOperation(const OperationPtr& operation);
  OperationPtr addOperation(std::function<void()> work);
  void addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished);

  // A suspended queue starts no operations; running ones go on.
  bool isSuspended() const;
  void setSuspended(bool suspended);

  void cancelAllOperations();
  void waitUntilAllOperationsAreFinished() const;
  // Operations added and not yet finished.
  std::size_t operationCount() const;
  std::vector<OperationPtr> operations() const;
  // True when the calling thread runs an operation of this queue.
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
