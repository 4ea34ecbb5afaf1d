// co_await onMainActor(): continues a coroutine on the main thread, where the
// view model lives. Goes on at once when it already runs there; otherwise it
// continues as work of the main dispatch queue, which the app pumps from Qt's
// event loop (main_queue_driver.h) and tests pump by hand.
#pragma once

#include <coroutine>

#include "platform/dispatch/dispatch.h"

namespace pexamo {

struct MainActorHop {
  bool await_ready() const noexcept { return platform::dispatch::mainqueue::isMainThread(); }
  void await_suspend(std::coroutine_handle<> handle) const {
    platform::dispatch::Queue::main()->async([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

inline MainActorHop onMainActor() {
  return {};
}

}  // namespace pexamo
