// withTaskCancellationHandler: reacting at once to the cancellation of the
// calling task.
#pragma once

#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/fatal_error.h"
#include "platform/concurrency/task.h"

namespace platform {

namespace concurrency::detail {

template <class OnCancel>
struct CancellationHandlerCall {
  OnCancel* onCancel;
  void operator()() const noexcept {
    try {
      std::invoke(*onCancel);
    } catch (...) {
      fatalError("a task cancellation handler threw an exception");
    }
  }
};

}  // namespace concurrency::detail

// Awaits `operation()` (a coroutine or other awaitable) and returns its result,
// while `onCancel()` stands by for the calling task's cancellation:
// - when the task is already cancelled, onCancel runs at once on the calling
//   thread, before the operation starts (the operation still runs);
// - when cancellation arrives while the operation runs, onCancel runs at once
//   on the thread that cancels;
// - it runs at most once, and never after the operation has finished: the
//   handler is removed first, waiting for a call still running elsewhere.
// onCancel must not throw (that is fatal) and usually makes the operation
// finish early, e.g. by cancelling a request or resuming a continuation with
// CancellationError. Both callables are moved into the returned task and live
// until it ends. Awaited from outside any task, onCancel never runs.
template <class Operation, class OnCancel>
auto withTaskCancellationHandler(Operation operation, OnCancel onCancel)
    -> Task<concurrency::AwaitResult<std::invoke_result_t<Operation&>>> {
  // This coroutine is a child of the calling task, so its stop token follows
  // the caller's cancellation; the operation is in turn a child of it.
  using Call = concurrency::detail::CancellationHandlerCall<OnCancel>;
  const std::stop_callback<Call> handler(currentStopToken(), Call{&onCancel});
  if constexpr (std::is_void_v<concurrency::AwaitResult<std::invoke_result_t<Operation&>>>) {
    co_await std::invoke(operation);
  } else {
    co_return co_await std::invoke(operation);
  }
}

}  // namespace platform
