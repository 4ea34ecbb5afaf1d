#include "platform/dispatch/detail/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/futex.h"
#include "platform/dispatch/detail/immortal.h"
#include "platform/dispatch/detail/spin.h"
#include "platform/dispatch/detail/thread_context.h"
#include "platform/dispatch/detail/timer_thread.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/library_thread.h"
#include "platform/dispatch/worker_hooks.h"

namespace platform::dispatch::detail {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kMaxThreads = 256;
// Workers kept alive without work, so that bursts do not pay for thread creation.
constexpr unsigned kWarmThreads = 4;
constexpr auto kIdleExit = 5s;
// How long pending work may see no progress before the watchdog adds a worker.
constexpr auto kStallInterval = 50ms;
// How long the watchdog sleeps at most while nothing is pending; it is woken
// when work may stall, so this only bounds a wait that nothing ends.
constexpr auto kWatchdogNap = std::chrono::hours(1);
// How long an idle worker watches for new work before it parks: long enough
// for work that a just-finished job's successor submits at once, short
// enough that waiting for a reply from another thread is left to a wake-up.
constexpr auto kIdleSpin = 5us;

thread_local bool tWorker = false;
thread_local unsigned tBlockedDepth = 0;

std::atomic<bool (*)()> gPrepareWorker{nullptr};
std::atomic<void (*)()> gReleaseWorker{nullptr};

// Runs the preparation hook once per worker, before the first job after it
// was set, and its release when the worker ends.
class WorkerPreparation final {
 public:
  WorkerPreparation() = default;
  ~WorkerPreparation() {
    if (!owned_) return;
    if (const auto release = gReleaseWorker.load(std::memory_order_acquire)) release();
  }
  WorkerPreparation(const WorkerPreparation&) = delete;
  WorkerPreparation& operator=(const WorkerPreparation&) = delete;

  void beforeJob() {
    // A worker started before the crash recorder chose its parking signal
    // lets the signal in now, so that it can be parked like the others.
    catchUpWithParkingSignal();
    if (done_) return;
    const auto prepare = gPrepareWorker.load(std::memory_order_acquire);
    if (prepare == nullptr) return;
    done_ = true;
    owned_ = prepare();
  }

 private:
  bool done_ = false;
  bool owned_ = false;
};

}  // namespace

}  // namespace platform::dispatch::detail

namespace platform::dispatch {

void setWorkerThreadHooks(bool (*prepare)(), void (*release)()) {
  detail::gReleaseWorker.store(release, std::memory_order_release);
  detail::gPrepareWorker.store(prepare, std::memory_order_release);
}

void releaseIdleThreads() {
  detail::WorkerPool::instance().releaseIdleThreads();
  detail::TimerThread::instance().releaseIdleThread();
}

}  // namespace platform::dispatch

