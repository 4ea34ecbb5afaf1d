#include "platform/dispatch/detail/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/dispatch/detail/fatal.h"
#include "platform/dispatch/detail/immortal.h"
#include "platform/dispatch/detail/thread_context.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kMaxThreads = 256;
// Workers kept alive without work, so that bursts do not pay for thread creation.
constexpr unsigned kWarmThreads = 4;
constexpr auto kIdleExit = 5s;
// How long pending work may see no progress before the watchdog adds a worker.
constexpr auto kStallInterval = 50ms;

thread_local bool tWorker = false;
thread_local unsigned tBlockedDepth = 0;

}  // namespace

WorkerPool& WorkerPool::instance() {
  static Immortal<WorkerPool> pool;
  return pool.get();
}

WorkerPool::WorkerPool() : maxBusy_(std::max(2u, std::thread::hardware_concurrency())) {}

bool WorkerPool::onWorker() {
  return tWorker;
}

unsigned WorkerPool::busyUnblockedLocked() const {
  return threads_ - idle_ - blocked_;
}

void WorkerPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!watchdogStarted_) {
    watchdogStarted_ = true;
    std::thread([this] { watchdogMain(); }).detach();
  }
  if (idle_ > wakeups_) {
    ++wakeups_;
    workReady_.notify_one();
    return;
  }
  const unsigned before = threads_;
  growIfStarvedLocked();
  // Every worker is busy and we may not add one: only now can the pool stall,
  // so only now is the watchdog worth waking.
  if (threads_ == before && watchdogSleeping_) {
    watchdogSleeping_ = false;
    watchdogWake_.notify_one();
  }
}

void WorkerPool::growIfStarvedLocked() {
  if (jobs_.empty() || idle_ > wakeups_) return;
  if (busyUnblockedLocked() < maxBusy_ && threads_ < kMaxThreads) spawnLocked();
}

void WorkerPool::spawnLocked() {
  try {
    std::thread([this] { workerMain(); }).detach();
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

void WorkerPool::workerMain() {
  pthread_setname_np(pthread_self(), "dispatch-worker");
  tWorker = true;
  const ScopedCurrent onGlobal(Queue::global().get());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++started_;
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before taking the lock
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken = workReady_.wait_for(lock, kIdleExit) == std::cv_status::no_timeout;
    --idle_;
    if (wakeups_ > 0) --wakeups_;
    if (!woken && jobs_.empty() && threads_ > kWarmThreads) {
      --threads_;
      return;
    }
  }
}

void WorkerPool::watchdogMain() {
  pthread_setname_np(pthread_self(), "dispatch-watch");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      watchdogSleeping_ = true;
      watchdogWake_.wait(lock, [this] { return !watchdogSleeping_; });
      continue;
    }
    const std::uint64_t seen = started_;
    const auto deadline = std::chrono::steady_clock::now() + kStallInterval;
    while (watchdogWake_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
    // Work waited a whole interval while nothing started: every worker is busy
    // or stuck somewhere we cannot see (a lock, a read, a foreign wait).
    if (jobs_.empty() || started_ != seen) continue;
    if (idle_ > wakeups_) {
      ++wakeups_;
      workReady_.notify_one();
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
