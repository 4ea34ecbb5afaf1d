/*
 * Passes work along chains of queues: each queue hands its entries to its target, until the global
 * queue gives them to the worker pool or the main queue to the main loop. A serial queue keeps a
 * pending list and puts one drain entry at a time on its target, while a concurrent queue launches
 * entries as its barriers allow. Synchronous and inline calls try to take a turn on the queues
 * involved, run on the calling thread, then release them, which starts whatever arrived meanwhile.
 * Each queue's own mutex guards its state and is unlocked before work runs or goes to a target.
 */
#include <array>
#include <string>
#include <utility>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/immortal.h"
#include "platform/dispatch/detail/main_loop.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/sync_gate.h"
#include "platform/dispatch/detail/thread_context.h"
#include "platform/dispatch/detail/timer_thread.h"
#include "platform/dispatch/detail/worker_pool.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_if_idle.h"

namespace platform::dispatch {
namespace detail {

// The kind alone tells what ref points at, and the casts are unchecked. For a drain it must be the
// Impl, not the Queue.
void runEntry(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::work:
      runNoexcept(entry.work);
      return;
    case Entry::Kind::item:
      static_cast<WorkItem*>(entry.ref.get())->perform();
      return;
    case Entry::Kind::gate:
      static_cast<SyncGate*>(entry.ref.get())->hold();
      return;
    case Entry::Kind::drain:
      static_cast<Queue::Impl*>(entry.ref.get())->drainSerial();
      return;
  }
}

Clock::time_point deadlineAfter(Clock::duration delay) {
  const auto now = Clock::now();
  // Compared by subtraction because the sum itself could overflow: a delay of
  // Clock::duration::max() yields time_point::max() instead.
  if (delay > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + delay;
}

}  // namespace detail

using detail::Entry;
using detail::Role;

namespace {

// A drain yields its target after this many entries, so that a busy queue
// cannot starve the other queues sharing the target.
constexpr int kDrainBatch = 64;

[[noreturn]] void fatalSyncDeadlock(const std::string& label) {
  detail::fatal("sync on queue '" + label +
                "' from work that already runs on it (directly or through a queue targeting "
                "it) would deadlock");
}

void checkWork(const Work& work, const char* what) {
  if (!work) detail::fatal(std::string(what) + " called with empty work");
}

}  // namespace

// ---- Queue::Impl -----------------------------------------------------------

Queue::Impl::Impl(std::string label_, Role role_, QueuePtr target_)
    : label(std::move(label_)),
      role(role_),
      target(std::move(target_)),
      mainChain(role_ == Role::main || (target && target->impl_->mainChain)) {}

void Queue::Impl::enqueue(Entry entry) {
  switch (role) {
    case Role::global:
      // Barriers on the global queue are ordinary work, as they are on the
      // platform we replace: nobody may stall the whole process.
      detail::WorkerPool::instance().submit(std::move(entry));
      return;
    case Role::main:
      detail::MainLoop::instance().enqueue(std::move(entry));
      return;
    case Role::serial: {
      bool schedule = false;
      {
        std::lock_guard lock(mutex);
        // While entries are pending the queue owns itself, so dropping the last outside handle
        // cannot destroy work that has not run. The reference is taken when the list stops being
        // empty and given up when it empties.
        if (pending.empty()) keepAlive = owner->shared_from_this();
        pending.push_back(std::move(entry));
        // A set flag means a drain is queued or running, or a caller holds the turn. Later calls
        // then only append, which keeps the entries serial.
        if (!draining && suspendCount == 0) draining = schedule = true;
      }
      if (schedule) scheduleDrain();
      return;
    }
    case Role::concurrent: {
      std::vector<Entry> ready;
      // Declared outside the lock scope: it may be the last reference, and the mutex must not be
      // destroyed while locked.
      QueuePtr dropped;
      {
        std::lock_guard lock(mutex);
        if (pending.empty()) keepAlive = owner->shared_from_this();
        pending.push_back(std::move(entry));
        pumpLocked(ready, dropped);
      }
      launch(ready);
      return;
    }
  }
}

// Call with draining set and the mutex unlocked. The drain is an ordinary entry of the target, so
// a serial target runs the drains of its queues one after another.
void Queue::Impl::scheduleDrain() {
  target->impl_->enqueue(Entry::ofDrain(owner->shared_from_this(), this));
}

// Runs one batch inside a single turn of the target, then lines up again behind the target's other
// entries. With 150 entries pending and none added, that takes three drains, of 64, 64 and 22.
void Queue::Impl::drainSerial() {
  const detail::ScopedCurrent current(owner);
  for (int n = 0; n < kDrainBatch; ++n) {
    Entry entry;
    QueuePtr dropped;  // released after the lock
    {
      std::lock_guard lock(mutex);
      if (suspendCount > 0 || pending.empty()) {
        // Cleared under the same lock as the test, or an enqueue() in between would see a drain
        // that is about to stop and schedule none.
        draining = false;
        return;
      }
      entry = pending.take_front();
      if (pending.empty()) dropped = std::move(keepAlive);
    }
    detail::runEntry(entry);
  }
  {
    // Spares an empty drain when the batch took the last entry. Otherwise draining stays set
    // across scheduleDrain(), so nobody else schedules a second one.
    std::lock_guard lock(mutex);
    if (suspendCount > 0 || pending.empty()) {
      draining = false;
      return;
    }
  }
  scheduleDrain();
}

// Needs the mutex held; the caller launches ready after unlocking. Entries are counted as running
// here, before they reach the target. With read, read, barrier, read pending on an idle queue, the
// two reads start, the barrier starts once running is back to 0, and the last read waits for the
// barrier to finish.
void Queue::Impl::pumpLocked(std::vector<Entry>& ready, QueuePtr& dropped) {
  while (suspendCount == 0 && !barrierRunning && !pending.empty()) {
    Entry& front = pending.front();
    if (front.barrier) {
      // Leaving the barrier at the front also holds back the entries behind it, so none overtakes
      // it.
      if (running > 0) break;
      barrierRunning = true;
    } else {
      ++running;
    }
    ready.push_back(std::move(front));
    pending.pop_front();
  }
  if (pending.empty() && keepAlive) dropped = std::move(keepAlive);
}

void Queue::Impl::launch(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    // Read first, because the capture below moves the entry away.
    const bool barrier = entry.barrier;
    // The target receives plain work without the barrier flag: a barrier excludes entries of its
    // own queue, not those that other queues put on the same target.
    target->impl_->enqueue(
        Entry::ofWork([self = owner->shared_from_this(), entry = std::move(entry), barrier] {
          {
            const detail::ScopedCurrent current(self.get());
            detail::runEntry(entry);
          }
          self->impl_->finishConcurrent(barrier);
        }));
  }
}