namespace platform::dispatch::detail {

WorkerPool& WorkerPool::instance() {
  static Immortal<WorkerPool> pool;
  return pool.get();
}

namespace {

// Made while the program loads, before any thread of it can fork: fork() runs
// only the handlers registered before it began, so a pool made by another
// thread during a fork would reach the child with its lock held, or with
// workers that are not there.
[[maybe_unused]] const bool gPoolBeforeFork = (WorkerPool::instance(), true);

}  // namespace

WorkerPool::WorkerPool() : maxBusy_(std::max(2u, std::thread::hardware_concurrency())) {
  pthread_atfork([] { instance().beforeFork(); }, [] { instance().afterForkInParent(); },
                 [] { instance().afterForkInChild(); });
  wakeOnParkingSignalChoice([] { instance().nudgeSleepers(); });
}

void WorkerPool::nudgeSleepers() {
  std::lock_guard lock(mutex_);
  if (watchdogStarted_) wakeWatchdogLocked();
  // A woken worker that finds no claim sleeps on; the lock keeps its slot.
  for (IdleSlot* slot : idle_) {
    if (slot->parked) futexWakeOne(slot->woken);
  }
}

void WorkerPool::beforeFork() {
  mutex_.lock();
}

void WorkerPool::afterForkInParent() {
  mutex_.unlock();
}

void WorkerPool::afterForkInChild() {
  // Nothing here allocates or waits (see the header); the lock is ours since
  // beforeFork().
  // Only the forking thread survives; if it is one of our workers, it stays one.
  threads_ = tWorker ? 1 : 0;
  blocked_ = tWorker && tBlockedDepth > 0 ? 1 : 0;
  idle_.clear();  // keeps its storage
  spinner_ = nullptr;
  watchdogStop_ = false;
  leaving_.store(0, std::memory_order_relaxed);
  // The next submit() starts a watchdog of the child's own; the parent's may
  // have slept on `watchdogWake_`, which holds no trace of it here.
  watchdogStarted_ = false;
  watchdogSleeping_ = false;
  mutex_.unlock();
}

bool WorkerPool::onWorker() {
  return tWorker;
}

WorkerPool::IdleSlot* WorkerPool::claimIdleLocked() {
  if (idle_.empty()) return nullptr;
  IdleSlot* slot = idle_.back();
  // The spinning worker takes work without a wake-up: it goes first.
  if (spinner_ != nullptr && spinner_ != slot) {
    const auto it = std::find(idle_.begin(), idle_.end(), spinner_);
    if (it != idle_.end()) {
      slot = spinner_;
      idle_.erase(it);
    } else {
      idle_.pop_back();
    }
  } else {
    idle_.pop_back();
  }
  slot->woken.store(1, std::memory_order_release);
  return slot;
}

void WorkerPool::submit(Entry job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!watchdogStarted_) {
    watchdogStarted_ = true;
    startLibraryThread("dispatch-watch", [this] {
      if (watchdogMain()) leftPool();
    }).detach();
  }
  if (IdleSlot* slot = claimIdleLocked()) {
    // A worker that still spins sees the claim by itself. A parked one is
    // woken after unlocking, so that it does not wake into our lock; the
    // slot outlives the notification (an exiting worker waits for it).
    const bool parked = slot->parked;
    if (parked) slot->notifying.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (parked) {
      futexWakeOne(slot->woken);
      slot->notifying.fetch_sub(1, std::memory_order_release);
    }
    return;
  }
  const unsigned before = threads_;
  growIfStarvedLocked();
  // Every worker is busy and we may not add one: only now can the pool stall,
  // so only now is the watchdog worth waking.
  if (threads_ == before && watchdogSleeping_) {
    watchdogSleeping_ = false;
    wakeWatchdogLocked();
  }
}

void WorkerPool::growIfStarvedLocked() {
  if (jobs_.empty() || !idle_.empty()) return;
  const unsigned busyUnblocked = threads_ - blocked_;
  if (busyUnblocked < maxBusy_ && threads_ < kMaxThreads) spawnLocked();
}

void WorkerPool::spawnLocked() {
  try {
    startLibraryThread("dispatch-worker", [this] {
      if (workerMain()) leftPool();
    }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // Out of threads: the existing workers will get to the work eventually.
    if (threads_ == 0) fatal("cannot start any worker thread for the global queue");
  }
}

void WorkerPool::enterBlocked() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  growIfStarvedLocked();
}

void WorkerPool::leaveBlocked() {
  std::lock_guard lock(mutex_);
  --blocked_;
}

void WorkerPool::releaseIdleThreads() {
  std::unique_lock lock(mutex_);
  lean_ = true;
  for (IdleSlot* slot : idle_) {
    // Under the lock: the slot's worker cannot leave before we unlock.
    slot->woken.store(kRetire, std::memory_order_release);
    futexWakeOne(slot->woken);
    leaving_.fetch_add(1, std::memory_order_relaxed);
  }
  idle_.clear();
  if (watchdogStarted_ && jobs_.empty() && !watchdogStop_) {
    watchdogStop_ = true;
    watchdogSleeping_ = false;
    leaving_.fetch_add(1, std::memory_order_relaxed);
    wakeWatchdogLocked();
  }
  lock.unlock();
  for (std::uint32_t left = leaving_.load(std::memory_order_acquire); left != 0;
       left = leaving_.load(std::memory_order_acquire)) {
    futexWait(leaving_, left, kWatchdogNap);
  }
}

void WorkerPool::wakeWatchdogIfEmptyLocked() {
  if (lean_ && threads_ == 0 && watchdogSleeping_) {
    watchdogSleeping_ = false;
    wakeWatchdogLocked();
  }
}

void WorkerPool::leftPool() {
  leaving_.fetch_sub(1, std::memory_order_release);
  futexWakeAll(leaving_);
}

