// The system-service wrappers: queues, main-queue helpers, timers,
// notifications, threads, process facts, randomness and byte counts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/system/bundle.h"
#include "telemetry/rurere/core/byte_count_formatter.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/notification_center_wrapper.h"
#include "telemetry/rurere/core/process_info_wrapper.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/core/timer_factory.h"
#include "tests/support/wait.h"

namespace rurere {
namespace {

namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;
using pexamo::test::pumpMainQueueUntil;
using pexamo::test::waitUntil;

// The default is serial, and the ordering checks in the next test depend on that.
TEST(DispatchQueueWrapperTest, DefaultQueueIsSerialAndNamed) {
  const RurereDispatchQueueWrapper wrapper;
  EXPECT_EQ(wrapper.queue()->label(), "rurere-default");
  EXPECT_EQ(wrapper.queue()->kind(), dispatch::QueueKind::serial);
  const RurereDispatchQueueWrapper named("rurere-test", dispatch::QueueKind::concurrent);
  EXPECT_EQ(named.queue()->label(), "rurere-test");
  EXPECT_EQ(named.queue()->kind(), dispatch::QueueKind::concurrent);
}

// The queue is serial, so the empty dispatchSync() at the end returns only after all 50 blocks
// have run. From then on the order can be read without the lock, and the captured locals are no
// longer in use.
TEST(DispatchQueueWrapperTest, AsyncWorkRunsOnTheQueueInOrder) {
  RurereDispatchQueueWrapper wrapper;
  std::mutex mutex;
  std::vector<int> order;
  // Starts true and can only be turned false, so a single block that ran off the queue is enough
  // to fail the test.
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 50; ++i) {
    wrapper.dispatchAsyncWithBlock([&, i] {
      if (!wrapper.queue()->isCurrent()) onQueue = false;
      const std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  wrapper.dispatchSync([] {});
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(onQueue);
}

// On the main thread nothing is queued: the blocks run inside the call, so plain bools suffice,
// and even a timeout of 0.0 reports success.
TEST(DispatchQueueWrapperTest, MainQueueHelpers) {
  RurereDispatchQueueWrapper wrapper;
  // On the main thread both helpers run at once.
  bool ranNow = false;
  wrapper.dispatchOnMainQueue([&] { ranNow = true; });
  EXPECT_TRUE(ranNow);
  bool syncRan = false;
  EXPECT_TRUE(wrapper.dispatchSyncOnMainQueue([&] { syncRan = true; }, 0.0));
  EXPECT_TRUE(syncRan);

  // From another thread they go through the main queue.
  std::atomic<bool> asyncOnMain{false};
  std::atomic<bool> helperOnMain{false};
  std::atomic<bool> syncOnMain{false};
  std::atomic<bool> syncAnswer{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    wrapper.dispatchAsyncOnMainQueue([&] { asyncOnMain = dispatch::mainqueue::isMainThread(); });
    wrapper.dispatchOnMainQueue([&] { helperOnMain = dispatch::mainqueue::isMainThread(); });
    // Has no timeout, so the worker is stuck here unless the main thread pumps. The two blocks
    // queued before it have run by the time it returns, as the main queue works in order.
    wrapper.dispatchSyncOnMainQueue([&] { syncOnMain = dispatch::mainqueue::isMainThread(); });
    syncAnswer = wrapper.dispatchSyncOnMainQueue([] {}, 30.0);
    done = true;
  });
  // Pumping has to come before join(): joining first would block the main thread while the worker
  // waits for it.
  EXPECT_TRUE(pumpMainQueueUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(asyncOnMain);
  EXPECT_TRUE(helperOnMain);
  EXPECT_TRUE(syncOnMain);
  EXPECT_TRUE(syncAnswer);
}

// Joining without pumping keeps the main queue still, so the 0.05 second wait runs out and the
// call answers false. A timeout does not withdraw the block, so whatever it refers to must stay
// alive until it has run; the final pump also takes care of that for `ran`.
TEST(DispatchQueueWrapperTest, SyncOnMainQueueTimesOutWhileTheMainThreadIsBusy) {
  RurereDispatchQueueWrapper wrapper;
  std::atomic<bool> ran{false};
  // Starts true, so that the false seen below can only come from the call.
  std::atomic<bool> answer{true};
  // The main thread does not pump while the worker waits.
  std::thread worker([&] { answer = wrapper.dispatchSyncOnMainQueue([&] { ran = true; }, 0.05); });
  worker.join();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(ran);
  // The block still runs once the main queue is pumped.
  EXPECT_TRUE(pumpMainQueueUntil([&] { return ran.load(); }));
}

// The cancelled block was due first, at 0.01 seconds, and the other two at 0.02. Once their sum is
// 1 + 10 = 11, both have run once, and a cancelled block that ignored its flag would normally have
// shown up already.
TEST(DispatchQueueWrapperTest, DelayedAndCancelledBlocks) {
  RurereDispatchQueueWrapper wrapper;
  std::atomic<int> ran{0};
  std::atomic<bool> cancelledRan{false};
  const auto cancelled = wrapper.createDispatchBlock([&] { cancelledRan = true; });
  ASSERT_NE(cancelled, nullptr);
  wrapper.dispatchAfter(0.01, cancelled);
  wrapper.dispatchCancel(cancelled);
  // Cancelling null has to be accepted, because createDispatchBlock() gives null when it is handed
  // no block, as checked below.
  wrapper.dispatchCancel(nullptr);
  wrapper.dispatchAfter(0.02, [&] { ran += 1; });
  const auto kept = wrapper.createDispatchBlock([&] { ran += 10; });
  wrapper.dispatchAfter(0.02, kept);
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 11; }));
  wrapper.dispatchSync([] {});
  EXPECT_FALSE(cancelledRan);
  EXPECT_TRUE(cancelled->isCancelled());
  EXPECT_EQ(wrapper.createDispatchBlock(nullptr), nullptr);
}

// Eight threads race for one token. One runs the block while the others wait for it to end, so all
// eight see runs == 1 on returning. If latecomers returned early, they would read 0 and sawDone
// would stay below 8.
TEST(DispatchQueueWrapperTest, DispatchOnceRunsOncePerTokenAcrossThreads) {
  RurereDispatchQueueWrapper wrapper;
  RurereDispatchOnceToken token;
  std::atomic<int> runs{0};
  std::atomic<int> sawDone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      wrapper.dispatchOnce(token, [&] {
        std::this_thread::sleep_for(5ms);  // let the others arrive while it runs
        runs += 1;
      });
      // Whoever returns sees the block finished.
      if (runs.load() == 1) sawDone += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawDone, 8);
  wrapper.dispatchOnce(token, [&] { runs += 1; });
  EXPECT_EQ(runs, 1);
  // Resetting the token makes it fresh, so the next call runs its block again and the count goes
  // to 2.
  token.reset();
  wrapper.dispatchOnce(token, [&] { runs += 1; });
  EXPECT_EQ(runs, 2);
}

