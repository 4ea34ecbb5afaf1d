// Short, bounded busy waits before a thread parks.
//
// Waking a parked thread costs a system call on the waker's side and a
// scheduling delay on the sleeper's; when the next piece of work usually
// arrives within microseconds, a thread that watches for it a little while
// before parking takes it over without either. The wait is always bounded,
// so an idle process stops using the processor right after its last work.
#pragma once

#include <sched.h>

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
// answer. Between rounds the thread yields its processor: the thread it waits
// for often shares it (the scheduler likes to run a woken thread where its
// waker runs), and a plain busy loop would only keep that thread off it.
template <class Ready>
bool spinUntil(Ready&& ready, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 4; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (Clock::now() >= deadline) return ready();
    sched_yield();
  }
}

}  // namespace platform::dispatch::detail