// Also ends turns taken by tryAcquire(). The flag must match the one the turn was started with, or
// the wrong one of running and barrierRunning is reset.
void Queue::Impl::finishConcurrent(bool barrier) {
  std::vector<Entry> ready;
  QueuePtr dropped;
  {
    std::lock_guard lock(mutex);
    if (barrier) {
      barrierRunning = false;
    } else {
      --running;
    }
    pumpLocked(ready, dropped);
  }
  launch(ready);
}

void Queue::Impl::suspend() {
  switch (role) {
    case Role::global:
      return;  // the global queue cannot be suspended
    case Role::main:
      detail::MainLoop::instance().suspend();
      return;
    case Role::serial:
    case Role::concurrent: {
      std::lock_guard lock(mutex);
      // Suspensions nest. A running entry is not interrupted; the count is read before the next
      // one is taken.
      ++suspendCount;
      return;
    }
  }
}

void Queue::Impl::resume() {
  switch (role) {
    case Role::global:
      return;
    case Role::main:
      detail::MainLoop::instance().resume();
      return;
    case Role::serial: {
      bool schedule = false;
      {
        std::lock_guard lock(mutex);
        if (suspendCount == 0)
          detail::fatal("resume() of queue '" + label + "' that is not suspended");
        // With draining still set, the running drain or the holder of the turn sees the new count
        // itself and carries on.
        if (--suspendCount == 0 && !draining && !pending.empty()) draining = schedule = true;
      }
      if (schedule) scheduleDrain();
      return;
    }
    case Role::concurrent: {
      std::vector<Entry> ready;
      QueuePtr dropped;
      {
        std::lock_guard lock(mutex);
        if (suspendCount == 0)
          detail::fatal("resume() of queue '" + label + "' that is not suspended");
        --suspendCount;
        // Starts nothing while other suspensions remain, since pumpLocked() tests the count.
        pumpLocked(ready, dropped);
      }
      launch(ready);
      return;
    }
  }
}

