/*
 * Detects a blocked main thread by counting: each pass of the watchdog loop adds one tick and
 * posts a block to the main queue that sets the count back to zero. A count that reaches the limit
 * means no posted block ran for the whole timeout, and the listeners are told. The first listener
 * starts the thread, and removing the last one stops it and joins it. Listeners are called from a
 * snapshot with no lock held, so a callback may itself add or remove listeners.
 */
#include "telemetry/rurere/integrations/anr_tracker.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/dispatch/library_thread.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

// With a timeout of 2 s the loop sleeps 0.4 s per pass. If the main thread blocks before the first
// post, the count is 5 on the fifth pass, and the test after that sleep reports the hang at about
// 2.0 s.
constexpr int kTicksPerTimeout = 5;

std::uint64_t nextThreadId() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool sameListener(const std::weak_ptr<RurereANRTrackerDelegate>& a,
                  const std::weak_ptr<RurereANRTrackerDelegate>& b) {
  // Compares ownership, not pointers, so an entry still matches after its listener has been
  // released, when lock() would give null.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

RurereANRTracker::RurereANRTracker(double timeoutInterval,
                                   std::shared_ptr<RurereCrashWrapper> crashWrapper,
                                   std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper,
                                   std::shared_ptr<RurereThreadWrapper> threadWrapper)
    : timeoutInterval(timeoutInterval),
      crashWrapper(std::move(crashWrapper)),
      dispatchQueueWrapper(std::move(dispatchQueueWrapper)),
      threadWrapper(std::move(threadWrapper)) {}

RurereANRTracker::~RurereANRTracker() {
  // The running thread owns the tracker: the last owner is the thread itself
  // or a thread that ended its work.
  if (!thread_.joinable()) return;
  // A thread can't join itself, and destroying a joinable std::thread terminates the process, so
  // here it is detached.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void RurereANRTracker::addListener(const std::shared_ptr<RurereANRTrackerDelegate>& listener) {
  if (!listener) return;
  const std::lock_guard listenersLock(listenersMutex_);
  const std::weak_ptr<RurereANRTrackerDelegate> weak = listener;
  std::erase_if(listeners_, [](const auto& entry) { return entry.expired(); });
  if (std::none_of(listeners_.begin(), listeners_.end(),
                   [&](const auto& entry) { return sameListener(entry, weak); })) {
    listeners_.push_back(weak);
  }
  // Held until the new thread is stored: detectANRs takes this lock first, so it can't begin
  // before thread_, stopSource_ and the state are set.
  const std::lock_guard stateLock(threadLock_);
  if (!listeners_.empty() && state_ == RurereANRTrackerState::notRunning) {
    // A thread stopped from a listener has ended its work by now.
    if (thread_.joinable()) thread_.join();
    state_ = RurereANRTrackerState::starting;
    // A stop request can't be withdrawn, so each run needs a new source; with the old one its
    // sleeps would get an already stopped token.
    stopSource_ = std::stop_source();
    thread_ = platform::startLibraryThread(kANRTrackerThreadName,
                                           [self = shared_from_this()] { self->detectANRs(); });
  }
}

void RurereANRTracker::removeListener(const std::weak_ptr<RurereANRTrackerDelegate>& listener) {
  bool none = false;
  {
    const std::lock_guard listenersLock(listenersMutex_);
    std::erase_if(listeners_, [&](const auto& entry) {
      return entry.expired() || sameListener(entry, listener);
    });
    none = listeners_.empty();
  }
  // Outside the listeners' lock: the watchdog takes it to call listeners.
  if (none) stop();
}

void RurereANRTracker::clear() {
  {
    const std::lock_guard listenersLock(listenersMutex_);
    listeners_.clear();
  }
  stop();
}

void RurereANRTracker::stop() {
  RURERE_LOG_INFO("Stopping ANR detection");
  std::thread ending;
  {
    const std::lock_guard stateLock(threadLock_);
    state_ = RurereANRTrackerState::stopping;
    stopSource_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      // Moved out so that the join happens without threadLock_, which the watchdog needs to read
      // the state and to finish. On the watchdog itself thread_ stays, and a later addListener
      // joins it.
      ending = std::move(thread_);
    }
  }
  if (ending.joinable()) ending.join();
}

RurereANRTrackerState RurereANRTracker::state() const {
  const std::lock_guard stateLock(threadLock_);
  return state_;
}

