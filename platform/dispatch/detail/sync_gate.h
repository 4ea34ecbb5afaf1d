// Hand-over between a sync caller and the thread that owns the queue's turn.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/detail/worker_pool.h"

namespace platform::dispatch::detail {

// The owner of the queue's turn calls hold(), which lets the caller in and
// waits until it calls finish(); the caller waits for its turn in waitTurn().
// Both waits count as blocked for the worker pool.
struct SyncGate {
  void hold() {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    if (finished) return;
    const BlockedRegion blocked;
    changed.wait(lock, [this] { return finished; });
  }

  void waitTurn() {
    std::unique_lock lock(mutex);
    if (arrived) return;
    const BlockedRegion blocked;
    changed.wait(lock, [this] { return arrived; });
  }

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }

  void waitFinished() {
    std::unique_lock lock(mutex);
    if (finished) return;
    const BlockedRegion blocked;
    changed.wait(lock, [this] { return finished; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool finished = false;
};

}  // namespace platform::dispatch::detail
