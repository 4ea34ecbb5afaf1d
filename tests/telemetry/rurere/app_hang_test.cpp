// App-hang tracking against the real main queue: the test runs on the main
// thread, pumps the main queue where the main thread is "responsive" and
// blocks it in a named function where it "hangs". Progress is followed by
// counting the watchdog's ticks (its sleeps), never by elapsed time.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/integrations/anr_tracker.h"
#include "telemetry/rurere/integrations/anr_tracking_integration.h"
#include "telemetry/rurere/threads/thread_inspector.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/collected_log.h"

extern "C" {
// Where the main thread hangs: blocked until its pipe is written. Under
// ThreadSanitizer in poll(2), where its runtime delivers the inspector's stop
// signal at once (it holds it back in read(2)); elsewhere in read(2), whose
// frame-pointer chain leads back here. Exported and kept out of line so the
// hang's stack trace names it.
__attribute__((visibility("default"), noinline)) void integ_hang_blocking_function(int fd) {
#if defined(PEXAMO_TSAN)
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
#endif
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  asm volatile("" ::: "memory");
}
}

namespace rurere {
namespace {

using namespace std::chrono_literals;
constexpr auto kGenerous = std::chrono::seconds(20);

// Counts the watchdog's ticks and its threads; all waits are bounded.
class CountingThreadWrapper final : public RurereThreadWrapper {
 public:
  void sleepUnlessStopped(double seconds, std::stop_token stop) override {
    RurereThreadWrapper::sleepUnlessStopped(seconds, std::move(stop));
    const std::lock_guard lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
  }
  void threadStarted(std::uint64_t) override {
    const std::lock_guard lock(mutex_);
    ++started_;
    changed_.notify_all();
  }
  void threadFinished(std::uint64_t) override {
    const std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  int sleeps() const { return read(sleeps_); }
  int started() const { return read(started_); }
  int finished() const { return read(finished_); }
  // Blocks the calling thread (the main thread, when the test wants it to
  // hang without a stack of its own) until the watchdog has ticked `count`
  // times in all.
  bool waitForSleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return sleeps_ >= count; });
  }
  bool waitForFinished(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return finished_ >= count; });
  }

 private:
  int read(const int& value) const {
    const std::lock_guard lock(mutex_);
    return value;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;
  int started_ = 0;
  int finished_ = 0;
};

class Listener final : public RurereANRTrackerDelegate {
 public:
  void anrDetected() override { ++detected; }
  void anrStopped() override { ++stopped; }
  std::atomic<int> detected{0};
  std::atomic<int> stopped{0};
};

class CapturedEvents final : public RurereEventCapture {
 public:
  void captureEvent(const std::shared_ptr<RurereEvent>& event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::shared_ptr<RurereEvent>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  bool waitForEvents(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<RurereEvent>> events_;
};

class BackgroundCrashWrapper final : public RurereCrashWrapper {
 public:
  bool isApplicationInForeground() const override { return false; }
};

// A clock that jumps two time-outs ahead at every reading, as a machine
// waking from sleep looks to the watchdog.
class JumpingDateProvider final : public RurereCurrentDateProvider {
 public:
  explicit JumpingDateProvider(double jumpSeconds)
      : jump_(std::chrono::duration_cast<RurereDate::duration>(
            std::chrono::duration<double>(jumpSeconds))) {}
  RurereDate date() const override {
    const std::lock_guard lock(mutex_);
    offset_ += jump_;
    return RurereCurrentDateProvider::date() + offset_;
  }

 private:
  mutable std::mutex mutex_;
  RurereDate::duration jump_;
  mutable RurereDate::duration offset_{};
};

using LogLines = rurere::testing::CollectedLog;

// A pipe whose read end blocks the main thread until it is written (at the
// latest after a generous safety limit, so a broken tracker fails the test
// instead of hanging it).
class MainThreadBlocker final {
 public:
  MainThreadBlocker() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe";
  }
  ~MainThreadBlocker() {
    release();
    if (safety_.joinable()) safety_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Blocks until release() or the safety limit.
  void block() {
    safety_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kGenerous, [&] { return released_; })) {
        lock.unlock();
        writeByte();
      }
    });
    integ_hang_blocking_function(fds_[0]);
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
      changed_.notify_all();
    }
    writeByte();
  }

 private:
  void writeByte() {
    const char byte = 1;
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread safety_;
};

