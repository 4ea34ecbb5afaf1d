#include "platform/dispatch/detail/main_loop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/futex.h"
#include "platform/dispatch/detail/immortal.h"
#include "platform/dispatch/detail/queue_impl.h"
#include "platform/dispatch/detail/spin.h"
#include "platform/dispatch/detail/thread_context.h"

namespace platform::dispatch {
namespace detail {
namespace {

using namespace std::chrono_literals;

// A predicate of runUntil may be made true by another thread without any
// main-queue work; it is looked at again at least this often.
constexpr auto kPredicatePoll = 5ms;
// How long runUntil watches for new work before it waits on the condition:
// only work that follows at once is caught; a reply that needs a round trip
// through other threads takes longer, and spinning for it would cost more
// CPU than the wake-up.
constexpr auto kReadySpin = 5us;

void requireMainThread(const char* what) {
  if (!mainqueue::isMainThread()) {
    fatal(std::string("mainqueue::") + what + " called off the main thread");
  }
}

}  // namespace

MainLoop& MainLoop::instance() {
  static Immortal<MainLoop> loop;
  return loop.get();
}

namespace {

// Made while the program loads, before any thread of it can fork: fork() runs
// only the handlers registered before it began, so a loop made by another
// thread during a fork would reach the child with its lock held.
[[maybe_unused]] const bool gLoopBeforeFork = (MainLoop::instance(), true);

}  // namespace

MainLoop::MainLoop() {
  pthread_atfork([] { instance().beforeFork(); }, [] { instance().afterForkInParent(); },
                 [] { instance().afterForkInChild(); });
}

void MainLoop::afterForkInChild() {
  // The main thread of the child is the forking thread, which does not sleep.
  parked_.store(false, std::memory_order_relaxed);
  mutex_.unlock();
}

std::function<void()> MainLoop::wakeLocked() {
  if (!driver_ || wakePending_ || !readyLocked()) return nullptr;
  wakePending_ = true;
  return driver_;
}

void MainLoop::wakeParked() {
  // Pairs with runUntil: it announces the sleep before it checks `changes_`,
  // we bumped `changes_` before we look at the announcement, so one of us
  // sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!parked_.load(std::memory_order_relaxed)) return;
  if (parked_.exchange(false, std::memory_order_relaxed)) futexWakeOne(changes_);
}

void MainLoop::enqueue(Entry entry) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
    changes_.fetch_add(1, std::memory_order_release);
    wake = wakeLocked();
  }
  // Outside the lock, so that the main thread does not wake into it.
  wakeParked();
  if (wake) wake();
}

void MainLoop::suspend() {
  std::lock_guard lock(mutex_);
  ++suspendCount_;
}

void MainLoop::resume() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) fatal("resume() of queue 'main' that is not suspended");
    --suspendCount_;
    changes_.fetch_add(1, std::memory_order_release);
    wake = wakeLocked();
  }
  wakeParked();
  if (wake) wake();
}

void MainLoop::setDriver(std::function<void()> wake) {
  std::function<void()> first;
  {
    std::lock_guard lock(mutex_);
    driver_ = std::move(wake);
    wakePending_ = false;
    first = wakeLocked();
  }
  if (first) first();
}

std::size_t MainLoop::drain() {
  requireMainThread("drain()");
  std::size_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    // From here on, new work wakes the driver again.
    wakePending_ = false;
    // Only what is ready now: work that re-posts itself must not keep the
    // driver's event loop from its other events.
    limit = pending_.size();
  }
  const ScopedCurrent current(Queue::main().get());
  std::size_t ran = 0;
  while (ran < limit) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (!readyLocked()) break;
      entry = pending_.take_front();
    }
    runEntry(entry);
    ++ran;
  }
  return ran;
}

bool MainLoop::runUntil(const std::function<bool()>& done, Clock::duration timeout) {
  requireMainThread("runUntil()");
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    const std::uint32_t seen = changes_.load(std::memory_order_acquire);
    drain();
    if (done()) return true;
    // Nothing queued or resumed since the drain began: nothing became ready.
    const auto changed = [&] { return changes_.load(std::memory_order_acquire) != seen; };
    if (spinUntil(changed, kReadySpin)) continue;
    const auto now = Clock::now();
    if (now >= deadline) break;
    parked_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Returns at once if a change came after all.
    futexWait(changes_, seen, std::min<Clock::duration>(deadline - now, kPredicatePoll));
    parked_.store(false, std::memory_order_relaxed);
  }
  return done();
}

}  // namespace detail

namespace mainqueue {

void setDriver(std::function<void()> wake) {
  detail::MainLoop::instance().setDriver(std::move(wake));
}

std::size_t drain() {
  return detail::MainLoop::instance().drain();
}

bool runUntil(const std::function<bool()>& done, Clock::duration timeout) {
  return detail::MainLoop::instance().runUntil(done, timeout);
}

void runFor(Clock::duration duration) {
  detail::MainLoop::instance().runUntil([] { return false; }, duration);
}

namespace {

// Bumped in a forked child, where the forking thread becomes the main thread.
std::atomic<unsigned> gForkGeneration{0};

// Registered while the program loads: a handler registered by another thread
// during a fork would not run in that child.
[[maybe_unused]] const int gForkGenerationHandled = pthread_atfork(
    nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });

// The answer per thread: asked on every drain and queue lookup, and both ids
// are system calls.
struct MainThreadAnswer {
  unsigned generation = ~0u;
  bool main = false;
};
thread_local MainThreadAnswer tMainThread;

}  // namespace

bool isMainThread() {
  const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
  if (tMainThread.generation != generation) {
    tMainThread = {generation, ::gettid() == ::getpid()};
  }
  return tMainThread.main;
}

}  // namespace mainqueue
}  // namespace platform::dispatch