std::size_t RurereANRTracker::listenerCount() const {
  const std::lock_guard listenersLock(listenersMutex_);
  // Released listeners stay in the vector until the next add or remove, so its size could be too
  // high.
  return static_cast<std::size_t>(std::count_if(
      listeners_.begin(), listeners_.end(), [](const auto& entry) { return !entry.expired(); }));
}

void RurereANRTracker::detectANRs() {
  const std::uint64_t threadId = nextThreadId();
  std::stop_token stopToken;
  {
    const std::lock_guard stateLock(threadLock_);
    stopToken = stopSource_.get_token();
    threadWrapper->threadStarted(threadId);
    if (state_ != RurereANRTrackerState::starting) {
      // A stop came before the thread began.
      threadWrapper->threadFinished(threadId);
      return;
    }
    state_ = RurereANRTrackerState::running;
  }

  // Shared with the posted blocks because they may run after the loop has ended. Each run has its
  // own counters, so a late block from an earlier run can't reset the new one's.
  const auto run = std::make_shared<Run>();
  const double sleepInterval = timeoutInterval / kTicksPerTimeout;
  const auto dateProvider = RurereDependencyContainer::sharedInstance()->dateProvider();
  const auto timeout = std::chrono::duration_cast<RurereDate::duration>(
      std::chrono::duration<double>(timeoutInterval));
  const std::weak_ptr<RurereANRTracker> weakSelf = weak_from_this();

  while (state() == RurereANRTrackerState::running) {
    const RurereDate deadline = dateProvider->date() + timeout;
    run->ticksSinceUiUpdate.fetch_add(1, std::memory_order_acq_rel);

    dispatchQueueWrapper->dispatchAsyncOnMainQueue([run, weakSelf, wrapper = dispatchQueueWrapper] {
      run->ticksSinceUiUpdate.store(0, std::memory_order_release);
      // After a hang several blocks are waiting; the exchange lets just the first of them announce
      // the end.
      if (run->reported.exchange(false, std::memory_order_acq_rel)) {
        RURERE_LOG_WARNING("ANR stopped.");
        wrapper->dispatchAsyncWithBlock([weakSelf] {
          if (const auto self = weakSelf.lock()) self->ANRStopped();
        });
      }
    });

    threadWrapper->sleepUnlessStopped(sleepInterval, stopToken);

    const double delta = std::chrono::duration<double>(dateProvider->date() - deadline).count();
    // The deadline lies one timeout ahead, so delta is normally negative: about -1.6 after a 0.4 s
    // sleep with a timeout of 2 s. It reaches 2 only if the pass took 4 s or more, as when the
    // whole process was suspended, and that says nothing about the main thread.
    if (delta >= timeoutInterval) {
      char text[96];
      std::snprintf(text, sizeof text, "Ignoring ANR because the delta is too big: %f.", delta);
      RURERE_LOG_DEBUG(text);
      continue;
    }
    // The count keeps growing during a hang, so the flag is what limits it to one report.
    if (run->ticksSinceUiUpdate.load(std::memory_order_acquire) >= kTicksPerTimeout &&
        !run->reported.exchange(true, std::memory_order_acq_rel)) {
      if (crashWrapper->isApplicationInForeground()) {
        RURERE_LOG_WARNING("ANR detected.");
        ANRDetected();
      } else {
        RURERE_LOG_DEBUG("Ignoring ANR because the app is in the background");
      }
    }
  }

  const std::lock_guard stateLock(threadLock_);
  state_ = RurereANRTrackerState::notRunning;
  threadWrapper->threadFinished(threadId);
}

std::vector<std::shared_ptr<RurereANRTrackerDelegate>> RurereANRTracker::listenersSnapshot() {
  const std::lock_guard listenersLock(listenersMutex_);
  std::vector<std::shared_ptr<RurereANRTrackerDelegate>> snapshot;
  snapshot.reserve(listeners_.size());
  for (const auto& entry : listeners_) {
    // The strong references keep each listener alive until its callback has returned.
    if (auto listener = entry.lock()) snapshot.push_back(std::move(listener));
  }
  return snapshot;
}

void RurereANRTracker::ANRDetected() {
  for (const auto& listener : listenersSnapshot()) listener->anrDetected();
}

void RurereANRTracker::ANRStopped() {
  for (const auto& listener : listenersSnapshot()) listener->anrStopped();
}

}  // namespace rurere
