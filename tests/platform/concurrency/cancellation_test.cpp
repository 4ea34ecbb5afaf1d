/*
 * Checks when a cancellation handler runs, on which thread, and how it ends a wait for a callback.
 * A Gate holds a task at a known point, so that the cancellation comes before, during or after the
 * guarded operation. PendingCall stands for a callback API: awaitCall stores a continuation in it,
 * and the handler's cancel() or a test's complete() takes that continuation out and resumes it.
 * The last test lets several tasks await one shared task over such a call and compares forwarding
 * the cancellation with plain awaiting.
 */
#include "platform/concurrency/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/continuation.h"
#include "platform/concurrency/errors.h"
#include "platform/concurrency/task.h"
#include "tests/platform/concurrency/test_helpers.h"

namespace platform {
namespace {

using concurrency::testing::Gate;
using concurrency::testing::kPatience;
using concurrency::testing::Signal;

// An ordered record of what happened, written from several threads.
class Journal {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(CancellationHandlerTest, RunsAtOnceWhenTheTaskIsAlreadyCancelled) {
  // The body waits here until cancel() has been called, so it enters the handler's scope as a
  // cancelled task.
  Gate gate;
  Journal journal;
  auto body = [&]() -> Task<int> {
    co_await gate.wait();
    journal.add("before");
    const int value = co_await withTaskCancellationHandler(
        [&]() -> Task<int> {
          journal.add("operation");
          co_return 3;
        },
        [&] { journal.add("onCancel"); });
    journal.add("after");
    co_return value;
  };
  const Task<int> task = body();
  task.cancel();
  gate.open();

  EXPECT_EQ(task.get(), 3);  // the operation still runs and decides the result
  // The handler runs before the operation starts, not beside it, which makes this order exact.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"before", "onCancel", "operation", "after"}));
}

TEST(CancellationHandlerTest, RunsOnTheCancellingThreadWhileTheOperationRuns) {
  Gate gate;
  std::atomic<int> calls{0};
  // Not atomic, as it is written on the cancelling thread and read after join(), which orders the
  // two.
  std::thread::id handlerThread;
  auto body = [&]() -> Task<void> {
    co_await withTaskCancellationHandler([&]() -> Task<void> { co_await gate.wait(); },
                                         [&] {
                                           handlerThread = std::this_thread::get_id();
                                           ++calls;
                                         });
  };
  const Task<void> task = body();
  // The body is already inside the operation and waits at the gate, so a count of zero shows that
  // entering the scope alone does not call the handler.
  EXPECT_EQ(calls.load(), 0);

  std::thread::id cancellerThread;
  std::thread canceller([&] {
    cancellerThread = std::this_thread::get_id();
    task.cancel();
    // Synchronous: done by the time cancel() returns.
    EXPECT_EQ(calls.load(), 1);
    task.cancel();  // a second request changes nothing
  });
  canceller.join();
  EXPECT_EQ(handlerThread, cancellerThread);

  gate.open();
  EXPECT_TRUE(task.waitFor(kPatience));
  EXPECT_EQ(calls.load(), 1);
}

TEST(CancellationHandlerTest, NeverRunsAfterTheOperationFinished) {
  Gate gate;
  std::atomic<int> calls{0};
  auto body = [&]() -> Task<int> {
    const int value =
        co_await withTaskCancellationHandler([]() -> Task<int> { co_return 1; }, [&] { ++calls; });
    // The task is still unfinished when it is cancelled, so the count of zero comes from having
    // left the handler's scope and not from the task being over.
    co_await gate.wait();  // still running, but past the handler's scope
    co_return value;
  };
  const Task<int> task = body();
  task.cancel();
  gate.open();
  EXPECT_EQ(task.get(), 1);
  EXPECT_EQ(calls.load(), 0);
}

// The usual bridge of a cancellable callback: whichever of "continuation
// stored" and "cancelled" comes second resumes the continuation with
// CancellationError; a completion that comes first wins.
class PendingCall {
 public:
  // The flag and the continuation are examined under one lock, so a cancel() on another thread
  // either sees the stored continuation or is seen here. In both cases the continuation is resumed
  // and the awaiting task does not hang.
  void store(CheckedThrowingContinuation<int> continuation) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      // Unlocked first, because resuming may run the awaiting coroutine on this thread, and that
      // code could come back to this object.
      lock.unlock();
      continuation.resumeThrowing(CancellationError());
      return;
    }
    continuation_ = std::move(continuation);
    stored_.set();
  }
  // The flag is set even if nothing is stored yet, so that a later store() fails at once. Swapping
  // the continuation out under the lock leaves nothing for complete() or another cancel(), so it
  // is resumed once.
  void cancel() {
    std::optional<CheckedThrowingContinuation<int>> taken;
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
      taken.swap(continuation_);
    }
    if (taken) taken->resumeThrowing(CancellationError());
  }
  // The value is dropped if no continuation is stored, so callers must wait for waitUntilStored()
  // first. After a cancel() there is nothing left to resume and the call has no effect.
  void complete(int value) {
    std::optional<CheckedThrowingContinuation<int>> taken;
    {
      const std::lock_guard lock(mutex_);
      taken.swap(continuation_);
    }
    if (taken) taken->resume(value);
  }
  // The signal is set when a continuation is kept. It stays unset if cancel() came first, as
  // store() then fails the continuation and does not keep it.
  bool waitUntilStored() const { return stored_.waitFor(); }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::optional<CheckedThrowingContinuation<int>> continuation_;
  Signal stored_;
};

