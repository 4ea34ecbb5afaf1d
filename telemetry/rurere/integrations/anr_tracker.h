// RurereANRTracker: a watchdog thread, named "do.vododi.app-hang-tracker",
// that keeps posting a tiny block to the main queue and tells its listeners
// when the main thread has not run one for the timeout (anrDetected, on the
// watchdog thread) and when it runs one again after that (anrStopped, on the
// dispatch-queue wrapper's queue). A hang is reported once.
//
// The thread runs while the tracker has listeners; listeners are held weakly
// and disappear when released. The running thread keeps the tracker alive
// until it ends. Thread-safe: the listener set has its own lock, the state
// another, always taken in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere/crash/crash_wrapper.h"

namespace rurere {

// The watchdog thread's name; thread lists show its first 15 bytes, all the
// kernel keeps.
inline constexpr const char* kANRTrackerThreadName = "do.vododi.app-hang-tracker";

// Listener of a RurereANRTracker. Called on the threads named above.
class RurereANRTrackerDelegate {
 public:
  virtual ~RurereANRTrackerDelegate() = default;
  virtual void anrDetected() = 0;
  virtual void anrStopped() = 0;
};

enum class RurereANRTrackerState : int {
  notRunning = 1,
  running = 2,
  starting = 3,
  stopping = 4,
};

class RurereANRTracker final : public std::enable_shared_from_this<RurereANRTracker> {
 public:
  RurereANRTracker(double timeoutInterval, std::shared_ptr<RurereCrashWrapper> crashWrapper,
                   std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper,
                   std::shared_ptr<RurereThreadWrapper> threadWrapper);
  RurereANRTracker(const RurereANRTracker&) = delete;
  RurereANRTracker& operator=(const RurereANRTracker&) = delete;
  ~RurereANRTracker();

  // Adds the listener (held weakly) and starts the watchdog when it is not
  // running. The tracker must be owned by a shared_ptr.
  void addListener(const std::shared_ptr<RurereANRTrackerDelegate>& listener);
  // Removes the listener (also one already released); with none left, stop().
  void removeListener(const std::weak_ptr<RurereANRTrackerDelegate>& listener);
  // Removes every listener and stops.
  void clear();
  // Ends the watchdog and, unless called on it (from a listener), waits for
  // its thread to end. A tracker stopped before its thread ran stays
  // stopped: later listeners start no watchdog.
  void stop();

  RurereANRTrackerState state() const;
  std::size_t listenerCount() const;

  const double timeoutInterval;
  const std::shared_ptr<RurereCrashWrapper> crashWrapper;
  const std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper;
  const std::shared_ptr<RurereThreadWrapper> threadWrapper;

 private:
  // What one run of the watchdog shares with the blocks it posts.
  struct Run {
    std::atomic<std::int32_t> ticksSinceUiUpdate{0};
    std::atomic<bool> reported{false};
  };

  void detectANRs();
  void ANRDetected();
  void ANRStopped();
  std::vector<std::shared_ptr<RurereANRTrackerDelegate>> listenersSnapshot();

  mutable std::mutex listenersMutex_;
  std::vector<std::weak_ptr<RurereANRTrackerDelegate>> listeners_;
  mutable std::mutex threadLock_;
  RurereANRTrackerState state_ = RurereANRTrackerState::notRunning;
  // The watchdog's thread and what wakes its sleep, under threadLock_.
  std::thread thread_;
  std::stop_source stopSource_;
};

}  // namespace rurere
