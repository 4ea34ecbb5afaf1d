/*
 * Pins down how a Task runs, shares its outcome and is cancelled. A body starts at once on the
 * calling thread, suspends at a Gate, and goes on inside open() on whichever thread opens it. That
 * fixes the order in most tests: start the coroutine, check or cancel it while it waits, open the
 * gate, then read the stored result or exception. Gates, flags and closures are captured by
 * reference, so the gate has to be opened and the body finished before the test's locals go away.
 */
#include "platform/concurrency/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/errors.h"
#include "tests/platform/concurrency/test_helpers.h"

namespace platform {
namespace {

using concurrency::testing::Gate;
using concurrency::testing::kPatience;

TEST(TaskTest, RunsEagerlyOnTheCallingThreadUntilItsFirstSuspension) {
  Gate gate;
  std::thread::id bodyThread;
  bool pastGate = false;
  // A coroutine made from a lambda reaches its captures through the closure object, so the closure
  // is kept in a named variable that outlives the run.
  auto body = [&]() -> Task<int> {
    bodyThread = std::this_thread::get_id();
    co_await gate.wait();
    pastGate = true;
    co_return 7;
  };

  const Task<int> task = body();
  EXPECT_EQ(bodyThread, std::this_thread::get_id());
  EXPECT_EQ(gate.waiting(), 1u);
  EXPECT_FALSE(pastGate);
  EXPECT_FALSE(task.isDone());

  // Gate::open() resumes the body on this thread before it returns, so after the join pastGate can
  // be read without a lock and the task is done.
  std::thread opener([&] { gate.open(); });
  opener.join();
  EXPECT_TRUE(pastGate);
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(task.get(), 7);
}

TEST(TaskTest, AwaitersShareTheResultOfOneRun) {
  Gate gate;
  std::atomic<int> runs{0};
  auto produce = [&]() -> Task<std::string> {
    ++runs;
    co_await gate.wait();
    co_return std::string("result");
  };
  const Task<std::string> shared = produce();

  // Takes the handle by value, so each awaiting coroutine keeps its own copy in its frame while it
  // is suspended.
  auto await = [](Task<std::string> task) -> Task<std::string> { co_return co_await task; };
  const Task<std::string> first = await(shared);
  const Task<std::string> second = await(shared);
  std::string fromThread;
  // This thread may reach get() before or after the gate opens; the result must be the same either
  // way.
  std::thread blocking([&] { fromThread = shared.get(); });

  std::thread opener([&] { gate.open(); });
  opener.join();
  blocking.join();

  EXPECT_EQ(first.get(), "result");
  EXPECT_EQ(second.get(), "result");
  EXPECT_EQ(fromThread, "result");
  // Awaiting a finished task takes the stored result as well.
  EXPECT_EQ(await(shared).get(), "result");
  EXPECT_EQ(runs.load(), 1);
}

TEST(TaskTest, AnExceptionReachesEveryAwaiter) {
  Gate gate;
  auto failing = [&]() -> Task<int> {
    co_await gate.wait();
    // Thrown after the suspension, so it happens inside gate.open(). It has to be stored in the
    // task for the awaiters and must not escape through open().
    throw std::runtime_error("boom");
  };
  const Task<int> task = failing();
  auto describe = [](Task<int> t) -> Task<std::string> {
    try {
      co_await t;
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return std::string("no exception");
  };
  const Task<std::string> a = describe(task);
  const Task<std::string> b = describe(task);
  gate.open();

  EXPECT_EQ(a.get(), "caught boom");
  EXPECT_EQ(b.get(), "caught boom");
  EXPECT_THROW(task.get(), std::runtime_error);
  // The task is finished by now, so this awaiter gets the stored exception without waiting.
  EXPECT_EQ(describe(task).get(), "caught boom");
}

TEST(TaskTest, ADroppedHandleNeitherCancelsNorLeaksTheRunningTask) {
  struct Local {
    std::atomic<bool>* destroyed;
    ~Local() { *destroyed = true; }
  };
  Gate gate;
  std::atomic<bool> finished{false};
  // Starts as true, so the false expected below shows that the body really ran past the gate and
  // wrote it.
  std::atomic<bool> cancelledInside{true};
  std::atomic<bool> localDestroyed{false};
  auto body = [&]() -> Task<void> {
    // Lives in the coroutine frame across the suspension; its destructor tells the test when the
    // locals of the frame are gone.
    const Local local{&localDestroyed};
    co_await gate.wait();
    cancelledInside = isCancelled();
    finished = true;
  };
  { const Task<void> dropped = body(); }
  EXPECT_FALSE(finished);

  std::thread opener([&] { gate.open(); });
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(cancelledInside);
  // The frame (and its locals) went away with the end of the body; the leak
  // checker of the sanitizer build would report it otherwise.
  EXPECT_TRUE(localDestroyed);
}

TEST(TaskTest, CancellationIsVisibleInsideTheTask) {
  Gate gate;
  bool sawCancelled = false;
  bool tokenStopped = false;
  auto body = [&]() -> Task<int> {
    EXPECT_FALSE(isCancelled());
    EXPECT_TRUE(currentStopToken().stop_possible());
    co_await gate.wait();
    sawCancelled = isCancelled();
    tokenStopped = currentStopToken().stop_requested();
    // Throws CancellationError because the task was cancelled at the gate, so the co_return below
    // is not reached and get() rethrows.
    checkCancellation();
    co_return 1;
  };
  const Task<int> task = body();
  // Cancelling does not wake the body; it stays suspended until the gate opens and finds the
  // request then.
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  gate.open();

  EXPECT_TRUE(sawCancelled);
  EXPECT_TRUE(tokenStopped);
  EXPECT_THROW(task.get(), CancellationError);
}

TEST(TaskTest, OutsideATaskNothingIsCancelled) {
  EXPECT_FALSE(isCancelled());
  EXPECT_NO_THROW(checkCancellation());
  EXPECT_FALSE(currentStopToken().stop_possible());

  // And after a task has suspended, the thread is outside it again.
  Gate gate;
  auto body = [&]() -> Task<void> { co_await gate.wait(); };
  const Task<void> task = body();
  // The task is cancelled while this thread is outside its body, so isCancelled() here must not
  // pick up that state. get() below does not throw, as the body never checks for cancellation.
  task.cancel();
  EXPECT_FALSE(isCancelled());
  gate.open();
  task.get();
}

// Which tasks a cancellation reaches: coroutines called from the cancelled
// task do, spawned tasks and tasks merely awaited do not.
TEST(TaskTest, CancellationReachesCalledCoroutinesOnly) {
  Gate gate;
  auto waitForGate = [&]() -> Task<void> { co_await gate.wait(); };
  // Created outside the parent, so awaiting it later gives the parent no hold over its
  // cancellation.
  const Task<void> awaitedOnly = waitForGate();

  Task<void> called;
  Task<void> spawned;
  auto parentBody = [&]() -> Task<void> {
    // Starts running during the parent's body, which ties it to the parent. The cancellation
    // reaches it even though the parent is still suspended on awaitedOnly at that moment.
    called = waitForGate();
    spawned = spawn(waitForGate);
    co_await awaitedOnly;
    co_await called;
    co_await spawned;
  };
  const Task<void> parent = parentBody();
  parent.cancel();

  EXPECT_TRUE(called.isCancelled());
  EXPECT_FALSE(spawned.isCancelled());
  EXPECT_FALSE(awaitedOnly.isCancelled());

  // A cancelled task still waits at the gate, so the parent can finish only after this.
  gate.open();
  EXPECT_TRUE(parent.waitFor(kPatience));
}

TEST(TaskTest, ACoroutineCalledFromACancelledTaskStartsCancelled) {
  auto probe = []() -> Task<bool> { co_return isCancelled(); };
  Gate gate;
  auto parentBody = [&]() -> Task<bool> {
    // Holds the parent back until it has been cancelled, so that probe() is first called from a
    // task in the cancelled state.
    co_await gate.wait();
    co_return co_await probe();
  };
  const Task<bool> parent = parentBody();
  parent.cancel();
  gate.open();
  EXPECT_TRUE(parent.get());
}

TEST(TaskTest, SpawnKeepsTheCallableAliveForTheWholeRun) {
  Gate gate;
  // The closure is a temporary that ends with this statement while the body is still suspended, so
  // spawn has to keep its own. A string of 64 characters normally sits on the heap, where a late
  // read would touch freed memory.
  const Task<std::string> task = spawn([text = std::string(64, 'x'), &gate]() -> Task<std::string> {
    co_await gate.wait();
    co_return text;  // read after the suspension: the closure must still exist
  });
  gate.open();
  EXPECT_EQ(task.get(), std::string(64, 'x'));

  // Plain callables work too.
  EXPECT_EQ(spawn([] { return 5; }).get(), 5);
  bool ran = false;
  spawn([&] { ran = true; }).get();
  EXPECT_TRUE(ran);
}

TEST(TaskTest, ManyThreadsAwaitOneTask) {
  Gate gate;
  std::atomic<int> runs{0};
  auto produce = [&]() -> Task<std::vector<int>> {
    ++runs;
    co_await gate.wait();
    co_return std::vector<int>{1, 2, 3};
  };
  const Task<std::vector<int>> shared = produce();

  constexpr int kThreads = 8;
  const std::vector<int> expected{1, 2, 3};
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Even threads block in
    // get() and odd ones await in a coroutine, four of each.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (shared.get() == expected) ++matches;
      } else {
        auto awaiter = [&]() -> Task<void> {
          if (co_await shared == expected) ++matches;
        };
        // Waiting here also keeps the closure and its captures alive until the coroutine has
        // ended.
        EXPECT_TRUE(awaiter().waitFor(kPatience));
      }
    });
  }
  // The gate may open before some threads arrive; early and late ones must all count a match,
  // giving 8 from a single run.
  std::thread opener([&] { gate.open(); });
  opener.join();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matches.load(), kThreads);
  EXPECT_EQ(runs.load(), 1);
}

TEST(TaskTest, WaitForReportsATaskThatIsNotDone) {
  Gate gate;
  auto body = [&]() -> Task<void> { co_await gate.wait(); };
  const Task<void> task = body();
  // The gate is closed, so this can only time out.
  EXPECT_FALSE(task.waitFor(std::chrono::milliseconds(1)));
  gate.open();
  EXPECT_TRUE(task.waitFor(kPatience));
}

TEST(TaskTest, AnEmptyHandleIsInvalid) {
  // A default-made handle refers to no task; asking whether it is done gives false and does not
  // fail.
  const Task<int> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.isDone());
  empty.cancel();  // harmless
}

}  // namespace
}  // namespace platform
