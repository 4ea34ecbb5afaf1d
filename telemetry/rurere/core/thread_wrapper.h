// RurereThreadWrapper: sleeping, thread start and finish hooks, and running
// work on the main thread. Stateless; any thread.
#pragma once

#include <cstdint>
#include <stop_token>

#include "platform/dispatch/dispatch.h"

namespace rurere {

class RurereThreadWrapper {
 public:
  virtual ~RurereThreadWrapper() = default;

  virtual void sleepForTimeInterval(double seconds);
  // Sleeps as above, returning early once `stop` is requested.
  virtual void sleepUnlessStopped(double seconds, std::stop_token stop);
  // Hooks that do nothing here; tests override them to follow threads the
  // SDK starts.
  virtual void threadStarted(std::uint64_t threadId);
  virtual void threadFinished(std::uint64_t threadId);

  // Runs the block at once on the main thread, else asynchronously on the
  // main queue.
  static void onMainThread(platform::dispatch::Work block);
};

}  // namespace rurere