// Waiting on a serial queue from one of its own blocks could never end, so the wrapper has to stop
// the process instead of hanging. The empty pattern accepts whatever is printed; only the death
// itself is checked.
TEST(DispatchQueueWrapperDeathTest, SyncFromItsOwnSerialQueueIsFatal) {
  EXPECT_DEATH(
      {
        RurereDispatchQueueWrapper wrapper;
        wrapper.dispatchSync([&] { wrapper.dispatchSync([] {}); });
      },
      "");
}

// The source ticks at once and then at its interval until it is cancelled. To show that it really
// stopped, a second source with the same interval acts as the clock, instead of a fixed sleep.
TEST(DispatchSourceWrapperTest, FiresAtOnceThenRepeatsUntilCancelled) {
  RurereDispatchFactory factory;
  std::atomic<int> fired{0};
  const auto source = factory.sourceWithInterval(5'000'000, 1'000'000, "rurere-timer-test",
                                                 dispatch::QueueKind::serial, [&] { fired += 1; });
  EXPECT_EQ(source->queueWrapper()->queue()->label(), "rurere-timer-test");
  EXPECT_TRUE(waitUntil([&] { return fired.load() >= 3; }));
  source->cancel();
  // A tick may already be running when cancel() returns. Waiting on the source's serial queue lets
  // it finish, so the count read next is final.
  source->queueWrapper()->dispatchSync([] {});
  const int after = fired.load();
  // Another source of the same interval shows that time passed meanwhile.
  std::atomic<int> clock{0};
  const auto witness = factory.sourceWithInterval(5'000'000, 0, "rurere-timer-witness",
                                                  dispatch::QueueKind::serial, [&] { clock += 1; });
  // The first tick comes at once, so four ticks cover three full intervals, in which an
  // uncancelled source would have fired again.
  EXPECT_TRUE(waitUntil([&] { return clock.load() >= 4; }));
  witness->cancel();
  // A tick that began before the cancel still finishes on the witness's
  // queue; it must not count into `clock` once the test has returned.
  witness->queueWrapper()->dispatchSync([] {});
  EXPECT_EQ(fired.load(), after);
}

