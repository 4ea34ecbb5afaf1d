#include "telemetry/rurere_crash/recording/tools/image_delivery.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace rurere::crash::image_cache {

namespace {

std::mutex turnMutex;
std::condition_variable turnChanged;
unsigned long long turnsGiven = 0;  // under cacheMutex
unsigned long long turnServed = 0;  // under turnMutex: whose callbacks may run
std::uint32_t turnsWaiting = 0;     // under turnMutex
// The turn the calling thread holds (given, awaited or being served), plus
// one; 0 for none.
thread_local unsigned long long turnHere = 0;

}  // namespace

Turn::Turn() : number_(turnsGiven++) {
  turnHere = number_ + 1;
}

Turn::~Turn() {
  if (!awaited_) await();
  turnHere = 0;
  {
    const std::lock_guard lock(turnMutex);
    turnServed = number_ + 1;
  }
  turnChanged.notify_all();
}

void Turn::await() {
  awaited_ = true;
  int cancelState = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  {
    std::unique_lock lock(turnMutex);
    if (turnServed != number_) {
      ++turnsWaiting;
      turnChanged.wait(lock, [this] { return turnServed == number_; });
      --turnsWaiting;
    }
  }
  ::pthread_setcancelstate(cancelState, nullptr);
}

void deliverEach(RurereCrashBinaryImageCallback callback,
                 const std::vector<const RurereCrashBinaryImage*>& images,
                 std::exception_ptr& first) {
  for (const auto* image : images) {
    try {
      callback(image);
    } catch (...) {
      // The unwinding of a cancelled thread is no C++ exception (nothing
      // can hold it): it goes on.
      std::exception_ptr thrown = std::current_exception();
      if (!thrown) throw;
      if (!first) first = std::move(thrown);
    }
  }
}

std::uint32_t deliveriesWaiting() {
  const std::lock_guard lock(turnMutex);
  return turnsWaiting;
}

void renewTurnsInChild() {
  ::new (&turnMutex) std::mutex();
  ::new (&turnChanged) std::condition_variable();
  turnsWaiting = 0;
  if (turnHere != 0) {
    turnServed = turnHere - 1;
    turnsGiven = turnHere;
  } else {
    turnServed = turnsGiven;
  }
}

}  // namespace rurere::crash::image_cache
