/*
 * Checks that misuse of the dispatch layer ends the process with a message naming the fault: a
 * sync that would wait for itself, unbalanced calls, a failed precondition, or work that throws.
 * EXPECT_DEATH runs each statement in a child process and matches a regular expression against its
 * stderr, which is why parentheses in the expected texts are escaped.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

// The dispatch threads exist in the parent: children must start afresh.
class DispatchDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each child instead of going on from a bare
  // fork, which would keep only the forking thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DispatchDeathTest, SyncOnTheCurrentSerialQueueIsFatal) {
  EXPECT_DEATH(
      {
        const auto queue = Queue::makeSerial("org.test.self");
        queue->sync([&] { queue->sync([] {}); });
      },
      "dispatch: sync on queue 'org.test.self' from work that already runs on it");
}

TEST_F(DispatchDeathTest, SyncOnAQueueWhoseTargetTheCallerHoldsIsFatal) {
  // Work on the leaf also occupies its target, the root. The semaphore is never signalled: it
  // holds the child open until the worker aborts, since a statement that finishes counts as
  // survival.
  EXPECT_DEATH(
      {
        const auto root = Queue::makeSerial("org.test.root");
        const auto leaf = Queue::makeSerial("org.test.leaf", root);
        // Asynchronous, so that the fault is found on a worker thread too.
        leaf->async([&] { root->sync([] {}); });
        Semaphore().wait();
      },
      "dispatch: sync on queue 'org.test.root'");
  // The other direction: the root is held and the leaf is called, yet the message names the root,
  // the queue that is already occupied.
  EXPECT_DEATH(
      {
        const auto root = Queue::makeSerial("org.test.root");
        const auto leaf = Queue::makeSerial("org.test.leaf", root);
        root->sync([&] { leaf->sync([] {}); });
      },
      "dispatch: sync on queue 'org.test.root'");
}

TEST_F(DispatchDeathTest, SyncBarrierOnTheCurrentConcurrentQueueIsFatal) {
  // A barrier waits for all running work on its queue, which includes the caller.
  EXPECT_DEATH(
      {
        const auto queue = Queue::makeConcurrent("org.test.concurrent");
        queue->sync([&] { queue->syncBarrier([] {}); });
      },
      "dispatch: sync on queue 'org.test.concurrent'");
}

TEST_F(DispatchDeathTest, SyncOnTheMainQueueFromTheMainThreadIsFatal) {
  EXPECT_DEATH(Queue::main()->sync([] {}), "dispatch: sync on queue 'main'");
}

TEST_F(DispatchDeathTest, LeaveWithoutEnterIsFatal) {
  EXPECT_DEATH(Group().leave(), "dispatch: Group::leave\\(\\) called more times than");
}

TEST_F(DispatchDeathTest, QueuePreconditionsAreFatal) {
  EXPECT_DEATH(Queue::makeSerial("org.test.pre")->preconditionOnQueue(),
               "dispatch: precondition failed: expected to run on queue 'org.test.pre'");
  EXPECT_DEATH(
      {
        const auto queue = Queue::makeSerial("org.test.pre");
        queue->sync([&] { queue->preconditionNotOnQueue(); });
      },
      "dispatch: precondition failed: must not run on queue 'org.test.pre'");
}

TEST_F(DispatchDeathTest, ResumeWithoutSuspendIsFatal) {
  EXPECT_DEATH(Queue::makeSerial("org.test.resume")->resume(),
               "dispatch: resume\\(\\) of queue 'org.test.resume' that is not suspended");
  EXPECT_DEATH(
      {
        const auto timer = TimerSource::make(Queue::global());
        timer->resume();  // created suspended: this one is fine
        timer->resume();
      },
      "dispatch: TimerSource::resume\\(\\) without a matching suspend");
}

TEST_F(DispatchDeathTest, DrainOffTheMainThreadIsFatal) {
  EXPECT_DEATH(std::thread([] { mainqueue::drain(); }).join(),
               "dispatch: mainqueue::drain\\(\\) called off the main thread");
}

TEST_F(DispatchDeathTest, WorkThatThrowsTerminates) {
  // The exception leaves the worker and reaches std::terminate, whose message names the exception
  // type.
  EXPECT_DEATH(
      {
        Queue::makeSerial("org.test.throw")->async([] { throw std::runtime_error("boom"); });
        Semaphore().wait();
      },
      "runtime_error");
}

}  // namespace
}  // namespace platform::dispatch
