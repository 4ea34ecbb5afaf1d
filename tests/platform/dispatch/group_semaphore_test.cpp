#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"
#include "tests/support/bounded_wait.h"

namespace platform::dispatch {
namespace {

using testing::eventually;
using testing::kLong;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(GroupTest, TimedWaitTimesOutWhileWorkIsPendingAndSucceedsAfter) {
  Group group;
  Semaphore release;
  group.async(Queue::global(), [&] { release.wait(); });
  EXPECT_FALSE(group.waitFor(20ms));
  release.signal();
  EXPECT_TRUE(group.waitFor(kLong));
  EXPECT_TRUE(group.waitFor(0s));
}

TEST(GroupTest, EmptyGroupDoesNotBlock) {
  const Group group;
  EXPECT_TRUE(group.waitFor(0s));
  group.wait();
}

TEST(GroupTest, NotifyRunsOnceAllWorkLeftOnTheGivenQueue) {
  const auto queue = Queue::makeConcurrent("group-work");
  const auto notifyQueue = Queue::makeSerial("group-notify");
  Group group;
  std::atomic<int> done{0};
  Semaphore release;
  for (int i = 0; i < 20; ++i) {
    group.async(queue, [&] {
      release.wait();
      ++done;
    });
  }
  group.enter();  // manual membership counts too
  std::atomic<int> seenDone{-1};
  std::atomic<bool> onNotifyQueue{false};
  Semaphore notified;
  group.notify(notifyQueue, [&] {
    seenDone = done.load();
    onNotifyQueue = notifyQueue->isCurrent();
    notified.signal();
  });
  for (int i = 0; i < 20; ++i) release.signal();
  EXPECT_FALSE(notified.waitFor(20ms));
  group.leave();
  ASSERT_TRUE(notified.waitFor(kLong));
  EXPECT_EQ(seenDone, 20);
  EXPECT_TRUE(onNotifyQueue);
  // The group can be reused, and notify on an empty group goes out at once.
  group.notify(notifyQueue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.waitFor(kLong));
}

TEST(SemaphoreTest, CountsPermits) {
  const Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_FALSE(semaphore.waitFor(5ms));
  EXPECT_FALSE(semaphore.signal());  // nobody waits: the permit is stored
  EXPECT_TRUE(semaphore.waitFor(0s));
}

TEST(SemaphoreTest, SignalWakesAWaiterAndSaysSo) {
  const Semaphore semaphore;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    semaphore.wait();
    woke = true;
  });
  // Until the waiter has registered, a signal stores a permit instead: take it
  // back and try again, unless the waiter took it meanwhile.
  ASSERT_TRUE(eventually([&] {
    if (semaphore.signal()) return true;
    return !semaphore.waitFor(0s);
  }));
  pexamo::test::joinWithin(waiter, kLong);
  EXPECT_TRUE(woke);
}

TEST(SemaphoreTest, TimedOutWaiterGivesItsPlaceBack) {
  const Semaphore semaphore;
  EXPECT_FALSE(semaphore.waitFor(5ms));
  // Had the timed-out waiter stayed counted, this signal would be lost on it.
  EXPECT_FALSE(semaphore.signal());
  EXPECT_TRUE(semaphore.waitFor(0s));
}

TEST(SemaphoreTest, MayBeDestroyedAsSoonAsTheWaiterReturns) {
  // The usual completion pattern: the waiter's semaphore dies while the
  // signalling thread may still be inside signal().
  for (int i = 0; i < 500; ++i) {
    const Semaphore done;
    Queue::global()->async([done] { done.signal(); });
    done.wait();
  }
  for (int i = 0; i < 500; ++i) {
    const Semaphore done;
    Queue::global()->async([&done] { done.signal(); });
    done.wait();
  }
}

TEST(SemaphoreTest, HandsEveryPermitToExactlyOneWaiter) {
  const Semaphore semaphore;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          semaphore.wait();
        } else {
          while (!semaphore.waitFor(1ms)) {
          }
        }
        ++taken;
      }
    });
  }
  for (int i = 0; i < kThreads * kEach; ++i) semaphore.signal();
  pexamo::test::joinAllWithin(threads, kLong);
  EXPECT_EQ(taken, kThreads * kEach);
  EXPECT_FALSE(semaphore.waitFor(0s));
}

}  // namespace
}  // namespace platform::dispatch