class AppHang : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { binary_image_cache_start(); }

  void SetUp() override {
    ASSERT_TRUE(platform::dispatch::mainqueue::isMainThread());
    RurereDependencyContainer::reset();
    container()->setThreadWrapper(threads_);
    previousDebug_ = RurereLog::isDebug();
    previousLevel_ = RurereLog::diagnosticLevel();
    RurereLog::setLogOutput(log_);
    RurereLog::configure(true, RurereEventLevel::debug);
  }
  void TearDown() override {
    // Whatever the test left on the main queue runs now, before the next test.
    platform::dispatch::mainqueue::drain();
    RurereLog::setLogOutput(nullptr);
    RurereLog::configure(previousDebug_, previousLevel_);
    RurereDependencyContainer::reset();
  }

  static std::shared_ptr<RurereDependencyContainer> container() {
    return RurereDependencyContainer::sharedInstance();
  }
  static RurereOptions optionsWithTimeout(double timeout) {
    RurereOptions options;
    options.appHangTimeoutInterval = timeout;
    options.debug = true;  // symbolicated stack traces
    return options;
  }
  // An integration that captures into events_, with stack traces from an
  // inspector that names functions.
  std::shared_ptr<RurereANRTrackingIntegration> installedIntegration(double timeout) {
    auto integration = std::make_shared<RurereANRTrackingIntegration>(
        events_, std::make_shared<RurereThreadInspector>(optionsWithTimeout(timeout)));
    EXPECT_TRUE(integration->installWithOptions(optionsWithTimeout(timeout)));
    return integration;
  }
  // Stops the tracker and waits until its thread has ended.
  void stopAndWait(const std::shared_ptr<RurereANRTracker>& tracker, int finishedCount = 1) {
    tracker->clear();
    ASSERT_TRUE(threads_->waitForFinished(finishedCount));
    EXPECT_EQ(tracker->state(), RurereANRTrackerState::notRunning);
  }

  std::shared_ptr<CountingThreadWrapper> threads_ = std::make_shared<CountingThreadWrapper>();
  std::shared_ptr<CapturedEvents> events_ = std::make_shared<CapturedEvents>();
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();

 private:
  bool previousDebug_ = false;
  RurereEventLevel previousLevel_ = RurereEventLevel::debug;
};

[[maybe_unused]] std::size_t hangIndexOfFunction(const RurereStacktrace& trace,
                                                 const std::string& name) {
  for (std::size_t i = 0; i < trace.frames.size(); ++i) {
    if (trace.frames[i]->function == name) return i;
  }
  return trace.frames.size();
}

