#include "platform/foundation/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/at_scope_exit.h"

namespace {

using namespace std::chrono_literals;
using pexamo::test::AtScopeExit;
using platform::Operation;
using platform::OperationQueue;
namespace dispatch = platform::dispatch;

constexpr auto kHangLimit = 10s;

// Counts running operations and lets the test release them one by one.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++active_;
    ++started_;
    maxActive_ = std::max(maxActive_, active_);
    changed_.notify_all();
    EXPECT_TRUE(changed_.wait_for(lock, kHangLimit, [&] { return permits_ > 0; }));
    --permits_;
    --active_;
    ++finished_;
    changed_.notify_all();
  }
  // Waits until `active` operations are inside, then lets one out.
  bool releaseOneWhenActive(int active) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kHangLimit, [&] { return active_ == active; })) return false;
    ++permits_;
    changed_.notify_all();
    return true;
  }
  // Lets every operation through, those inside and those still to come.
  void open() {
    const std::lock_guard lock(mutex_);
    permits_ = 1 << 20;
    changed_.notify_all();
  }
  int maxActive() {
    const std::lock_guard lock(mutex_);
    return maxActive_;
  }
  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  int maxActive_ = 0;
  int started_ = 0;
  int finished_ = 0;
  int permits_ = 0;
};

TEST(OperationQueueTest, RespectsMaxConcurrentOperationCount) {
  for (const long limit : {1L, 3L}) {
    OperationQueue queue("test.limit");
    queue.setMaxConcurrentOperationCount(limit);
    EXPECT_EQ(queue.maxConcurrentOperationCount(), limit);
    Gate gate;
    // The queue does not wait for its operations when it goes: a failed
    // ASSERT must not leave them waiting in the gate after it is gone.
    const AtScopeExit drain([&] {
      gate.open();
      queue.waitUntilAllOperationsAreFinished();
    });
    constexpr int kOperations = 12;
    for (int i = 0; i < kOperations; ++i) queue.addOperation([&] { gate.enter(); });
    EXPECT_EQ(queue.operationCount(), static_cast<std::size_t>(kOperations));
    // Every time the queue is full, exactly `limit` operations are inside.
    for (int remaining = kOperations; remaining > 0; --remaining) {
      ASSERT_TRUE(gate.releaseOneWhenActive(static_cast<int>(std::min<long>(limit, remaining))))
          << "limit " << limit << ", remaining " << remaining;
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gate.maxActive(), limit);
    EXPECT_EQ(gate.started(), kOperations);
    EXPECT_EQ(queue.operationCount(), 0u);
  }
}

TEST(OperationQueueTest, OneAtATimeRunsInOrder) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::vector<int> order;  // only one operation touches it at a time
  for (int i = 0; i < 50; ++i) queue.addOperation([&order, i] { order.push_back(i); });
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(OperationQueueTest, RunsOnTheUnderlyingQueue) {
  auto serial = dispatch::Queue::makeSerial("test.underlying");
  auto queue = OperationQueue::make("test.delegate");
  queue->setUnderlyingQueue(serial);
  EXPECT_EQ(queue->underlyingQueue(), serial);
  std::atomic<int> onUnderlying{0};
  std::atomic<int> onOperationQueue{0};
  for (int i = 0; i < 10; ++i) {
    queue->addOperation([&] {
      if (serial->isCurrent()) ++onUnderlying;
      if (queue->isCurrent()) ++onOperationQueue;
    });
  }
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(onUnderlying, 10);
  EXPECT_EQ(onOperationQueue, 10);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(OperationQueueTest, SuspendedQueuesStartNothingAndCancelledOperationsOnlyComplete) {
  OperationQueue queue;
  queue.setSuspended(true);
  EXPECT_TRUE(queue.isSuspended());
  std::atomic<int> ran{0};
  std::atomic<int> completed{0};
  std::vector<platform::OperationPtr> operations;
  for (int i = 0; i < 6; ++i) {
    auto operation = Operation::make([&] { ++ran; });
    operation->setCompletionBlock([&] { ++completed; });
    operations.push_back(operation);
  }
  queue.addOperations(operations, false);
  EXPECT_EQ(queue.operationCount(), 6u);
  operations[0]->cancel();
  operations[5]->cancel();
  EXPECT_EQ(ran, 0);

  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(completed, 6);
  for (const auto& operation : operations) {
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
  }
  EXPECT_TRUE(operations[0]->isCancelled());
  EXPECT_FALSE(operations[1]->isCancelled());

  // Finished operations cannot be added again.
  EXPECT_THROW(queue.addOperation(operations[1]), std::invalid_argument);
}

TEST(OperationQueueTest, CancelAllReachesRunningAndPendingOperations) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  platform::OperationPtr running;
  running = Operation::make([&] {
    {
      const std::lock_guard lock(mutex);
      started = true;
    }
    changed.notify_all();
    // Runs until cancelled, as a long transfer would.
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!running->isCancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  queue.addOperation(running);
  std::atomic<int> pendingRan{0};
  auto pending = queue.addOperation([&] { ++pendingRan; });
  // Both operations use the locals above: they end before those go, also
  // when the ASSERT below returns early.
  const AtScopeExit drain([&] {
    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kHangLimit, [&] { return started; }));
  }
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(running->isCancelled());
  EXPECT_TRUE(pending->isCancelled());
  EXPECT_EQ(pendingRan, 0);
}

TEST(OperationQueueTest, WaitUntilFinishedAndStart) {
  auto operation = Operation::make([] {});
  bool completed = false;
  operation->setCompletionBlock([&] { completed = true; });
  operation->start();
  EXPECT_TRUE(operation->isFinished());
  EXPECT_TRUE(completed);
  operation->waitUntilFinished();

  OperationQueue queue;
  std::atomic<bool> ran{false};
  auto queued = queue.addOperation([&] { ran = true; });
  queued->waitUntilFinished();
  EXPECT_TRUE(ran);
  EXPECT_THROW(queued->start(), std::invalid_argument);
}

TEST(OperationQueueTest, MainQueueRunsWhenTheMainQueueIsPumped) {
  ASSERT_TRUE(dispatch::mainqueue::isMainThread());
  // Shared: when the wait below gives up, the operation stays on the
  // process-wide main queue and may run in a later test's pump.
  const auto onMain = std::make_shared<std::atomic<bool>>(false);
  auto operation = OperationQueue::main()->addOperation(
      [onMain] { *onMain = dispatch::mainqueue::isMainThread(); });
  ASSERT_TRUE(dispatch::mainqueue::runUntil([&] { return operation->isFinished(); }, kHangLimit));
  EXPECT_TRUE(*onMain);
}

}  // namespace