TEST(DispatchFactoryTest, MakesQueues) {
  RurereDispatchFactory factory;
  const auto queue = factory.queueWithName("rurere-made", dispatch::QueueKind::serial);
  EXPECT_EQ(queue->queue()->label(), "rurere-made");
}

// A one-shot timer becomes invalid by itself after firing, while a repeating one goes on until
// invalidated, here from inside its own third call. Plain ints are enough, as the blocks run on
// the main thread while it pumps.
TEST(TimerFactoryTest, TimersFireOnTheMainThread) {
  RurereNSTimerFactory factory;
  int oneShot = 0;
  int repeating = 0;
  bool mainThread = true;
  const auto once = factory.scheduledTimerWithTimeInterval(0.005, false, [&](RurereTimer&) {
    ++oneShot;
    mainThread = mainThread && dispatch::mainqueue::isMainThread();
  });
  const auto again = factory.scheduledTimerWithTimeInterval(0.005, true, [&](RurereTimer& timer) {
    if (++repeating == 3) timer.invalidate();
  });
  EXPECT_TRUE(pumpMainQueueUntil([&] { return oneShot == 1 && repeating == 3; }));
  // Pumps for about six more intervals, so that a surplus firing of either timer would change the
  // counts.
  dispatch::mainqueue::runFor(30ms);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(repeating, 3);
  EXPECT_FALSE(once->isValid());
  EXPECT_FALSE(again->isValid());
  EXPECT_TRUE(mainThread);
}