TEST_F(AppHang, ABlockedMainThreadIsReportedOnceWithItsStack) {
  const auto integration = installedIntegration(0.5);
  const auto tracker = integration->tracker();
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker, container()->anrTracker()) << "the process's one tracker";
  auto stopped = std::make_shared<Listener>();
  tracker->addListener(stopped);

  // The hang outlasts the report by two more time-outs before it ends.
  MainThreadBlocker blocker;
  std::thread releaser([&] {
    if (!events_->waitForEvents(1)) return blocker.release();
    threads_->waitForSleeps(threads_->sleeps() + 10);
    blocker.release();
  });
  blocker.block();
  releaser.join();

  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return stopped->stopped.load() == 1; }))
      << "the main thread running again ends the hang";
  integration->uninstall();
  tracker->removeListener(stopped);
  ASSERT_TRUE(threads_->waitForFinished(1));

  const auto events = events_->events();
  ASSERT_EQ(events.size(), 1u) << "one hang, one report";
  EXPECT_EQ(stopped->detected.load(), 1);
  EXPECT_EQ(stopped->stopped.load(), 1);
  EXPECT_EQ(log_->count("ANR detected."), 1u);
  EXPECT_EQ(log_->count("ANR stopped."), 1u);

  const auto& event = *events[0];
  EXPECT_EQ(event.level, RurereEventLevel::error);
  ASSERT_TRUE(event.exceptions.has_value());
  ASSERT_EQ(event.exceptions->size(), 1u);
  const auto& exception = *event.exceptions->front();
  EXPECT_EQ(exception.type, "App Hanging");
  EXPECT_EQ(exception.value, "App hanging for at least 500 ms.");
  ASSERT_NE(exception.mechanism, nullptr);
  EXPECT_EQ(exception.mechanism->type, "AppHang");

  ASSERT_TRUE(event.threads.has_value());
  ASSERT_GE(event.threads->size(), 2u) << "the watchdog is listed too";
  std::string listed;
  for (const auto& thread : *event.threads) {
    listed += thread->name.value_or("?") + (thread->isMain == true ? " (main) " : " ");
  }
  const auto& main = *event.threads->front();
  EXPECT_EQ(main.isMain, true) << listed;
  EXPECT_EQ(main.current, true);
  for (std::size_t i = 1; i < event.threads->size(); ++i) {
    EXPECT_EQ((*event.threads)[i]->current, false) << i;
  }
  ASSERT_NE(main.stacktrace, nullptr);
  EXPECT_EQ(exception.stacktrace, main.stacktrace);
  EXPECT_EQ(exception.stacktrace->snapshot, true);
#if !defined(PEXAMO_TSAN)
  // ThreadSanitizer's system-call wrappers keep no frame-pointer chain, so
  // there the walk from inside the blocked call ends before the caller.
  EXPECT_LT(hangIndexOfFunction(*main.stacktrace, "integ_hang_blocking_function"),
            main.stacktrace->frames.size())
      << "the main thread's trace names where it hangs";
#endif

  bool watchdogListed = false;
  for (const auto& thread : *event.threads) {
    watchdogListed =
        watchdogListed || thread->name == std::string(kANRTrackerThreadName).substr(0, 15);
  }
  EXPECT_TRUE(watchdogListed);
}

TEST_F(AppHang, AResponsiveMainThreadIsNeverReported) {
  const auto integration = installedIntegration(0.5);
  // Three time-outs' worth of ticks while the main queue is pumped.
  EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return threads_->sleeps() >= 15; }));
  stopAndWait(integration->tracker());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(log_->count("ANR detected."), 0u);
}

TEST_F(AppHang, AWatchdogThatWakesFarTooLateIgnoresTheTick) {
  container()->setDateProvider(std::make_shared<JumpingDateProvider>(2 * 0.5));
  const auto integration = installedIntegration(0.5);
  // The main thread waits here without pumping: a hang, if the ticks counted.
  ASSERT_TRUE(threads_->waitForSleeps(12));
  stopAndWait(integration->tracker());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_GE(log_->count("Ignoring ANR because the delta is too big: "), 10u);
}

TEST_F(AppHang, AHangInTheBackgroundIsNotReportedButStillEnds) {
  container()->setCrashWrapper(std::make_shared<BackgroundCrashWrapper>());
  const auto tracker = container()->getANRTracker(0.5);
  auto listener = std::make_shared<Listener>();
  tracker->addListener(listener);
  ASSERT_TRUE(threads_->waitForSleeps(12));  // the main thread does not pump
  EXPECT_EQ(listener->detected.load(), 0);
  EXPECT_EQ(log_->count("Ignoring ANR because the app is in the background"), 1u);
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return listener->stopped.load() == 1; }));
  stopAndWait(tracker);
  EXPECT_EQ(listener->stopped.load(), 1);
}

