// Small helpers shared by the dispatch tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::testing {

using namespace std::chrono_literals;

// Generous bound for things that must happen "soon": only a hang exceeds it.
inline constexpr auto kLong = std::chrono::seconds(20);

// Waits on a serial queue until everything submitted before has run.
inline void flush(const QueuePtr& queue) {
  queue->sync([] {});
}

// Polls `done` until it holds or kLong passed; for conditions nothing signals.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kLong;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace platform::dispatch::testing
