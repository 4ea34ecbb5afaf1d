#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_if_idle.h"
#include "tests/platform/dispatch/test_support.h"
#include "tests/support/bounded_wait.h"

namespace platform::dispatch {
namespace {

using testing::eventually;
using testing::flush;
using testing::kLong;
using std::chrono_literals::operator""ms;

// Records what ran, and fails when two items that must exclude each other overlap.
class Recorder {
 public:
  void record(int value) {
    if (inFlight_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      values_.push_back(value);
    }
    std::this_thread::yield();
    inFlight_ = false;
  }
  std::vector<int> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
  std::atomic<bool> inFlight_{false};
  std::atomic<bool> overlapped_{false};
};

std::vector<int> only(const std::vector<int>& values, int from, int to) {
  std::vector<int> out;
  for (int v : values) {
    if (v >= from && v < to) out.push_back(v);
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int v = from; v < to; ++v) out.push_back(v);
  return out;
}

TEST(QueueTest, DescribesItself) {
  const auto serial = Queue::makeSerial("org.test.serial");
  const auto concurrent = Queue::makeConcurrent("org.test.concurrent", serial);
  EXPECT_EQ(serial->label(), "org.test.serial");
  EXPECT_EQ(serial->kind(), QueueKind::serial);
  EXPECT_EQ(serial->target(), Queue::global());
  EXPECT_EQ(concurrent->kind(), QueueKind::concurrent);
  EXPECT_EQ(concurrent->target(), serial);
  EXPECT_EQ(Queue::main()->kind(), QueueKind::serial);
  EXPECT_EQ(Queue::global()->kind(), QueueKind::concurrent);
  EXPECT_EQ(Queue::main()->target(), nullptr);
}

TEST(QueueTest, SerialQueueRunsOneItemAtATimeInOrder) {
  const auto queue = Queue::makeSerial("fifo");
  Recorder recorder;
  // More than one drain batch, so that yielding to the target keeps the order.
  for (int i = 0; i < 500; ++i) queue->async([&recorder, i] { recorder.record(i); });
  flush(queue);
  EXPECT_EQ(recorder.values(), range(0, 500));
  EXPECT_FALSE(recorder.overlapped());
}

TEST(QueueTest, TargetChainSharesOneOrder) {
  // leaf -> middle -> root, plus a concurrent queue feeding the root too.
  const auto root = Queue::makeSerial("root");
  const auto middle = Queue::makeSerial("middle", root);
  const auto leaf = Queue::makeSerial("leaf", middle);
  const auto side = Queue::makeConcurrent("side", root);
  Recorder recorder;
  std::atomic<bool> rootAlwaysCurrent{true};
  const auto item = [&](int value) {
    return [&, value] {
      if (!root->isCurrent()) rootAlwaysCurrent = false;
      recorder.record(value);
    };
  };
  for (int i = 0; i < 200; ++i) {
    leaf->async(item(i));
    middle->async(item(1000 + i));
    root->async(item(2000 + i));
    side->async(item(3000 + i));
  }
  flush(leaf);
  flush(middle);
  flush(root);
  side->syncBarrier([] {});
  const auto values = recorder.values();
  ASSERT_EQ(values.size(), 800u);
  EXPECT_FALSE(recorder.overlapped());
  EXPECT_TRUE(rootAlwaysCurrent);
  EXPECT_EQ(only(values, 0, 1000), range(0, 200));
  EXPECT_EQ(only(values, 1000, 2000), range(1000, 1200));
  EXPECT_EQ(only(values, 2000, 3000), range(2000, 2200));
  // The side queue is concurrent, but its target serializes it in order.
  EXPECT_EQ(only(values, 3000, 4000), range(3000, 3200));
}

TEST(QueueTest, ConcurrentQueueRunsItemsInParallel) {
  const auto queue = Queue::makeConcurrent("parallel");
  // Each item waits for the other: only parallel execution completes.
  Semaphore first;
  Semaphore second;
  Group group;
  std::atomic<int> met{0};
  group.async(queue, [&] {
    second.signal();
    if (first.waitFor(kLong)) ++met;
  });
  group.async(queue, [&] {
    first.signal();
    if (second.waitFor(kLong)) ++met;
  });
  ASSERT_TRUE(group.waitFor(kLong));
  EXPECT_EQ(met, 2);
}

TEST(QueueTest, BarrierWaitsForEarlierItemsRunsAloneAndHoldsLaterOnes) {
  const auto queue = Queue::makeConcurrent("barriers");
  std::atomic<int> inFlight{0};
  std::atomic<int> earlierDone{0};
  std::atomic<bool> barrierDone{false};
  std::atomic<bool> laterStartedEarly{false};
  std::atomic<int> barrierSawEarlier{-1};
  std::atomic<int> barrierSawInFlight{-1};
  Group group;
  constexpr int kEach = 32;
  for (int i = 0; i < kEach; ++i) {
    group.async(queue, [&] {
      ++inFlight;
      std::this_thread::yield();
      ++earlierDone;
      --inFlight;
    });
  }
  group.enter();
  queue->asyncBarrier([&] {
    barrierSawEarlier = earlierDone.load();
    barrierSawInFlight = inFlight.load();
    std::this_thread::yield();
    barrierSawInFlight = std::max(barrierSawInFlight.load(), inFlight.load());
    barrierDone = true;
    group.leave();
  });
  for (int i = 0; i < kEach; ++i) {
    group.async(queue, [&] {
      ++inFlight;
      if (!barrierDone) laterStartedEarly = true;
      --inFlight;
    });
  }
  ASSERT_TRUE(group.waitFor(kLong));
  EXPECT_EQ(barrierSawEarlier, kEach);
  EXPECT_EQ(barrierSawInFlight, 0);
  EXPECT_FALSE(laterStartedEarly);
}

TEST(QueueTest, SyncBarrierRunsAfterEarlierItemsOnTheCallingThread) {
  const auto queue = Queue::makeConcurrent("sync-barrier");
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) queue->async([&] { ++done; });
  const auto caller = std::this_thread::get_id();
  int seen = -1;
  queue->syncBarrier([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue->isCurrent());
    seen = done.load();
  });
  EXPECT_EQ(seen, 16);
}