// Takes a turn without waiting for one, by setting the same state a drain or a launched entry
// would. Pending entries make it fail, so the caller cannot overtake them. Used on serial and
// concurrent queues only; each success needs a release() with the same flag.
bool Queue::Impl::tryAcquire(bool barrier) {
  std::lock_guard lock(mutex);
  if (suspendCount > 0 || !pending.empty()) return false;
  if (role == Role::serial) {
    if (draining) return false;
    draining = true;
    return true;
  }
  if (barrierRunning || (barrier && running > 0)) return false;
  if (barrier) {
    barrierRunning = true;
  } else {
    ++running;
  }
  return true;
}

void Queue::Impl::release(bool barrier) {
  if (role == Role::concurrent) {
    finishConcurrent(barrier);
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(mutex);
    draining = false;
    // Entries added during the turn found draining set and scheduled nothing, so that falls to the
    // holder. If the queue is suspended, resume() does it.
    if (suspendCount == 0 && !pending.empty()) draining = schedule = true;
  }
  if (schedule) scheduleDrain();
}

// ---- Queue -----------------------------------------------------------------

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

Queue::~Queue() = default;

QueuePtr Queue::create(std::unique_ptr<Impl> impl) {
  // The constructor is private; the pointer is owned from the first moment.
  return QueuePtr(new Queue(std::move(impl)));
}

QueuePtr Queue::makeSerial(std::string label, QueuePtr target) {
  // Leaves only the main and global queues without a target, which is where the walks towards the
  // root end.
  if (!target) target = global();
  return create(std::make_unique<Impl>(std::move(label), Role::serial, std::move(target)));
}

QueuePtr Queue::makeConcurrent(std::string label, QueuePtr target) {
  if (!target) target = global();
  return create(std::make_unique<Impl>(std::move(label), Role::concurrent, std::move(target)));
}

const QueuePtr& Queue::main() {
  static detail::Immortal<QueuePtr> queue(
      create(std::make_unique<Impl>("main", Role::main, nullptr)));
  return queue.get();
}

const QueuePtr& Queue::global() {
  static detail::Immortal<QueuePtr> queue(
      create(std::make_unique<Impl>("global", Role::global, nullptr)));
  return queue.get();
}

QueuePtr Queue::current() {
  const auto& queues = detail::currentQueues();
  // The innermost queue wins, even on the main thread while it runs work for another queue.
  if (!queues.empty()) return queues.back()->shared_from_this();
  if (mainqueue::isMainThread()) return main();
  return nullptr;
}

const std::string& Queue::label() const {
  return impl_->label;
}

QueueKind Queue::kind() const {
  return impl_->role == Role::serial || impl_->role == Role::main ? QueueKind::serial
                                                                  : QueueKind::concurrent;
}

const QueuePtr& Queue::target() const {
  return impl_->target;
}

void Queue::async(Work work) {
  checkWork(work, "async");
  impl_->enqueue(Entry::ofWork(std::move(work)));
}

void Queue::async(const WorkItemPtr& item) {
  if (!item) detail::fatal("async called with a null work item");
  impl_->enqueue(Entry::ofItem(item));
}

namespace {

// How deeply stages may run inside each other on one thread before the next
// one is queued after all: each inline stage keeps its caller's frames.
constexpr int kMaxInlineDepth = 8;
// Counted in runInTurnsOf(), so asyncOrRunNext() and asyncOrRunIfIdle() share one limit per
// thread.
thread_local int tInlineDepth = 0;

}  // namespace

