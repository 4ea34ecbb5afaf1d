// Short, bounded busy waits before a thread parks.
//
// Waking a parked thread costs a system call on the waker's side and a
// scheduling delay on the sleeper's; when the next piece of work usually
// arrives within a few microseconds, a thread that watches for it a little
// while before parking takes it over without either. The wait is a pure spin
// (the processor's pause hint, no system call) and always short and bounded:
// giving the processor away with a yield would be a context switch per round
// on a loaded machine and would take the processor from the threads doing the
// work, and a long spin costs more CPU than the wake-up it saves.
#pragma once

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

// Tells the processor that this is a busy wait (frees the core's shared
// resources for a sibling hardware thread, saves power).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls `ready` until it returns true or `limit` has passed; returns its last
// answer. The clock is read only every few rounds: it costs more than a look
// at an atomic.
template <class Ready>
bool spinUntil(Ready&& ready, Clock::duration limit) {
  if (limit <= Clock::duration::zero()) return ready();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (Clock::now() >= deadline) return ready();
  }
}

}  // namespace platform::dispatch::detail
