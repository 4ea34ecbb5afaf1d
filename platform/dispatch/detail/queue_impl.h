// The machinery behind Queue: what an enqueued entry is, and how serial and
// concurrent queues hand their work to their targets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/detail/adaptive_mutex.h"
#include "platform/dispatch/detail/entry.h"
#include "platform/dispatch/detail/ring.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

enum class Role { serial, concurrent, global, main };

// Clock::now() + delay, saturating instead of overflowing.
Clock::time_point deadlineAfter(Clock::duration delay);

}  // namespace platform::dispatch::detail

namespace platform::dispatch {

// A serial queue keeps its entries and, while it has any (and is not
// suspended), one drain of itself scheduled on its target; the drain runs a
// batch of entries and then yields by scheduling itself again. A concurrent
// queue hands each entry to its target as its own job, holding back barriers
// (and what follows them) until the entries before have finished. The global
// and main queues are roots: the worker pool and the main loop run their work.
// All members are guarded by `mutex` except the constant ones.
struct Queue::Impl {
  Impl(std::string label, detail::Role role, QueuePtr target);

  void enqueue(detail::Entry entry);
  void suspend();
  void resume();

  // Takes the queue for a sync caller when nothing is pending or running (for
  // a barrier) or no barrier is (otherwise). release() gives it back.
  bool tryAcquire(bool barrier);
  void release(bool barrier);

  void scheduleDrain();
  void drainSerial();
  void pumpLocked(std::vector<detail::Entry>& launch, QueuePtr& dropped);
  void launch(std::vector<detail::Entry>& entries);
  void finishConcurrent(bool barrier);
  // See asyncOrRunIfIdle() (run_if_idle.h).
  static void asyncOrRunIfIdle(Queue& queue, Work work);
  // Takes a turn of every queue of `chain` and runs `work` inside them on
  // this thread; false, with nothing run, when one of them is busy.
  static bool runInTurnsOf(Queue* const* chain, std::size_t length, Work& work);

  Queue* owner = nullptr;
  const std::string label;
  const detail::Role role;
  const QueuePtr target;
  const bool mainChain;

  detail::AdaptiveMutex mutex;
  detail::Ring<detail::Entry> pending;
  int suspendCount = 0;
  bool draining = false;        // serial: a drain is scheduled or running, or sync holds it
  unsigned running = 0;         // concurrent: entries handed to the target, not finished
  bool barrierRunning = false;  // concurrent
  QueuePtr keepAlive;           // pending work holds its queue
};

}  // namespace platform::dispatch