// Runs the work inline when it would come next anyway. Say A and B both target serial queue S, and
// work on A calls this on B: the walk stops at S with B in the chain, and the work runs here if
// nothing waits on A or S and B is idle.
void Queue::asyncOrRunNext(Work work) {
  checkWork(work, "asyncOrRunNext");
  if (impl_->role != Role::serial || impl_->mainChain || tInlineDepth >= kMaxInlineDepth) {
    async(std::move(work));
    return;
  }
  const auto& current = detail::currentQueues();
  // The queues from this one towards the root, up to the first that the
  // caller runs for: those before it must be taken, it must be serial.
  constexpr std::size_t kMaxChain = 16;
  std::array<Queue*, kMaxChain> chain{};
  std::size_t length = 0;
  Queue* reached = nullptr;
  for (Queue* q = this; q != nullptr && length < kMaxChain; q = q->impl_->target.get()) {
    // If the caller already runs on this queue, the chain stays empty and there is no turn to
    // take.
    if (detail::runsFor(q)) {
      reached = q;
      break;
    }
    chain[length++] = q;
  }
  // Null when the caller shares no queue with the chain, or when none was found within 16 steps.
  if (reached == nullptr || reached->impl_->role != Role::serial) {
    async(std::move(work));
    return;
  }
  // Whatever is pending on the queues the caller runs for, from the innermost
  // out to the one reached, would run before queued work: then queue it.
  for (auto it = current.rbegin(); it != current.rend(); ++it) {
    Queue::Impl& impl = *(*it)->impl_;
    if (impl.role != Role::serial) {
      async(std::move(work));
      return;
    }
    bool waiting = false;
    {
      std::lock_guard lock(impl.mutex);
      waiting = !impl.pending.empty() || impl.suspendCount > 0;
    }
    if (waiting) {
      async(std::move(work));  // outside the lock: queueing may lead back to this queue
      return;
    }
    if (*it == reached) break;
  }
  if (!Impl::runInTurnsOf(chain.data(), length, work)) async(std::move(work));
}

// Takes all the queues or none. On false the work is neither run nor moved from, so the caller can
// still queue it. No turn is awaited while others are held, so threads with crossing chains cannot
// block each other.
bool Queue::Impl::runInTurnsOf(Queue* const* chain, std::size_t length, Work& work) {
  std::size_t acquired = 0;
  while (acquired < length && chain[acquired]->impl_->tryAcquire(false)) ++acquired;
  if (acquired < length) {
    for (std::size_t i = 0; i < acquired; ++i) chain[i]->impl_->release(false);
    return false;
  }
  ++tInlineDepth;
  {
    // Ends before the releases below, after which another thread may already be draining these
    // queues.
    const detail::ScopedChain scope(chain, length);
    detail::runNoexcept(work);
  }
  --tInlineDepth;
  // Work queued meanwhile on the queues taken gets its drain now.
  for (std::size_t i = 0; i < acquired; ++i) chain[i]->impl_->release(false);
  return true;
}

void Queue::Impl::asyncOrRunIfIdle(Queue& queue, Work work) {
  checkWork(work, "asyncOrRunIfIdle");
  if (queue.impl_->mainChain || queue.impl_->role == Role::global ||
      tInlineDepth >= kMaxInlineDepth) {
    queue.async(std::move(work));
    return;
  }
  constexpr std::size_t kMaxChain = 16;
  std::array<Queue*, kMaxChain> chain{};
  std::size_t length = 0;
  // Every queue below the global one must be idle: for A targeting B targeting global, both A and
  // B are taken.
  for (Queue* q = &queue; q != nullptr && q->impl_->role != Role::global;
       q = q->impl_->target.get()) {
    // The caller already holds a turn of the chain: running here would put
    // the work inside that turn instead of after it.
    if (length == kMaxChain || detail::runsFor(q)) {
      queue.async(std::move(work));
      return;
    }
    chain[length++] = q;
  }
  if (!runInTurnsOf(chain.data(), length, work)) queue.async(std::move(work));
}

void asyncOrRunIfIdle(const QueuePtr& queue, Work work) {
  Queue::Impl::asyncOrRunIfIdle(*queue, std::move(work));
}

void Queue::asyncBarrier(Work work) {
  checkWork(work, "asyncBarrier");
  // The flag matters on concurrent queues; drainSerial() does not look at it.
  impl_->enqueue(Entry::ofWork(std::move(work), true));
}

void Queue::asyncAfter(Clock::duration delay, Work work) {
  checkWork(work, "asyncAfter");
  if (delay <= Clock::duration::zero()) {
    async(std::move(work));
    return;
  }
  // The timer only enqueues, so at the deadline the work lines up behind whatever is pending then.
  // The captured self keeps the queue alive until that point.
  detail::TimerThread::instance().add(
      detail::deadlineAfter(delay), [self = shared_from_this(), work = std::move(work)]() mutable {
        self->async(std::move(work));
      });
}