bool WorkerPool::workerMain() {
  tWorker = true;
  const ScopedCurrent onGlobal(Queue::global().get());
  WorkerPreparation preparation;
  IdleSlot slot;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Entry job = jobs_.take_front();
      ++started_;
      lock.unlock();
      preparation.beforeJob();
      runEntry(job);
      job = Entry{};  // release what the job captured before taking the lock
      lock.lock();
      continue;
    }
    slot.woken.store(0, std::memory_order_relaxed);
    idle_.push_back(&slot);
    const auto woken = [&slot] { return slot.woken.load(std::memory_order_acquire) != 0; };
    if (spinner_ == nullptr) {
      spinner_ = &slot;
      lock.unlock();
      spinUntil(woken, kIdleSpin);
      lock.lock();
      spinner_ = nullptr;
      if (slot.woken.load(std::memory_order_acquire) == kRetire) break;
      if (woken()) continue;
    }
    slot.parked = true;
    lock.unlock();
    const auto deadline = Clock::now() + kIdleExit;
    for (auto now = Clock::now(); !woken() && now < deadline; now = Clock::now()) {
      futexWait(slot.woken, 0, deadline - now);
      catchUpWithParkingSignal();
    }
    lock.lock();
    slot.parked = false;
    if (slot.woken.load(std::memory_order_acquire) == kRetire) break;
    // A claim may have come after the timeout, before we took the lock.
    if (woken()) continue;
    // Timed out while still idle: nobody holds the slot.
    idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
    if (jobs_.empty() && (threads_ > kWarmThreads || lean_)) {
      --threads_;
      wakeWatchdogIfEmptyLocked();
      lock.unlock();
      // A submitter that woke this slot long ago may, in theory, not have
      // left its notify call yet; the slot dies with this frame.
      while (slot.notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
      return false;
    }
  }
  // Told to end; releaseIdleThreads() took the slot off the idle list.
  --threads_;
  growIfStarvedLocked();
  wakeWatchdogIfEmptyLocked();
  lock.unlock();
  while (slot.notifying.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return true;
}

void WorkerPool::napWatchdog(std::unique_lock<AdaptiveMutex>& lock, Clock::duration timeout) {
  // Read under the lock, which every change of the word holds: a wake-up
  // after unlocking makes the wait return at once.
  const std::uint32_t seen = watchdogWake_.load(std::memory_order_relaxed);
  lock.unlock();
  futexWait(watchdogWake_, seen, timeout);
  catchUpWithParkingSignal();  // it may have started before the choice
  lock.lock();
}

void WorkerPool::wakeWatchdogLocked() {
  watchdogWake_.fetch_add(1, std::memory_order_relaxed);
  futexWakeOne(watchdogWake_);
}

bool WorkerPool::watchdogMain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (watchdogStop_) {
      watchdogStop_ = false;
      // Work that came since keeps this watchdog; it has still left the
      // state it was told to end in.
      if (jobs_.empty()) {
        watchdogStarted_ = false;
        return true;
      }
      leftPool();
    }
    if (lean_ && jobs_.empty() && threads_ == 0) {
      watchdogStarted_ = false;
      return false;
    }
    if (jobs_.empty()) {
      watchdogSleeping_ = true;
      while (watchdogSleeping_ && !watchdogStop_) napWatchdog(lock, kWatchdogNap);
      continue;
    }
    const std::uint64_t seen = started_;
    const auto deadline = Clock::now() + kStallInterval;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      napWatchdog(lock, deadline - now);
    }
    // Work waited a whole interval while nothing started: every worker is busy
    // or stuck somewhere we cannot see (a lock, a read, a foreign wait).
    if (jobs_.empty() || started_ != seen) continue;
    if (IdleSlot* slot = claimIdleLocked()) {
      // Under the lock: the slot's worker cannot leave before we unlock.
      futexWakeOne(slot->woken);
    } else if (threads_ < kMaxThreads) {
      spawnLocked();
    }
  }
}

void beginBlocked() {
  if (tWorker && tBlockedDepth++ == 0) WorkerPool::instance().enterBlocked();
}

void endBlocked() {
  if (tWorker && --tBlockedDepth == 0) WorkerPool::instance().leaveBlocked();
}

}  // namespace platform::dispatch::detail
