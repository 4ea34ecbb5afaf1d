/*
 * Checks when a TimerSource fires and when it stays silent, using handlers that run on a serial
 * queue. The test thread sets a timer up, blocks on a Semaphore that a handler signals, then lets
 * extra time pass through letTimersRun so that an unwanted fire would show in the counts. Counters
 * are atomic because the queue writes them while the test thread reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using testing::eventually;
using testing::flush;
using testing::kLong;
using std::chrono_literals::operator""ms;

// Gives timers a chance to misbehave: waits until a probe delay has passed on
// the timer thread and the queue has run what was queued before.
void letTimersRun(const QueuePtr& queue, Clock::duration delay) {
  Semaphore probe;
  queue->asyncAfter(delay, [&] { probe.signal(); });
  // A fatal assertion leaves only this helper: a timeout marks the test as failed, but the caller
  // carries on with its next line.
  ASSERT_TRUE(probe.waitFor(kLong));
}

TEST(TimerSourceTest, OneShotFiresOnceOnItsQueue) {
  const auto queue = Queue::makeSerial("timer-once");
  const auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{false};
  Semaphore firedOnce;
  timer->setEventHandler([&] {
    onQueue = queue->isCurrent();
    ++fired;
    firedOnce.signal();
  });
  timer->schedule(5ms);
  timer->resume();
  ASSERT_TRUE(firedOnce.waitFor(kLong));
  // Waits six times the 5ms delay, so a timer that wrongly repeated would have raised the count
  // above 1.
  letTimersRun(queue, 30ms);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(onQueue);
}

TEST(TimerSourceTest, CreatedSuspendedAndFiresOnlyAfterResume) {
  const auto queue = Queue::makeSerial("timer-suspended");
  const auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  Semaphore firedOnce;
  timer->setEventHandler([&] {
    ++fired;
    firedOnce.signal();
  });
  timer->schedule(1ms);
  // The 1ms deadline passes while the timer is still suspended. The later resume must deliver that
  // fire without another schedule call.
  letTimersRun(queue, 30ms);
  EXPECT_EQ(fired, 0);
  timer->resume();
  ASSERT_TRUE(firedOnce.waitFor(kLong));
  EXPECT_EQ(fired, 1);
}

TEST(TimerSourceTest, RepeatingTimerStopsOnCancelAndRunsItsCancelHandlerOnce) {
  const auto queue = Queue::makeSerial("timer-repeat");
  const auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> firedAfterCancel{false};
  Semaphore thirdFire;
  Semaphore cancelDone;
  timer->setEventHandler([&] {
    // Event and cancel handlers share one serial queue and so never overlap: a fire that sees a
    // non-zero count really came after the cancel handler.
    if (cancelled > 0) firedAfterCancel = true;
    // Signals on the third fire alone, though the timer may go on firing until the cancel takes
    // hold.
    if (++fired == 3) thirdFire.signal();
  });
  timer->setCancelHandler([&] {
    ++cancelled;
    cancelDone.signal();
  });
  timer->schedule(1ms, 2ms);
  timer->resume();
  ASSERT_TRUE(thirdFire.waitFor(kLong));
  timer->cancel();
  // The repeated cancel must not run the handler again, which the count of 1 below confirms.
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  ASSERT_TRUE(cancelDone.waitFor(kLong));
  // Taken as a snapshot rather than assumed to be 3, since more fires may have run between the
  // signal and the cancel.
  const int firedAtCancel = fired;
  letTimersRun(queue, 30ms);
  EXPECT_EQ(fired, firedAtCancel);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(firedAfterCancel);
  // Rescheduling a cancelled timer does nothing.
  timer->schedule(0ms, 1ms);
  letTimersRun(queue, 20ms);
  EXPECT_EQ(fired, firedAtCancel);
}

TEST(TimerSourceTest, TimerCancelledBeforeItsDeadlineNeverFires) {
  const auto queue = Queue::makeSerial("timer-cancelled");
  const auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  Semaphore cancelDone;
  timer->setEventHandler([&] { ++fired; });
  timer->setCancelHandler([&] { cancelDone.signal(); });
  // The deadline leaves room for a slow machine between resume and cancel.
  timer->schedule(100ms);
  timer->resume();
  timer->cancel();
  ASSERT_TRUE(cancelDone.waitFor(kLong));
  // Outlasts the 100ms deadline, so a fire that survived the cancel would be counted.
  letTimersRun(queue, 150ms);
  EXPECT_EQ(fired, 0);
}

TEST(TimerSourceTest, RescheduleReplacesTheEarlierDeadline) {
  const auto queue = Queue::makeSerial("timer-reschedule");
  const auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  Semaphore firedOnce;
  timer->setEventHandler([&] {
    ++fired;
    firedOnce.signal();
  });
  // This deadline is as long as the wait below, so a prompt fire has to come from the second
  // schedule call.
  timer->schedule(kLong);
  timer->resume();
  timer->schedule(1ms);
  ASSERT_TRUE(firedOnce.waitFor(kLong));
  letTimersRun(queue, 20ms);
  EXPECT_EQ(fired, 1);
}

TEST(TimerSourceTest, ReleasedTimerStopsFiring) {
  const auto queue = Queue::makeSerial("timer-released");
  auto timer = TimerSource::make(queue);
  std::atomic<int> fired{0};
  Semaphore firedOnce;
  timer->setEventHandler([&] {
    if (++fired == 1) firedOnce.signal();
  });
  timer->schedule(1ms, 1ms);
  timer->resume();
  ASSERT_TRUE(firedOnce.waitFor(kLong));
  // Observes the timer without keeping it alive. Expiry is polled because something else may hold
  // a reference briefly after the reset.
  const std::weak_ptr<TimerSource> weak = timer;
  timer.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  // Lets handlers already queued finish, so that the count read next is final.
  flush(queue);
  const int firedAtRelease = fired;
  letTimersRun(queue, 20ms);
  EXPECT_EQ(fired, firedAtRelease);
}

}  // namespace
}  // namespace platform::dispatch
