/*
 * Tests the process-wide main queue from gtest's own thread, which is the process's main thread.
 * Work is queued by pool workers, plain threads or the test body, and runs once the test pumps the
 * queue through runUntil or drain. Because the tests share that one queue, each has to leave it
 * empty, resumed and without a driver for the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"
#include "tests/support/bounded_wait.h"

namespace platform::dispatch {
namespace {

using testing::kLong;
using std::chrono_literals::operator""ms;

// Asks the kernel rather than the layer, so the tests do not rely on isMainThread(): on Linux a
// process's initial thread has a thread id equal to the process id.
bool onMainThread() {
  return ::gettid() == ::getpid();
}

TEST(MainQueueTest, TestsRunOnTheMainThread) {
  ASSERT_TRUE(mainqueue::isMainThread());
  bool otherIsMain = true;
  pexamo::test::joinWithin(std::thread([&] { otherIsMain = mainqueue::isMainThread(); }), kLong);
  EXPECT_FALSE(otherIsMain);
}

TEST(MainQueueTest, RunUntilRunsWorkFromOtherThreadsOnTheMainThreadInOrder) {
  std::vector<int> order;  // touched on the main thread only
  bool allOnMain = true;
  Queue::global()->async([&] {
    for (int i = 0; i < 100; ++i) {
      // The index is copied because the loop moves on before the block runs; the references hold
      // because the test waits for all 100 blocks.
      Queue::main()->async([&, i] {
        allOnMain = allOnMain && onMainThread() && Queue::main()->isCurrent() &&
                    Queue::current() == Queue::main();
        order.push_back(i);
      });
    }
  });
  ASSERT_TRUE(mainqueue::runUntil([&] { return order.size() == 100; }, kLong));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(MainQueueTest, SyncFromAWorkerWaitsForTheMainThreadToPump) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> workerDone{false};
  Queue::global()->async([&] {
    // The worker blocks here until the main thread pumps, so the test must wait in runUntil; a
    // plain blocking wait there would deadlock.
    Queue::main()->sync([&] { ranOnMain = onMainThread(); });
    workerDone = true;
  });
  ASSERT_TRUE(mainqueue::runUntil([&] { return workerDone.load(); }, kLong));
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, SerialQueueTargetingMainRunsThereAndSyncsFromWorkers) {
  const auto ui = Queue::makeSerial("ui", Queue::main());
  std::atomic<int> result{0};
  std::atomic<bool> ranOnMain{false};
  Queue::global()->async([&] {
    // The 7 is stored only after syncResult returns, so once the predicate sees it, ranOnMain has
    // been written.
    result = ui->syncResult([&] {
      ranOnMain = onMainThread() && ui->isCurrent() && Queue::main()->isCurrent();
      return 7;
    });
  });
  ASSERT_TRUE(mainqueue::runUntil([&] { return result.load() == 7; }, kLong));
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, AsyncAfterOnMainRuns) {
  bool ran = false;
  Queue::main()->asyncAfter(5ms, [&] { ran = true; });
  EXPECT_TRUE(mainqueue::runUntil([&] { return ran; }, kLong));
}

TEST(MainQueueTest, RunUntilReturnsFalseWhenTheTimeoutPasses) {
  EXPECT_FALSE(mainqueue::runUntil([] { return false; }, 10ms));
  mainqueue::runFor(1ms);
}

TEST(MainQueueTest, DriverIsWokenAndDrainRunsWhatIsReady) {
  Semaphore woken;
  std::atomic<int> wakes{0};
  mainqueue::setDriver([&] {
    ++wakes;
    woken.signal();
  });
  int ran = 0;
  pexamo::test::joinWithin(std::thread([&] {
                             Queue::main()->async([&] { ++ran; });
                             Queue::main()->async([&] { ++ran; });
                           }),
                           kLong);
  ASSERT_TRUE(woken.waitFor(kLong));
  // One wake for the batch until the driver drains.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(mainqueue::drain(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(mainqueue::drain(), 0u);
  // Stays queued on purpose: the next setDriver must find work waiting, and the later drain
  // returns 1 for it.
  Queue::main()->async([&] { ++ran; });
  ASSERT_TRUE(woken.waitFor(kLong));
  EXPECT_EQ(wakes, 2);
  mainqueue::setDriver(nullptr);
  // A driver set while work is waiting is woken at once.
  mainqueue::setDriver([&] {
    ++wakes;
    woken.signal();
  });
  ASSERT_TRUE(woken.waitFor(kLong));
  EXPECT_EQ(wakes, 3);
  mainqueue::setDriver(nullptr);
  EXPECT_EQ(mainqueue::drain(), 1u);
  // With no driver set, wakes stays at 3 and the item waits for drain, which brings ran to 2 + 1 +
  // 1 = 4.
  Queue::main()->async([&] { ++ran; });
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(mainqueue::drain(), 1u);
  EXPECT_EQ(ran, 4);
}

TEST(MainQueueTest, SuspendedMainQueueHoldsItsWork) {
  int ran = 0;
  Queue::main()->suspend();
  Queue::main()->async([&] { ++ran; });
  EXPECT_EQ(mainqueue::drain(), 0u);
  Queue::main()->resume();
  EXPECT_EQ(mainqueue::drain(), 1u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace platform::dispatch