TEST(QueueTest, SyncRunsOnCallerAfterEarlierWork) {
  const auto queue = Queue::makeSerial("sync");
  std::vector<int> order;  // only touched on the queue
  Semaphore release;
  queue->async([&] {
    release.wait();  // keeps the queue busy so that sync must wait its turn
    order.push_back(1);
  });
  queue->async([&] { order.push_back(2); });
  std::thread releaser([&] { release.signal(); });
  const auto caller = std::this_thread::get_id();
  queue->sync([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_EQ(Queue::current(), queue);
    order.push_back(3);
  });
  pexamo::test::joinWithin(releaser, kLong);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(queue->isCurrent());
}

TEST(QueueTest, SyncResultReturnsValues) {
  const auto queue = Queue::makeSerial("result");
  int state = 41;
  EXPECT_EQ(queue->syncResult([&] { return ++state; }), 42);
  auto owned = queue->syncResult([] { return std::make_unique<std::string>("moved"); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, "moved");
  queue->syncResult([&] { state = 0; });
  EXPECT_EQ(state, 0);
}

// Many threads mixing async and sync on one chain: each thread's work stays in
// its order and nothing of the chain overlaps, whichever path sync takes.
TEST(QueueTest, MixedAsyncAndSyncFromManyThreadsKeepOrder) {
  const auto root = Queue::makeSerial("mixed-root");
  const auto leaf = Queue::makeSerial("mixed-leaf", root);
  Recorder recorder;
  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int value = t * 10000 + i * 2;
        const auto& queue = (i % 3 == 0) ? root : leaf;
        queue->async([&recorder, value] { recorder.record(value); });
        queue->sync([&recorder, value] { recorder.record(value + 1); });
      }
    });
  }
  pexamo::test::joinAllWithin(threads, kLong);
  flush(leaf);
  const auto values = recorder.values();
  EXPECT_FALSE(recorder.overlapped());
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kThreads * kRounds * 2));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(only(values, t * 10000, (t + 1) * 10000), range(t * 10000, t * 10000 + kRounds * 2));
  }
}