void Queue::asyncAfter(Clock::duration delay, const WorkItemPtr& item) {
  if (!item) detail::fatal("asyncAfter called with a null work item");
  if (delay <= Clock::duration::zero()) {
    async(item);
    return;
  }
  detail::TimerThread::instance().add(detail::deadlineAfter(delay),
                                      [self = shared_from_this(), item] { self->async(item); });
}

void Queue::sync(const Work& work) {
  syncImpl(work, false);
}

void Queue::syncBarrier(const Work& work) {
  syncImpl(work, impl_->role == Role::concurrent);
}

void Queue::syncImpl(const Work& work, bool barrier) {
  checkWork(work, "sync");
  // Waiting for a queue whose turn the caller already holds can never end.
  for (const Queue* q = this; q != nullptr; q = q->impl_->target.get()) {
    const Role role = q->impl_->role;
    // Targets count too: if A and B target serial queue S, work on A that syncs on B would wait
    // for S, which its own drain occupies. A concurrent queue matters only for a barrier on it,
    // which would wait for the caller's own entry.
    const bool exclusive = role == Role::serial || role == Role::main || (q == this && barrier);
    if (exclusive && q->isCurrent()) fatalSyncDeadlock(q->label());
  }

  if (impl_->mainChain) {
    // Work for the main queue runs on the main thread; we are not on it here.
    const auto gate = std::make_shared<detail::SyncGate>();
    // Capturing work by reference is sound because this frame waits for finish(). The gate is
    // shared, since the other thread may still be inside finish() when the wait ends.
    impl_->enqueue(Entry::ofWork(
        [&work, gate] {
          detail::runNoexcept(work);
          gate->finish();
        },
        barrier));
    gate->waitFinished();
    return;
  }

  // The queues whose turn the work takes, from this one towards the root.
  constexpr std::size_t kMaxChain = 16;
  std::array<Queue*, kMaxChain> chain{};
  std::size_t length = 0;
  bool tooLong = false;
  for (Queue* q = this; q != nullptr && q->impl_->role != Role::global;
       q = q->impl_->target.get()) {
    if (length == kMaxChain) {
      tooLong = true;
      break;
    }
    chain[length++] = q;
  }

  const auto runHere = [&] {
    // The global queue has no turn, so its chain is empty and the fast path always succeeds; it is
    // pushed by itself to be seen as current.
    if (impl_->role == Role::global) {
      const detail::ScopedCurrent current(this);
      detail::runNoexcept(work);
    } else {
      const detail::ScopedChain current(chain.data(), length);
      detail::runNoexcept(work);
    }
  };

  // Fast path: every queue of the chain is idle, so take them all and run.
  std::size_t acquired = 0;
  if (!tooLong) {
    // Only the first queue is taken as a barrier; its targets get an ordinary turn, as in
    // launch().
    while (acquired < length && chain[acquired]->impl_->tryAcquire(acquired == 0 && barrier)) {
      ++acquired;
    }
  }
  if (!tooLong && acquired == length) {
    runHere();
    for (std::size_t i = 0; i < acquired; ++i) chain[i]->impl_->release(i == 0 && barrier);
    return;
  }
  // Partial turns must go back before the gate is queued, or it would wait behind a turn this
  // thread holds.
  for (std::size_t i = 0; i < acquired; ++i) chain[i]->impl_->release(i == 0 && barrier);

  // Slow path: wait for our turn in the queue's order; the thread that reaches
  // it holds the whole chain until we are done.
  const auto gate = std::make_shared<detail::SyncGate>();
  impl_->enqueue(Entry::ofGate(gate, barrier));
  gate->waitTurn();
  runHere();
  gate->finish();
}

void Queue::suspend() {
  impl_->suspend();
}

void Queue::resume() {
  impl_->resume();
}

bool Queue::isCurrent() const {
  // Decided by thread, not by the stack of queues. For other queues, work on a queue that targets
  // this one counts as well.
  if (impl_->role == Role::main) return mainqueue::isMainThread();
  return detail::runsFor(this);
}

void Queue::preconditionOnQueue() const {
  if (!isCurrent()) {
    detail::fatal("precondition failed: expected to run on queue '" + impl_->label + "'");
  }
}

void Queue::preconditionNotOnQueue() const {
  if (isCurrent()) {
    detail::fatal("precondition failed: must not run on queue '" + impl_->label + "'");
  }
}

}  // namespace platform::dispatch