// The handler does not stop the coroutine itself. It resumes the continuation with
// CancellationError, which is thrown from the inner await and leaves through this task. The call
// is held by reference and has to outlive the task.
Task<int> awaitCall(PendingCall& call) {
  co_return co_await withTaskCancellationHandler(
      [&] {
        return withCheckedThrowingContinuation<int>(
            "awaitCall", [&](CheckedThrowingContinuation<int> c) { call.store(std::move(c)); });
      },
      [&] { call.cancel(); });
}

TEST(CancellationHandlerTest, CancellationReachesACoroutineAwaitingAContinuation) {
  struct Case {
    const char* name;
    bool cancelBeforeStart;
    bool completeFirst;
  };
  // In the first case cancel() finds the continuation and fails it. In the second cancel() is
  // early, so store() finds the flag set and fails it. In the third complete(5) has taken the
  // continuation, so the cancellation has nothing to resume and the result stays 5.
  const Case cases[] = {
      {"cancelled while waiting", false, false},
      {"cancelled before the call was made", true, false},
      {"completed, then cancelled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCall call;
    Gate start;
    auto outer = [&]() -> Task<int> {
      co_await start.wait();
      // A nested coroutine: the outer task's cancellation must reach it.
      co_return co_await awaitCall(call);
    };
    const Task<int> task = outer();
    // The outer task is still waiting at the start gate, so the call has not been made when the
    // cancellation arrives.
    if (c.cancelBeforeStart) task.cancel();
    std::thread starter([&] { start.open(); });
    starter.join();

    if (!c.cancelBeforeStart) {
      // Without this wait complete() could find nothing to resume and lose its value, and the
      // plain cancellation could turn into the early one of the second case.
      ASSERT_TRUE(call.waitUntilStored());
      if (c.completeFirst) call.complete(5);
      std::thread canceller([&] { task.cancel(); });
      canceller.join();
    }

    ASSERT_TRUE(task.waitFor(kPatience));
    if (c.completeFirst) {
      EXPECT_EQ(task.get(), 5);
    } else {
      EXPECT_THROW(task.get(), CancellationError);
    }
  }
}

// A shared, eagerly started task over a cancellable call, awaited by several
// tasks. An awaiter that forwards its cancellation to the shared task ends the
// call for everyone; one that merely awaits leaves the call running.
TEST(CancellationHandlerTest, AwaitersOfASharedTaskCancelItOnlyWhenTheyForwardCancellation) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwarding" : "plain await");
    PendingCall call;
    // Started on its own, so the call is made once however many tasks await the result.
    const Task<int> shared = spawn([&call]() -> Task<int> { co_return co_await awaitCall(call); });
    ASSERT_TRUE(call.waitUntilStored());

    auto awaitShared = [&]() -> Task<int> {
      if (forward) {
        // The operation is the shared task itself, so a cancelled awaiter passes its request on
        // through the handler and then still waits for the shared outcome.
        co_return co_await withTaskCancellationHandler([&] { return shared; },
                                                       [&] { shared.cancel(); });
      }
      co_return co_await shared;
    };
    const Task<int> cancelled = awaitShared();
    // The bystander is not cancelled itself. In the forwarding round it fails all the same,
    // because its result is that of the shared task.
    const Task<int> bystander = awaitShared();
    std::thread canceller([&] { cancelled.cancel(); });
    canceller.join();

    if (forward) {
      EXPECT_TRUE(shared.isCancelled());
      EXPECT_THROW(cancelled.get(), CancellationError);
      EXPECT_THROW(bystander.get(), CancellationError);
    } else {
      EXPECT_FALSE(shared.isCancelled());
      // With a plain await the cancelled task does not give up early. It keeps waiting for the
      // shared task and returns the 5 like the bystander.
      EXPECT_FALSE(cancelled.isDone());
      call.complete(5);
      EXPECT_EQ(cancelled.get(), 5);
      EXPECT_EQ(bystander.get(), 5);
    }
  }
}

}  // namespace
}  // namespace platform