// Collects log lines under a lock, since the warning is logged on another thread. The test reads
// them without it, but only after joining that thread.
class CollectingOutput final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& line) override {
    const std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Runs in a child process, so the changed log output and level do not leak into other tests. The
// verdict comes back as the exit status: 0 only if exactly one line was logged and it holds the
// expected prefix and text.
TEST(TimerFactoryTest, SchedulingOffTheMainThreadWarns) {
  EXPECT_EXIT(
      {
        auto output = std::make_shared<CollectingOutput>();
        RurereLog::setLogOutput(output);
        RurereLog::configure(true, RurereEventLevel::debug);
        RurereNSTimerFactory factory;
        std::shared_ptr<RurereTimer> timer;
        std::thread([&] {
          timer = factory.scheduledTimerWithTimeInterval(60, false, [](RurereTimer&) {});
        }).join();
        timer->invalidate();
        const bool warned = output->lines.size() == 1 &&
                            output->lines[0].find("[Rurere] [warning] [timer_factory:") == 0 &&
                            output->lines[0].find(
                                "] Timers must be scheduled from the main thread, or they may "
                                "never fire. See the attribute on the declaration in "
                                "NSTimer.h.") != std::string::npos;
        _exit(warned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NotificationCenterWrapperTest, ObserversAreRemovedByOwnerNameAndSender) {
  RurereNSNotificationCenterWrapper wrapper(platform::NotificationCenter::make());
  int a = 0, b = 0, c = 0, senderOnly = 0;
  // Owners are told apart by address and not by value, so two ints that are both 0 count as
  // different owners.
  const int ownerA = 0, ownerB = 0;
  auto sender = std::make_shared<int>(1);
  auto otherSender = std::make_shared<int>(2);
  wrapper.addObserver(&ownerA, "one", [&](const platform::Notification&) { ++a; });
  wrapper.addObserver(&ownerA, "two", [&](const platform::Notification&) { ++b; });
  wrapper.addObserver(&ownerB, "one", [&](const platform::Notification&) { ++c; });
  wrapper.addObserver(
      &ownerB, "one", [&](const platform::Notification&) { ++senderOnly; }, sender);

  // "one" is posted three times with different senders. Observers without a sender filter count
  // all three, while the filtered one counts only the post whose sender matches, hence 3, 3 and 1.
  wrapper.postNotificationName("one");
  wrapper.postNotificationName("one", sender);
  wrapper.postNotificationName("one", otherSender);
  wrapper.postNotificationName("two");
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(senderOnly, 1);

  // Naming the sender removes only the registration made with it. The same owner's unfiltered
  // observer of "one" stays, so c still rises to 4.
  wrapper.removeObserver(&ownerB, "one", sender);
  wrapper.postNotificationName("one", sender);
  EXPECT_EQ(senderOnly, 1);
  EXPECT_EQ(a, 4);
  EXPECT_EQ(c, 4);

  // Removing by owner and name leaves this owner's "two" in place, so b rises to 2 while a stays
  // at 4. The other owner is untouched, and c reaches 5.
  wrapper.removeObserver(&ownerA, "one");
  wrapper.postNotificationName("one");
  wrapper.postNotificationName("two");
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 5);

  // With the owner alone, all its remaining registrations go, whatever their name.
  wrapper.removeObserver(&ownerA);
  wrapper.removeObserver(&ownerB);
  wrapper.postNotificationName("one");
  wrapper.postNotificationName("two");
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 5);
}

TEST(NotificationCenterWrapperTest, DefaultCentreAndApplicationNames) {
  RurereNSNotificationCenterWrapper wrapper;
  EXPECT_EQ(wrapper.center(), platform::NotificationCenter::defaultCenter());
  EXPECT_EQ(RurereNSNotificationCenterWrapper::didBecomeActiveNotificationName(),
            "NSApplicationDidBecomeActiveNotification");
  EXPECT_EQ(RurereNSNotificationCenterWrapper::willResignActiveNotificationName(),
            "NSApplicationWillResignActiveNotification");
  EXPECT_EQ(RurereNSNotificationCenterWrapper::willTerminateNotificationName(),
            "NSApplicationWillTerminateNotification");
  int seen = 0;
  const int owner = 0;
  wrapper.addObserver(&owner, RurereNSNotificationCenterWrapper::willTerminateNotificationName(),
                      [&](const platform::Notification&) { ++seen; });
  // Posts straight to the shared centre, not through the wrapper, to show that the wrapper's
  // observers are really registered there. Delivery is synchronous, so the count can be checked on
  // the next line.
  platform::NotificationCenter::defaultCenter()->post("NSApplicationWillTerminateNotification");
  EXPECT_EQ(seen, 1);
  // The default centre outlives this test, so the observer, which refers to a local, must not stay
  // behind.
  wrapper.removeObserver(&owner);
}

// The centre is held outside the inner scope and survives the wrapper. The post inside is counted
// and the one after the wrapper's destruction is not, so the total stays at 1.
TEST(NotificationCenterWrapperTest, DestroyingTheWrapperRemovesItsObservers) {
  auto center = platform::NotificationCenter::make();
  int seen = 0;
  {
    RurereNSNotificationCenterWrapper wrapper(center);
    const int owner = 0;
    wrapper.addObserver(&owner, "n", [&](const platform::Notification&) { ++seen; });
    center->post("n");
  }
  center->post("n");
  EXPECT_EQ(seen, 1);
}

TEST(ThreadWrapperTest, OnMainThreadAndSleep) {
  bool ranNow = false;
  RurereThreadWrapper::onMainThread([&] { ranNow = true; });
  EXPECT_TRUE(ranNow);
  std::atomic<bool> ranOnMain{false};
  // The main thread joins here without pumping. onMainThread() must therefore queue its block and
  // return without waiting for it, or this would deadlock; the block runs in the pump below.
  std::thread([&] {
    RurereThreadWrapper::onMainThread([&] { ranOnMain = dispatch::mainqueue::isMainThread(); });
  }).join();
  EXPECT_TRUE(pumpMainQueueUntil([&] { return ranOnMain.load(); }));

  RurereThreadWrapper wrapper;
  wrapper.sleepForTimeInterval(0.001);
  wrapper.sleepForTimeInterval(-1);  // returns at once
  // These two calls have no result to check; they only have to return normally.
  wrapper.threadStarted(1);
  wrapper.threadFinished(1);
}

TEST(ProcessInfoWrapperTest, DescribesThisProgram) {
  // The comparison of addresses shows that shared() hands out one and the same object.
  auto& info = RurereNSProcessInfoWrapper::shared();
  EXPECT_EQ(&info, &RurereNSProcessInfoWrapper::shared());
  const auto bundle = platform::system::mainBundle();
  EXPECT_EQ(info.processPath(), bundle.executablePath.string());
  EXPECT_EQ(info.processDirectoryPath(), bundle.executablePath.parent_path().string());
  // Ties the check to the name of the test program: renaming the executable means changing this
  // string too.
  EXPECT_NE(info.processPath().find("rurere_test"), std::string::npos);
  EXPECT_GE(info.processorCount(), 1u);
}

// The draws must equal the C library's bit for bit, hence EXPECT_EQ on doubles. Both are drawn in
// turn, so the generator must also keep its own state: if it used the library's global one, each
// draw would advance the other and the values would differ.
TEST(RandomTest, FollowsTheDrand48SequenceOfItsSeed) {
  RurereRandom random(1234567);
  srand48(1234567);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(random.nextNumber(), drand48()) << i;
}

TEST(RandomTest, DrawsLieInTheUnitInterval) {
  RurereRandom random;
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    const double x = random.nextNumber();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    sum += x;
  }
  // The mean of 10,000 uniform draws has a standard deviation of about 0.29 / 100 = 0.003, so a
  // tolerance of 0.05 will not fail by chance, yet catches a clearly skewed generator.
  EXPECT_NEAR(sum / 10000, 0.5, 0.05);
}

// Fractions are dropped: 1536 / 1024 = 1.5 gives "1 KB", and 1048575, one byte short of a
// megabyte, gives "1,023 KB". GB is the largest unit, so 1024 GB is written as "1,024 GB" with
// grouped digits. There is no singular form: one byte is "1 bytes".
TEST(ByteCountFormatterTest, PowersOf1024CutNotRounded) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1 KB"},
      {1536, "1 KB"},
      {2047, "1 KB"},
      {1048575, "1,023 KB"},
      {1048576, "1 MB"},
      {1073741823, "1,023 MB"},
      {1073741824, "1 GB"},
      {1099511627776ull, "1,024 GB"},
      {4398046511104ull, "4,096 GB"},
      {18446744073709551615ull, "17,179,869,184 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RurereByteCountFormatter::bytesCountDescription(c.bytes), c.text) << c.bytes;
  }
}

