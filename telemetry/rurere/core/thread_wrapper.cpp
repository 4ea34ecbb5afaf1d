/*
 * Provides plain and stoppable sleeps, empty thread start and finish hooks, and a way to run work
 * on the main thread.
 */
#include "telemetry/rurere/core/thread_wrapper.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "telemetry/rurere/core/log.h"

namespace rurere {

void RurereThreadWrapper::sleepForTimeInterval(double seconds) {
  // Written as a negation so that NaN returns at once, along with zero and negative values.
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void RurereThreadWrapper::sleepUnlessStopped(double seconds, std::stop_token stop) {
  if (!(seconds > 0)) return;
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate stays false, so spurious wake-ups resume waiting; only the timeout or a stop
  // request ends it.
  woken.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

void RurereThreadWrapper::threadStarted(std::uint64_t /*threadId*/) {}

void RurereThreadWrapper::threadFinished(std::uint64_t /*threadId*/) {}

void RurereThreadWrapper::onMainThread(platform::dispatch::Work block) {
  if (platform::dispatch::mainqueue::isMainThread()) {
    RURERE_LOG_DEBUG("Already on main thread.");
    // Runs before this call returns, unlike the queued branch.
    block();
  } else {
    RURERE_LOG_DEBUG("Dispatching asynchronously to main queue.");
    platform::dispatch::Queue::main()->async(std::move(block));
  }
}

}  // namespace rurere