TEST_F(AppHang, TheWatchdogRunsWhileItHasListeners) {
  const auto tracker = container()->getANRTracker(0.5);
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::notRunning);
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  tracker->addListener(first);
  tracker->addListener(second);
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return threads_->sleeps() >= 1; }, kGenerous));
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::running);
  EXPECT_EQ(threads_->started(), 1) << "one thread for all listeners";

  tracker->removeListener(first);
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::running);
  tracker->removeListener(second);
  EXPECT_EQ(log_->count("Stopping ANR detection"), 1u);
  EXPECT_EQ(threads_->finished(), 1) << "the last removal returns once the watchdog has ended";
  ASSERT_TRUE(threads_->waitForFinished(1));
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::notRunning);

  // A new listener after the end starts a new thread.
  tracker->addListener(first);
  ASSERT_TRUE(
      pexamo::test::pumpMainQueueUntil([&] { return threads_->started() == 2; }, kGenerous));
  stopAndWait(tracker, 2);
}

TEST_F(AppHang, ReleasedListenersDisappearAndStopTheWatchdogWithTheLastRemoval) {
  const auto tracker = container()->getANRTracker(0.5);
  auto kept = std::make_shared<Listener>();
  {
    auto released = std::make_shared<Listener>();
    tracker->addListener(released);
    tracker->addListener(kept);
    EXPECT_EQ(tracker->listenerCount(), 2u);
  }
  EXPECT_EQ(tracker->listenerCount(), 1u);
  tracker->removeListener(kept);
  EXPECT_EQ(tracker->listenerCount(), 0u);
  ASSERT_TRUE(threads_->waitForFinished(1));
}

TEST_F(AppHang, ClearBeforeAnyListenerLeavesTheTrackerStopped) {
  const auto tracker = container()->getANRTracker(0.5);
  tracker->clear();
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::stopping);
  auto listener = std::make_shared<Listener>();
  tracker->addListener(listener);
  EXPECT_EQ(tracker->state(), RurereANRTrackerState::stopping) << "no watchdog starts";
  EXPECT_EQ(threads_->started(), 0);
}

TEST_F(AppHang, IntegrationFollowsTheOptionsAndUninstallsWhenReleased) {
  {
    RurereOptions options = optionsWithTimeout(0.5);
    options.enableAppHangTracking = false;
    const auto integration = std::make_shared<RurereANRTrackingIntegration>(events_);
    EXPECT_FALSE(integration->installWithOptions(options));
    options.enableAppHangTracking = true;
    options.appHangTimeoutInterval = 0;
    EXPECT_FALSE(integration->installWithOptions(options));
    EXPECT_EQ(container()->anrTracker(), nullptr) << "no tracker is made";
  }
  std::shared_ptr<RurereANRTracker> tracker;
  {
    const auto integration = installedIntegration(0.5);
    tracker = integration->tracker();
    EXPECT_EQ(tracker->timeoutInterval, 0.5);
    EXPECT_EQ(tracker->listenerCount(), 1u);
    ASSERT_TRUE(
        pexamo::test::pumpMainQueueUntil([&] { return threads_->started() == 1; }, kGenerous));
  }
  EXPECT_EQ(tracker->listenerCount(), 0u);
  EXPECT_NE(tracker->state(), RurereANRTrackerState::running);
  ASSERT_TRUE(threads_->waitForFinished(1));
}

TEST(AppHangEvent, MessageCarriesTheTimeoutInWholeMilliseconds) {
  struct Case {
    double timeout;
    const char* value;
  };
  for (const auto& c : {Case{2.0, "App hanging for at least 2000 ms."},
                        Case{1.5, "App hanging for at least 1500 ms."},
                        Case{0.0015, "App hanging for at least 1 ms."}}) {
    std::vector<std::shared_ptr<RurereThread>> threads = {std::make_shared<RurereThread>(0),
                                                          std::make_shared<RurereThread>(1)};
    threads[1]->current = true;
    const auto event = RurereANRTrackingIntegration::makeAppHangEvent(c.timeout, threads);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->exceptions->front()->value, c.value);
    EXPECT_EQ(threads[0]->current, true);
    EXPECT_EQ(threads[1]->current, false);
  }
  EXPECT_EQ(RurereANRTrackingIntegration::makeAppHangEvent(2.0, {}), nullptr);
}

}  // namespace
}  // namespace rurere