// Domain and numeric codes are pinned here, so renumbering the enum fails this test. An error made
// from a description alone has no underlying error.
TEST(ErrorsTest, DomainCodesAndDescriptions) {
  const auto plain = error_with_description(RurereError::invalidDsn, "Bad DSN");
  EXPECT_EQ(plain.domain(), "RurereErrorDomain");
  EXPECT_EQ(plain.code(), 100);
  EXPECT_EQ(plain.localizedDescription(), "Bad DSN");
  EXPECT_FALSE(plain.underlyingError().has_value());

  const auto cause = platform::Error::posix(ENOENT);
  const auto wrapped = error_with_underlying_error(RurereError::fileIO, "Could not move", cause);
  EXPECT_EQ(wrapped.code(), 108);
  EXPECT_EQ(wrapped.localizedDescription(), "Could not move");
  ASSERT_TRUE(wrapped.underlyingError().has_value());
  EXPECT_EQ(*wrapped.underlyingError(), cause);

  // The system's text for the number is added in parentheses. An unknown number such as 99999
  // still gives a readable message; the exact wording is the C library's.
  const auto kernel = error_with_kern_return(RurereError::kernel, "task_info failed", ESRCH);
  EXPECT_EQ(kernel.code(), 109);
  EXPECT_EQ(kernel.localizedDescription(), "task_info failed (No such process)");
  EXPECT_EQ(error_with_kern_return(RurereError::kernel, "x", 99999).localizedDescription(),
            "x (Unknown error 99999)");
}

}  // namespace
}  // namespace rurere
