/*
 * Follows a WorkItem from submission to completion: run by a queue, cancelled before or during its
 * run, or performed directly. Completion is seen through wait, waitFor and notify, and a cancelled
 * item reaches it too, without its closure having run. Semaphores and a suspended queue fix the
 * order of events where timing would otherwise decide it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using testing::flush;
using testing::kLong;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(WorkItemTest, RunsOnQueueAndNotifiesAfterwards) {
  const auto queue = Queue::makeSerial("items");
  const auto notifyQueue = Queue::makeSerial("notified");
  std::atomic<bool> ran{false};
  std::atomic<bool> notifiedAfterRun{false};
  Semaphore notified;
  const auto item = WorkItem::make([&] { ran = true; });
  item->notify(notifyQueue, [&] {
    // Evaluated inside the notification, so it records the order and the queue at that moment, not
    // what holds later.
    notifiedAfterRun = ran.load() && notifyQueue->isCurrent();
    notified.signal();
  });
  queue->async(item);
  item->wait();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(notified.waitFor(kLong));
  EXPECT_TRUE(notifiedAfterRun);
  // A notification added after completion goes out at once.
  item->notify(notifyQueue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.waitFor(kLong));
  // A zero timeout only asks whether the item is done.
  EXPECT_TRUE(item->waitFor(0s));
}

TEST(WorkItemTest, CancelledItemNeverRunsButCompletes) {
  const auto queue = Queue::makeSerial("cancelled");
  std::atomic<bool> ran{false};
  Semaphore notified;
  const auto item = WorkItem::make([&] { ran = true; });
  item->notify(queue, [&] { notified.signal(); });
  queue->suspend();
  queue->async(item);
  EXPECT_FALSE(item->waitFor(10ms));  // queued behind a suspension, not done
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
  queue->resume();
  item->wait();  // dequeued while cancelled counts as done
  EXPECT_TRUE(notified.waitFor(kLong));
  EXPECT_FALSE(ran);
  // Calling perform directly respects the cancellation as well, so the closure is still skipped.
  item->perform();
  EXPECT_FALSE(ran);
}

TEST(WorkItemTest, CancelledDelayedItemNeverRuns) {
  const auto queue = Queue::makeSerial("cancelled-after");
  std::atomic<bool> ran{false};
  const auto item = WorkItem::make([&] { ran = true; });
  queue->asyncAfter(20ms, item);
  item->cancel();
  // Waiting succeeds although the closure is skipped, because a cancelled item still completes.
  ASSERT_TRUE(item->waitFor(kLong));
  flush(queue);
  EXPECT_FALSE(ran);
}

TEST(WorkItemTest, CancelDoesNotStopARunningItem) {
  const auto queue = Queue::makeSerial("running");
  Semaphore started;
  Semaphore proceed;
  std::atomic<bool> finished{false};
  const auto item = WorkItem::make([&] {
    started.signal();
    // Holds the closure open until the test has called cancel, so the cancellation always meets a
    // running item.
    proceed.wait();
    finished = true;
  });
  queue->async(item);
  ASSERT_TRUE(started.waitFor(kLong));
  item->cancel();
  proceed.signal();
  item->wait();
  EXPECT_TRUE(finished);
}

TEST(WorkItemTest, PerformRunsOnTheCallingThread) {
  // A plain int is enough, since perform runs the closure on this thread before it returns.
  int ran = 0;
  const auto item = WorkItem::make([&] { ++ran; });
  item->perform();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(item->waitFor(0s));
}

}  // namespace
}  // namespace platform::dispatch
