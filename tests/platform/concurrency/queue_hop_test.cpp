/*
 * Checks on which queue or thread a coroutine runs after each kind of hop. resumeOn and
 * onMainQueue move the coroutine itself, runOn runs a callable elsewhere and then brings the
 * coroutine back, and detached starts a whole body on a queue. Suspended serial queues hold work
 * back where a test needs a fixed order. Tests that hop to the main queue must pump it with
 * runUntil before get(), since blocking the main thread would keep that work from running.
 */
#include "platform/concurrency/queue_hop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/concurrency/task.h"
#include "platform/dispatch/dispatch.h"
#include "tests/platform/concurrency/test_helpers.h"

namespace platform {
namespace {

using concurrency::testing::kPatience;
using dispatch::Queue;
namespace mainqueue = dispatch::mainqueue;

TEST(QueueHopTest, ResumeOnContinuesAsWorkOfThatQueue) {
  const auto queue = Queue::makeSerial("test.concurrency.resume-on");
  auto body = [&]() -> Task<bool> {
    // Read before the hop, so a true result proves that resumeOn made the queue current and that
    // it was not so from the start.
    const bool before = queue->isCurrent();
    co_await resumeOn(queue);
    co_return !before && queue->isCurrent();
  };
  EXPECT_TRUE(body().get());
}

TEST(QueueHopTest, ResumeOnTheGlobalQueueLeavesTheCallingThread) {
  auto body = []() -> Task<std::thread::id> {
    // A null queue stands for the global queue, as the next check confirms.
    co_await resumeOn(nullptr);
    EXPECT_TRUE(Queue::global()->isCurrent());
    co_return std::this_thread::get_id();
  };
  // get() blocks this thread while the body ends on another one, so the two ids differ.
  EXPECT_NE(body().get(), std::this_thread::get_id());
}

TEST(QueueHopTest, DetachedStartsItsBodyOnTheQueueAfterReturning) {
  const auto queue = Queue::makeSerial("test.concurrency.detached");
  queue->suspend();  // nothing may run on it until the handle is back
  std::atomic<bool> started{false};
  const Task<bool> task = detached(queue, [&] {
    started = true;
    return queue->isCurrent();
  });
  EXPECT_FALSE(started);
  EXPECT_FALSE(task.isDone());
  queue->resume();
  EXPECT_TRUE(task.get());

  // A coroutine body, and cancellation through the handle.
  const Task<int> coroutine = detached(queue, [&]() -> Task<int> {
    co_await resumeOn(nullptr);
    // The task is still asked about its own cancellation after moving to another queue. Nobody
    // cancels it here, so the answer is 0.
    co_return isCancelled() ? 1 : 0;
  });
  EXPECT_EQ(coroutine.get(), 0);
}

TEST(QueueHopTest, OnMainQueueRunsOnTheMainThreadWhenThePumpRuns) {
  ASSERT_TRUE(mainqueue::isMainThread());
  const Task<bool> task = detached(nullptr, []() -> Task<bool> {
    EXPECT_FALSE(mainqueue::isMainThread());
    co_await onMainQueue();
    const bool onMain = mainqueue::isMainThread() && Queue::main()->isCurrent();
    co_await onMainQueue();  // already there: goes on without a hop
    co_return onMain&& Queue::main()->isCurrent();
  });
  // The body needs this thread for its main queue part, so the test pumps the queue until the task
  // is done; the time limit turns a hang into a failure.
  ASSERT_TRUE(mainqueue::runUntil([&] { return task.isDone(); }, kPatience));
  EXPECT_TRUE(task.get());
}

TEST(QueueHopTest, RunOnGivesTheResultAndReturnsToTheCallersQueue) {
  const auto home = Queue::makeSerial("test.concurrency.home");
  const auto work = Queue::makeSerial("test.concurrency.work");
  const Task<int> task = detached(home, [&]() -> Task<int> {
    // The callable gives 6 on the work queue, the coroutine goes on at home with that value, and 6
    // * 7 gives the 42 expected below.
    const int value = co_await runOn(work, [&] {
      EXPECT_TRUE(work->isCurrent());
      EXPECT_FALSE(home->isCurrent());
      return 6;
    });
    EXPECT_TRUE(home->isCurrent());
    co_return value * 7;
  });
  EXPECT_EQ(task.get(), 42);
}

TEST(QueueHopTest, RunOnRethrowsAndSeesTheAwaitingTasksCancellation) {
  const auto work = Queue::makeSerial("test.concurrency.work");
  const Task<void> failing = detached(nullptr, [&]() -> Task<void> {
    co_await runOn(work, []() -> int { throw std::runtime_error("in the work"); });
  });
  EXPECT_THROW(failing.get(), std::runtime_error);

  // With the queue suspended the callable cannot start before cancel() has been called, however
  // far the detached body has got by then. Resuming first would make the result depend on timing.
  work->suspend();
  const Task<bool> cancelled = detached(nullptr, [&]() -> Task<bool> {
    co_return co_await runOn(work, [] { return isCancelled(); });
  });
  cancelled.cancel();
  work->resume();
  EXPECT_TRUE(cancelled.get());
}

TEST(QueueHopTest, RunOnFromTheMainThreadComesBackToTheMainQueue) {
  const auto work = Queue::makeSerial("test.concurrency.work");
  auto body = [&]() -> Task<bool> {
    // The body starts on the main thread as a plain call, not as work of a queue, and still has to
    // come back to the main thread.
    co_await runOn(work, [] {});
    co_return mainqueue::isMainThread();
  };
  const Task<bool> task = body();
  ASSERT_TRUE(mainqueue::runUntil([&] { return task.isDone(); }, kPatience));
  EXPECT_TRUE(task.get());
}

}  // namespace
}  // namespace platform
