// Moving coroutines between dispatch queues, and tasks started on a queue.
//
//   co_await platform::resumeOn(workQueue);   // continues as work of workQueue
//   co_await platform::onMainQueue();          // the main thread: UI state
//   int n = co_await platform::runOn(q, [] { return count(); });
//   auto task = platform::detached(nullptr, []() -> platform::Task<void> { ... });
//
// Work on the main queue runs only when the main queue's driver pumps it (the
// app's event loop, or mainqueue::runUntil() in tests and tools), so a
// coroutine that hops there waits until then.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/concurrency/task.h"
#include "platform/concurrency/task_context.h"
#include "platform/dispatch/dispatch.h"

namespace platform {

namespace concurrency::detail {

class ResumeOnAwaiter {
 public:
  explicit ResumeOnAwaiter(dispatch::QueuePtr queue, bool skipWhenCurrent)
      : queue_(queue ? std::move(queue) : dispatch::Queue::global()),
        skipWhenCurrent_(skipWhenCurrent) {}

  bool await_ready() const { return skipWhenCurrent_ && queue_->isCurrent(); }
  void await_suspend(std::coroutine_handle<> handle) const {
    queue_->async([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  dispatch::QueuePtr queue_;
  bool skipWhenCurrent_;
};

// Where runOn() brings its caller back: the queue the caller runs on, or the
// main queue for a caller on the main thread outside any queue's work.
dispatch::QueuePtr callerQueue();

template <class F>
class RunOnAwaiter {
  using R = std::invoke_result_t<F&>;

 public:
  RunOnAwaiter(dispatch::QueuePtr queue, F fn)
      : queue_(queue ? std::move(queue) : dispatch::Queue::global()), fn_(std::move(fn)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    dispatch::QueuePtr back = callerQueue();
    TaskContext* const task = currentTask();
    queue_->async([this, handle, back = std::move(back), task] {
      {
        // fn sees the awaiting task's cancellation (the task is suspended
        // here, so its state is alive).
        const CurrentTaskScope scope(task);
        try {
          if constexpr (std::is_void_v<R>) {
            std::invoke(fn_);
          } else {
            result_.emplace(std::invoke(fn_));
          }
        } catch (...) {
          error_ = std::current_exception();
        }
      }
      if (back) {
        back->async([handle] { handle.resume(); });
      } else {
        handle.resume();
      }
    });
  }

  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

  dispatch::QueuePtr queue_;
  F fn_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

template <class F>
Task<CallResultT<F>> invokeDetached(dispatch::QueuePtr queue, F fn) {
  co_await ResumeOnAwaiter(std::move(queue), /*skipWhenCurrent=*/false);
  using R = std::invoke_result_t<F&>;
  if constexpr (Awaitable<R>) {
    if constexpr (std::is_void_v<CallResultT<F>>) {
      co_await std::invoke(fn);
    } else {
      co_return co_await std::invoke(fn);
    }
  } else if constexpr (std::is_void_v<R>) {
    std::invoke(fn);
  } else {
    co_return std::invoke(fn);
  }
}

}  // namespace concurrency::detail

// co_await: continues the coroutine as a work item of `queue` (the global
// queue when null). It always enqueues, even when already on that queue, so
// it also lets earlier work of a serial queue run first.
inline concurrency::detail::ResumeOnAwaiter resumeOn(dispatch::QueuePtr queue) {
  return concurrency::detail::ResumeOnAwaiter(std::move(queue), false);
}

// co_await: continues the coroutine on the main queue (the "main actor"); goes
// on at once when it already runs there.
inline concurrency::detail::ResumeOnAwaiter onMainQueue() {
  return concurrency::detail::ResumeOnAwaiter(dispatch::Queue::main(), true);
}

// co_await: runs the synchronous fn as a work item of `queue` (the global queue
// when null) and gives its result, or rethrows what it threw. The caller then
// continues where it was: on the queue it was running on, on the main queue
// when it ran on the main thread outside any queue, and otherwise on the thread
// that ran fn. Inside fn, isCancelled() answers for the awaiting task.
template <class F>
auto runOn(dispatch::QueuePtr queue, F fn) {
  return concurrency::detail::RunOnAwaiter<F>(std::move(queue), std::move(fn));
}

// Starts an independent task whose body (fn, as for spawn()) runs as a work
// item of `queue` (the global queue when null); returns its handle at once.
template <class F>
auto detached(dispatch::QueuePtr queue, F&& fn)
    -> Task<concurrency::detail::CallResultT<std::decay_t<F>>> {
  const concurrency::detail::CurrentTaskScope independent(nullptr);
  return concurrency::detail::invokeDetached(std::move(queue),
                                             std::decay_t<F>(std::forward<F>(fn)));
}

}  // namespace platform
