// Threads a test parks on a flag under its mutex: sets the flag, wakes them
// and joins each one still joinable. A second call finds nothing to join, so
// a test may release its threads itself and again from a scope guard on an
// early way out. Header only; a test needs no library for it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

namespace pexamo::test {

inline void releaseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& release,
                           std::span<std::thread> threads) {
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

inline void releaseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& release,
                           std::thread& thread) {
  releaseAndJoin(mutex, changed, release, std::span(&thread, 1));
}

}  // namespace pexamo::test
