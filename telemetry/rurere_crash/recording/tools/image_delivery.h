// Delivery turns. A refresh that found changes, and every callback setter,
// takes the next turn while it holds cacheMutex, then lets go of the lock
// and waits for its turn before calling back: the callbacks come one turn
// at a time, in the order the scans found the changes, so that a list kept
// from them never hears of an unload after the load of what took its
// place, nor of a load after its unload. Nobody waits for a turn while
// holding cacheMutex, so a callback may fork (the fork handler takes
// cacheMutex) without waiting for a thread that waits for it.
// (cacheMutex is the cache's lock, taken through CacheLock in
// image_cache_fork.h.)
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

namespace rurere::crash::image_cache {

// One delivery turn: given under cacheMutex, awaited and served without it,
// passed on however the callbacks leave (returning, throwing, or cancelling
// the thread).
class Turn final {
 public:
  Turn();
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Without cacheMutex. The wait is no cancellation point: a thread
  // cancelled there would leave its turn unserved for good.
  void await();

 private:
  const unsigned long long number_;
  bool awaited_ = false;
};

// Calls back for each record. A callback that throws is still called for
// the records after it, and so is every later delivery: the first exception
// is kept in `first` for the caller to rethrow once its turn is passed on. A
// thread cancelled in a callback unwinds on (its remaining deliveries end
// with it).
void deliverEach(RurereCrashBinaryImageCallback callback,
                 const std::vector<const RurereCrashBinaryImage*>& images,
                 std::exception_ptr& first);

// Under turnMutex: the refreshes and setters waiting for their turn.
std::uint32_t deliveriesWaiting();
// In a child of fork(): the turns of the parent's other threads, waiting or
// calling back, are void, and the forking thread's own turn, when it holds
// one (it forked from a callback), is served now.
void renewTurnsInChild();

}  // namespace rurere::crash::image_cache
