// The threads behind the global concurrent queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/dispatch/detail/adaptive_mutex.h"
#include "platform/dispatch/detail/entry.h"
#include "platform/dispatch/detail/ring.h"

namespace platform::dispatch::detail {

// A process-wide pool of detached worker threads ("dispatch-worker") that runs
// the global queue's entries (jobs) in FIFO order of submission. It keeps up to one unblocked
// worker per core busy, and adds workers (up to a cap) when workers block: in our own waits and
// BlockingScope (reported through beginBlocked/endBlocked), or, as seen by a
// watchdog, anywhere else that stops the pool from making progress. Work goes
// to the most recently idle worker (its cache and core are still warm); workers
// beyond a few exit after a while without work. One idle worker at a time
// watches for new work a short while before it parks, so that work submitted
// right after other work finished needs no wake-up. Thread-safe; lives for the
// whole process. In a forked child, work that was running on another thread
// of the parent never finishes, and the queues it held stay blocked.
class WorkerPool final {
 public:
  static WorkerPool& instance();

  WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Entry job);

  // Called by a worker around a wait that may block for long.
  void enterBlocked();
  void leaveBlocked();

  // True on the pool's own threads.
  static bool onWorker();
  // Ends the idle workers, and the watchdog when no work is waiting, and
  // returns once they have left the pool's code. From then on no worker is
  // kept warm: each ends after a while without work, and the watchdog ends
  // with the last one.
  void releaseIdleThreads();

  // Wakes the sleeping watchdog and idle workers for a moment, so that they
  // catch up with the library threads' signal mask.
  void nudgeSleepers();

  // fork() support: the child has only the forking thread, so the pool forgets
  // the others and starts new ones on demand. The child's handler runs where
  // only async-signal-safe work is sound (a vanished thread may have held the
  // allocator's locks): it allocates nothing and takes no lock.
  void beforeFork();
  void afterForkInParent();
  void afterForkInChild();

 private:
  // An idle worker waits on its own slot, so that it can be woken alone.
  // `woken` is set under the pool's lock but read without it while the
  // worker spins or sleeps (it sleeps on it as a futex); `parked` (under the
  // lock) tells whether a wake-up call is needed.
  // `woken` of a slot whose worker is told to end.
  static constexpr std::uint32_t kRetire = 2;
  struct IdleSlot {
    std::atomic<std::uint32_t> woken{0};
    bool parked = false;
    // Submitters that claimed this slot and notify it after unlocking; a
    // worker that exits waits until they are done with its slot.
    std::atomic<int> notifying{0};
  };

  // True when the worker ended because it was told to.
  bool workerMain();
  // True when the watchdog ended because it was told to.
  bool watchdogMain();
  // A thread told to end has left the pool's code.
  void leftPool();
  void wakeWatchdogIfEmptyLocked();
  // Sleeps without the lock until woken or `timeout` passed; may also return
  // early for no reason.
  void napWatchdog(std::unique_lock<AdaptiveMutex>& lock, Clock::duration timeout);
  void wakeWatchdogLocked();
  // Takes the most recently idle worker for a job; it wakes after unlocking.
  IdleSlot* claimIdleLocked();
  // Adds a worker when work is waiting and no unblocked worker is free.
  void growIfStarvedLocked();
  void spawnLocked();

  AdaptiveMutex mutex_;
  // The watchdog sleeps on this word; it changes (under the lock) to wake it.
  // A futex keeps no list of waiters in our memory, so a forked child, where
  // the parent's watchdog is gone, need not rebuild anything: a condition
  // variable would have to be made anew there, and one that works with our
  // mutex allocates.
  std::atomic<std::uint32_t> watchdogWake_{0};
  Ring<Entry> jobs_;
  std::vector<IdleSlot*> idle_;  // most recently idle last
  IdleSlot* spinner_ = nullptr;  // the idle worker that spins, if any
  unsigned threads_ = 0;
  unsigned blocked_ = 0;  // workers inside a blocked region
  std::uint64_t started_ = 0;
  bool watchdogStarted_ = false;
  bool watchdogSleeping_ = false;
  bool watchdogStop_ = false;
  // Set by releaseIdleThreads(): no worker is kept warm.
  bool lean_ = false;
  // Threads told to end that have not left yet; releaseIdleThreads() sleeps
  // on it.
  std::atomic<std::uint32_t> leaving_{0};
  const unsigned maxBusy_;
};

// Mark the calling thread as blocked between the two calls when it is a pool
// worker (they nest; only the outermost pair counts). No-ops on other threads.
void beginBlocked();
void endBlocked();

// beginBlocked() for the lifetime of the object.
class BlockedRegion final {
 public:
  BlockedRegion() { beginBlocked(); }
  ~BlockedRegion() { endBlocked(); }
  BlockedRegion(const BlockedRegion&) = delete;
  BlockedRegion& operator=(const BlockedRegion&) = delete;
};

}  // namespace platform::dispatch::detail
