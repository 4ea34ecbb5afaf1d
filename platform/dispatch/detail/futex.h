// Sleeping on a word of memory until another thread changes it.
//
// The main loop and the idle workers park on a futex of their own rather than
// on a condition variable: a thread woken from a condition variable takes its
// mutex back marked as contended, so its next unlock makes a wake-up system
// call even when nobody waits, and a hop that parks a thread would pay three
// system calls instead of two.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while `word` holds `expected`, for at most `timeout`. Returns at once
// when it does not; may also return early for no reason: callers look again.
inline void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      Clock::duration timeout) {
  if (timeout <= Clock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds);
  const timespec relative{static_cast<time_t>(seconds.count()),
                          static_cast<long>(nanoseconds.count())};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            &relative, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
inline void futexWakeAll(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff,
            nullptr, nullptr, 0);
}

// Wakes one thread sleeping on `word`, if any.
inline void futexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace platform::dispatch::detail
