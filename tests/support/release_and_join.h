// Threads a test parks on a flag under its mutex: sets the flag, wakes them
// and joins each one still joinable, within a bound (joinAllWithin: a thread
// that does not end fails the test with the stacks of every thread). A second
// call finds nothing to join, so a test may release its threads itself and
// again from a scope guard on an early way out.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "tests/support/bounded_wait.h"

namespace pexamo::test {

inline void releaseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& release,
                           std::span<std::thread> threads,
                           Clock::duration bound = kDefaultWaitBound) {
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  joinAllWithin(threads, bound, "the released threads");
}

inline void releaseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& release,
                           std::thread& thread, Clock::duration bound = kDefaultWaitBound) {
  releaseAndJoin(mutex, changed, release, std::span(&thread, 1), bound);
}

}  // namespace pexamo::test
