// The lock of the structures every queue hop goes through.
#pragma once

#include <pthread.h>

namespace platform::dispatch::detail {

// A mutex whose waiters spin a little before they sleep (the C library's
// adaptive mutex). The locks of a queue, the worker pool and the main loop
// are held for a few dozen instructions at a time, but by many threads at
// once in a burst of work: a waiter that sleeps at once costs a system call
// on its side and another on the unlocking side, far more than the wait it
// replaces. Meets the Lockable requirements (std::lock_guard, unique_lock).
class AdaptiveMutex final {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace platform::dispatch::detail
