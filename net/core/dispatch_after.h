// Delayed dispatch: runs work on a queue after a delay in seconds. Returns at
// once; even a zero delay runs the work later, never inside the call.
#pragma once

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace pneumatic {

inline void after(const platform::dispatch::QueuePtr& queue, double delaySeconds,
                  platform::dispatch::Work work) {
  const auto delay = std::chrono::duration_cast<platform::dispatch::Clock::duration>(
      std::chrono::duration<double>(delaySeconds > 0 ? delaySeconds : 0.0));
  queue->asyncAfter(delay, std::move(work));
}

}  // namespace pneumatic