TEST(QueueTest, SuspendedQueueKeepsWorkUntilResumedAsOftenAsSuspended) {
  const auto queue = Queue::makeSerial("suspended");
  std::atomic<int> ran{0};
  queue->suspend();
  queue->suspend();
  queue->async([&] { ++ran; });
  // A timer on another queue gives the suspended one time to misbehave.
  Semaphore probe;
  Queue::global()->asyncAfter(20ms, [&] { probe.signal(); });
  ASSERT_TRUE(probe.waitFor(kLong));
  EXPECT_EQ(ran, 0);
  queue->resume();
  Queue::global()->asyncAfter(20ms, [&] { probe.signal(); });
  ASSERT_TRUE(probe.waitFor(kLong));
  EXPECT_EQ(ran, 0);
  queue->resume();
  flush(queue);
  EXPECT_EQ(ran, 1);
}

TEST(QueueTest, CurrentAndIsCurrentFollowTheTargetChain) {
  const auto root = Queue::makeSerial("chain-root");
  const auto leaf = Queue::makeSerial("chain-leaf", root);
  const auto other = Queue::makeSerial("other");
  const auto concurrent = Queue::makeConcurrent("chain-concurrent", root);

  struct Seen {
    bool leaf = false, root = false, other = true, main = true;
    QueuePtr current;
  };
  const auto look = [&] {
    Seen seen;
    seen.leaf = leaf->isCurrent();
    seen.root = root->isCurrent();
    seen.other = other->isCurrent();
    seen.main = Queue::main()->isCurrent();
    seen.current = Queue::current();
    return seen;
  };

  Seen onLeaf;
  Semaphore done;
  leaf->async([&] {
    onLeaf = look();
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(kLong));
  EXPECT_TRUE(onLeaf.leaf);
  EXPECT_TRUE(onLeaf.root);
  EXPECT_FALSE(onLeaf.other);
  EXPECT_FALSE(onLeaf.main);
  EXPECT_EQ(onLeaf.current, leaf);

  Seen onConcurrent;
  concurrent->async([&] {
    onConcurrent = look();
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(kLong));
  EXPECT_TRUE(onConcurrent.root);
  EXPECT_FALSE(onConcurrent.leaf);
  EXPECT_EQ(onConcurrent.current, concurrent);

  // Through sync from the main thread the whole chain is current too.
  const Seen inSync = leaf->syncResult(look);
  EXPECT_TRUE(inSync.leaf);
  EXPECT_TRUE(inSync.root);
  EXPECT_EQ(inSync.current, leaf);

  // The test body runs on the main thread, outside any queue's work.
  EXPECT_FALSE(leaf->isCurrent());
  EXPECT_FALSE(root->isCurrent());
  EXPECT_TRUE(Queue::main()->isCurrent());
  EXPECT_EQ(Queue::current(), Queue::main());

  Seen onPlainThread;
  pexamo::test::joinWithin(std::thread([&] { onPlainThread = look(); }), kLong);
  EXPECT_FALSE(onPlainThread.root);
  EXPECT_FALSE(onPlainThread.main);
  EXPECT_EQ(onPlainThread.current, nullptr);
}

TEST(QueueTest, AsyncAfterRunsInDeadlineOrder) {
  const auto queue = Queue::makeSerial("after");
  std::vector<int> order;  // only touched on the queue
  Group group;
  // Each deadline lies between the clock read before its call and the one
  // after it, plus its delay. A loaded machine may stretch the calls, so
  // only items whose possible deadlines cannot overlap have a fixed order.
  struct Window {
    std::chrono::steady_clock::time_point earliest, latest;
  };
  std::vector<Window> windows(5);
  const int delays[] = {180, 60, 120, 0, 240};
  for (int i = 0; i < 5; ++i) {
    const auto delay = std::chrono::milliseconds(delays[i]);
    group.enter();
    windows[i].earliest = std::chrono::steady_clock::now() + delay;
    queue->asyncAfter(delay, [&, i] {
      order.push_back(i);
      group.leave();
    });
    windows[i].latest = std::chrono::steady_clock::now() + delay;
  }
  ASSERT_TRUE(group.waitFor(kLong));
  ASSERT_EQ(order.size(), 5u);
  for (std::size_t before = 0; before < order.size(); ++before) {
    for (std::size_t after = before + 1; after < order.size(); ++after) {
      EXPECT_FALSE(windows[order[after]].latest < windows[order[before]].earliest)
          << delays[order[after]] << " ms ran after " << delays[order[before]] << " ms";
    }
  }
}

TEST(QueueTest, PendingWorkKeepsItsQueueAlive) {
  auto queue = Queue::makeSerial("kept");
  const std::weak_ptr<Queue> weak = queue;
  Semaphore release;
  std::atomic<bool> ran{false};
  queue->async([&] { release.wait(); });
  queue->asyncAfter(10ms, [&] { ran = true; });
  queue.reset();
  EXPECT_FALSE(weak.expired());
  release.signal();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(ran);
}

TEST(QueueTest, SuspendedQueueWithPendingWorkStaysAliveUntilResumed) {
  auto queue = Queue::makeSerial("suspended-kept");
  const std::weak_ptr<Queue> weak = queue;
  std::atomic<bool> ran{false};
  queue->suspend();
  queue->async([&] { ran = true; });
  queue.reset();
  ASSERT_FALSE(weak.expired());
  weak.lock()->resume();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform::dispatch

namespace platform::dispatch {
namespace {

// asyncOrRunNext from work on `root`: whether the stage ran inside the
// caller (same thread, before the caller returned) and in which order.
struct NextStageCase {
  const char* name;
  bool pendingOnRoot;     // something else waits on the root queue
  bool stageQueueBusy;    // the stage's queue has work of its own pending
  bool stageQueueIsRoot;  // the stage goes to the root queue itself
  bool runsInline;
};

TEST(QueueTest, AsyncOrRunNextRunsTheStageAtOnceOnlyWhenNothingWouldRunBefore) {
  const NextStageCase cases[] = {
      {"idle child queue", false, false, false, true},
      {"the root queue itself", false, false, true, true},
      {"work pending on the root", true, false, false, false},
      {"work pending on the root, root itself", true, false, true, false},
      {"the child queue has work of its own", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = Queue::makeSerial("org.test.root");
    const auto child = Queue::makeSerial("org.test.child", root);
    const auto stage = c.stageQueueIsRoot ? root : child;
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
    bool inline_ = false;
    bool onStageQueue = false;
    bool returned = false;  // the caller's work has returned from asyncOrRunNext
    Semaphore ran;
    // Held on the root until the case's extra work is queued behind it.
    Semaphore hold;
    root->async([&] {
      hold.wait();
      stage->asyncOrRunNext([&] {
        inline_ = !returned;
        onStageQueue = stage->isCurrent() && root->isCurrent();
        note("stage");
        ran.signal();
      });
      returned = true;
      note("caller returned");
    });
    if (c.pendingOnRoot) root->async([&] { note("other"); });
    if (c.stageQueueBusy) child->async([&] { note("child's own"); });
    hold.signal();
    ASSERT_TRUE(ran.waitFor(kLong));
    flush(root);
    EXPECT_EQ(inline_, c.runsInline);
    EXPECT_TRUE(onStageQueue);
    std::vector<std::string> expected;
    if (c.runsInline) {
      expected = {"stage", "caller returned"};
    } else if (c.pendingOnRoot) {
      expected = {"caller returned", "other", "stage"};
    } else {
      expected = {"caller returned", "child's own", "stage"};
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
  }
}

TEST(QueueTest, AsyncOrRunNextHoldsTheStageQueueWhileItRuns) {
  const auto root = Queue::makeSerial("org.test.root");
  const auto child = Queue::makeSerial("org.test.child", root);
  Semaphore stageDone;
  std::atomic<bool> ranInline{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> inStage{false};
  bool returned = false;
  root->async([&] {
    child->asyncOrRunNext([&] {
      ranInline = !returned;
      inStage = true;
      // Work queued on the held queue from elsewhere waits for the stage.
      pexamo::test::joinWithin(
          std::thread([&] { child->async([&] { overlapped = inStage.load(); }); }), kLong);
      inStage = false;
    });
    returned = true;
    stageDone.signal();
  });
  ASSERT_TRUE(stageDone.waitFor(kLong));
  flush(child);
  EXPECT_TRUE(ranInline);
  EXPECT_FALSE(overlapped);
}

TEST(QueueTest, AsyncOrRunNextNeverRunsOutsideTheQueuesOrder) {
  // From a thread that runs no queue work, and towards the main queue, the
  // stage is always queued.
  const auto queue = Queue::makeSerial("org.test.serial");
  Semaphore ran;
  std::atomic<bool> onQueue{false};
  pexamo::test::joinWithin(std::thread([&] {
                             queue->asyncOrRunNext([&] {
                               onQueue = queue->isCurrent();
                               ran.signal();
                             });
                           }),
                           kLong);
  ASSERT_TRUE(ran.waitFor(kLong));
  EXPECT_TRUE(onQueue);
}

// asyncOrRunIfIdle from a plain thread: the work runs at once, on the
// calling thread and on its queue, only when nothing of the queue's (or its
// target's) would run first; otherwise it waits its turn behind that work.
struct IfIdleCase {
  const char* name;
  bool suspended;   // the queue is suspended
  bool pending;     // work of the queue's own waits behind a running item
  bool targetBusy;  // the queue's target runs other work
  bool runsInline;
};

TEST(QueueTest, AsyncOrRunIfIdleRunsAtOnceOnlyOnAnIdleQueue) {
  const IfIdleCase cases[] = {
      {"idle", false, false, false, true},
      {"suspended", true, false, false, false},
      {"running and pending work of its own", false, true, false, false},
      {"its target busy", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = Queue::makeSerial("org.test.target");
    const auto queue = Queue::makeSerial("org.test.queue", target);
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
    Semaphore release;
    Semaphore holding;
    if (c.suspended) queue->suspend();
    if (c.pending || c.targetBusy) {
      (c.pending ? queue : target)->async([&] {
        holding.signal();
        release.wait();
        note("running");
      });
      ASSERT_TRUE(holding.waitFor(kLong));
    }
    if (c.pending) queue->async([&] { note("pending"); });
    const auto caller = std::this_thread::get_id();
    bool sameThread = false;
    bool onQueue = false;
    Semaphore ran;
    asyncOrRunIfIdle(queue, [&] {
      sameThread = std::this_thread::get_id() == caller;
      onQueue = queue->isCurrent() && target->isCurrent();
      note("work");
      ran.signal();
    });
    note("returned");
    if (c.suspended) queue->resume();
    if (c.pending || c.targetBusy) release.signal();
    ASSERT_TRUE(ran.waitFor(kLong));
    flush(queue);
    EXPECT_EQ(sameThread, c.runsInline);
    EXPECT_TRUE(onQueue);
    std::vector<std::string> expected;
    if (c.runsInline) {
      expected = {"work", "returned"};
    } else if (c.pending) {
      expected = {"returned", "running", "pending", "work"};
    } else if (c.targetBusy) {
      expected = {"returned", "running", "work"};
    } else {
      expected = {"returned", "work"};
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
  }
}

TEST(QueueTest, AsyncOrRunIfIdleHoldsTheQueueAndNeverRunsInsideItsOwnTurn) {
  const auto queue = Queue::makeSerial("org.test.serial");
  std::atomic<bool> overlapped{false};
  std::atomic<bool> inWork{false};
  std::atomic<bool> nestedInline{true};
  std::atomic<bool> returned{false};
  Semaphore nestedRan;
  asyncOrRunIfIdle(queue, [&] {
    inWork = true;
    // Work queued on the held queue from elsewhere waits for this work.
    pexamo::test::joinWithin(
        std::thread([&] { queue->async([&] { overlapped = inWork.load(); }); }), kLong);
    // From inside the queue's own turn the work is queued, never nested.
    asyncOrRunIfIdle(queue, [&] {
      nestedInline = !returned;
      nestedRan.signal();
    });
    returned = true;
    inWork = false;
  });
  ASSERT_TRUE(nestedRan.waitFor(kLong));
  flush(queue);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(nestedInline);
}

TEST(QueueTest, AsyncOrRunIfIdleLeavesMainQueueWorkToTheMainThread) {
  const auto towardsMain = Queue::makeSerial("org.test.towards-main", Queue::main());
  std::atomic<bool> ran{false};
  pexamo::test::joinWithin(std::thread([&] { asyncOrRunIfIdle(towardsMain, [&] { ran = true; }); }),
                           kLong);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(mainqueue::runUntil([&] { return ran.load(); }, kLong));
}

}  // namespace
}  // namespace platform::dispatch
