// Task<T>: an eagerly started coroutine whose one result any number of
// awaiters share.
//
//   platform::Task<int> answer() { co_return 42; }
//   platform::Task<void> caller() { int v = co_await answer(); ... }
//   int v = answer().get();  // blocking, for plain threads and tests
//
// Start: calling a coroutine that returns Task runs its body at once on the
// calling thread, up to its first real suspension; the call then returns the
// handle. spawn() does the same for a callable (and keeps the callable alive
// for the whole run); detached() (queue_hop.h) starts the body on a queue.
//
// Where it continues: after a suspension the coroutine runs on whichever thread
// resumed it: the thread that resumed a continuation, yielded to a stream,
// cancelled the task, or finished an awaited task. `co_await resumeOn(queue)`
// moves it somewhere definite. Because resumption is inline, never resume a
// continuation, yield to a stream or cancel a task while holding a lock that
// the resumed code (or a cancellation handler) may take.
//
// Cancellation: cancel() requests a stop through the task's std::stop_source;
// code inside the task reads it with isCancelled(), checkCancellation() and
// currentStopToken() (task_context.h), and withTaskCancellationHandler()
// reacts to it. A Task created while another task's code runs (a coroutine
// called from a coroutine) is part of that task: cancelling the caller
// cancels it too, as a call of an async function would. spawn() and
// detached() make independent tasks, which only their own cancel() reaches.
// Awaiting a task never cancels it, whatever happens to the awaiter.
//
// Lifetime and threads: handles are cheap copies of one shared state; every
// const member may be called from any thread (one handle object is, like a
// shared_ptr, not to be assigned while others read it). The coroutine frame belongs to the
// running coroutine and is destroyed as soon as the body has finished;
// handles keep only the state with the result. Dropping every handle of a
// running task neither cancels it nor leaks it: it runs to its end.
//
// Result: the value (copied to each awaiter, so T must be copyable; share a
// move-only result through a shared_ptr) or the exception thrown out of the
// body (rethrown to each awaiter).
//
// Parameters of a coroutine live in its frame, but a coroutine lambda's
// captures live in the closure object: keep the closure alive until the task
// ends, or hand it to spawn()/detached(), which keep it. g++ 12 miscompiles a
// braced list temporary in the same full-expression as a co_await
// ("array used as initializer"): name such values first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/fatal_error.h"
#include "platform/concurrency/task_context.h"

namespace platform {

template <class T = void>
class Task;

namespace concurrency::detail {

// Completion and waiters of one task. Thread-safe.
class TaskStateBase : public TaskContext {
 public:
  TaskStateBase() = default;

  bool isDone() const noexcept { return done_.load(std::memory_order_acquire); }
  // Registers a coroutine to resume on completion; false when already done.
  bool addWaiter(std::coroutine_handle<> waiter);
  // Blocks the calling thread until completion (marked as blocking for the
  // dispatch layer, so a global-queue worker waiting here cannot starve it).
  void wait() const;
  bool waitFor(std::chrono::steady_clock::duration timeout) const;
  // Publishes the result: wakes blocking waiters, then resumes the awaiting
  // coroutines one after the other on the calling thread.
  void complete() noexcept;

 protected:
  ~TaskStateBase() = default;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable completed_;
  std::atomic<bool> done_{false};
  std::vector<std::coroutine_handle<>> waiters_;
};

template <class T>
class TaskState final : public TaskStateBase {
  static_assert(!std::is_reference_v<T>, "Task<T&> is not supported; return a pointer or a copy");

 public:
  void setValue(T value) { result_.template emplace<1>(std::move(value)); }
  void setException(std::exception_ptr error) noexcept { result_.template emplace<2>(error); }
  // Valid once isDone(): a copy of the value, or the exception rethrown.
  T result() const {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::get<1>(result_);
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskState<void> final : public TaskStateBase {
 public:
  void setException(std::exception_ptr error) noexcept { error_ = error; }
  void result() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

// Wraps every awaiter a task's coroutine awaits, so that the coroutine is the
// thread's current task exactly while its own code runs.
template <class Inner>
struct TrackedAwaiter {
  Inner inner;  // a value, or a reference to an awaiter that outlives the co_await
  TaskContext* self;
  TaskContext** outer;  // the promise's slot for the task it interrupted

  bool await_ready() { return inner.await_ready(); }

  template <class Promise>
  auto await_suspend(std::coroutine_handle<Promise> handle) {
    // Once inner.await_suspend has handed the handle on, another thread may
    // resume (and even finish) this coroutine: only stack locals are used after.
    TaskContext* const interrupted = *outer;
    using R = decltype(inner.await_suspend(handle));
    if constexpr (std::is_void_v<R>) {
      inner.await_suspend(handle);
      setCurrentTask(interrupted);
    } else {
      R r = inner.await_suspend(handle);
      setCurrentTask(interrupted);
      return r;
    }
  }

  decltype(auto) await_resume() {
    // Still this task when the await completed without suspending.
    if (TaskContext* const resumer = currentTask(); resumer != self) {
      *outer = resumer;
      setCurrentTask(self);
    }
    return inner.await_resume();
  }
};

template <class T>
class TaskPromiseBase {
 public:
  TaskPromiseBase() : state_(std::make_shared<TaskState<T>>()) {
    if (TaskContext* parent = currentTask()) {
      parentLink_.emplace(parent->stopToken(), ParentLink{state_.get()});
    }
  }

  Task<T> get_return_object() noexcept;

  struct InitialAwaiter {
    TaskPromiseBase* promise;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept { promise->enter(); }
  };
  InitialAwaiter initial_suspend() noexcept { return {this}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) const noexcept {
      TaskPromiseBase& promise = handle.promise();
      setCurrentTask(promise.outer_);
      std::shared_ptr<TaskState<T>> state = std::move(promise.state_);
      // The frame goes first, so the body's parameters and its link to a
      // parent task are gone before any awaiter sees the result.
      handle.destroy();
      state->complete();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { state_->setException(std::current_exception()); }

  template <class A>
  auto await_transform(A&& awaitable) {
    using Raw = decltype(getAwaiter(std::forward<A>(awaitable)));
    // A reference names either an lvalue awaiter or a temporary of the
    // co_await's full-expression: both live until the await is over.
    if constexpr (std::is_reference_v<Raw>) {
      auto&& awaiter = getAwaiter(std::forward<A>(awaitable));
      return TrackedAwaiter<std::remove_reference_t<Raw>&>{awaiter, state_.get(), &outer_};
    } else {
      return TrackedAwaiter<Raw>{getAwaiter(std::forward<A>(awaitable)), state_.get(), &outer_};
    }
  }

 protected:
  std::shared_ptr<TaskState<T>> state_;

 private:
  struct ParentLink {
    TaskContext* child;
    void operator()() const noexcept { child->cancel(); }
  };

  void enter() noexcept {
    outer_ = currentTask();
    setCurrentTask(state_.get());
  }

  TaskContext* outer_ = nullptr;
  // Declared after state_: destroyed (unregistered) before it.
  std::optional<std::stop_callback<ParentLink>> parentLink_;
};

template <class T>
class TaskPromise final : public TaskPromiseBase<T> {
 public:
  void return_value(T value) { this->state_->setValue(std::move(value)); }
};

template <>
class TaskPromise<void> final : public TaskPromiseBase<void> {
 public:
  void return_void() noexcept {}
};

template <class T>
struct TaskAwaiter {
  std::shared_ptr<TaskState<T>> state;

  bool await_ready() const noexcept { return state->isDone(); }
  bool await_suspend(std::coroutine_handle<> handle) const { return state->addWaiter(handle); }
  T await_resume() const { return state->result(); }
};

template <class F>
struct CallResult {
  using type = std::invoke_result_t<F&>;
};
template <class F>
requires Awaitable<std::invoke_result_t<F&>>
struct CallResult<F> {
  using type = AwaitResult<std::invoke_result_t<F&>>;
};
// What awaiting a spawned callable gives: the awaited result when the callable
// returns an awaitable (a coroutine), else its plain return value.
template <class F>
using CallResultT = typename CallResult<F>::type;

// Calls fn and completes with its (awaited) result. fn is a parameter, so it
// lives in the frame until the end: captures of a coroutine lambda stay valid.
template <class F>
Task<CallResultT<F>> invokeAsTask(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (Awaitable<R>) {
    if constexpr (std::is_void_v<CallResultT<F>>) {
      co_await std::invoke(fn);
    } else {
      co_return co_await std::invoke(fn);
    }
  } else if constexpr (std::is_void_v<R>) {
    std::invoke(fn);
    co_return;
  } else {
    co_return std::invoke(fn);
  }
}

}  // namespace concurrency::detail

template <class T>
class Task {
 public:
  using promise_type = concurrency::detail::TaskPromise<T>;
  using value_type = T;

  // An empty handle; only valid() and assignment may be used on it.
  Task() noexcept = default;

  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // Requests cancellation: runs the task's cancellation handlers (and those of
  // the tasks it called) on the calling thread. Has no effect once done.
  void cancel() const noexcept {
    if (state_) state_->cancel();
  }
  bool isCancelled() const noexcept { return state_ && state_->isCancelled(); }
  bool isDone() const noexcept { return state_ && state_->isDone(); }

  // Blocks until the task is done and returns its result (or rethrows). Never
  // call it on a thread the task needs in order to finish (the main thread
  // for a task that hops to the main queue, or a serial queue it uses).
  T get() const {
    const auto& state = checkedState();
    if (concurrency::detail::currentTask() == state.get()) {
      concurrency::fatalError("Task::get() called from inside the task it waits for");
    }
    state->wait();
    return state->result();
  }

  // Blocks until done or until the timeout passes; true when done.
  bool waitFor(std::chrono::steady_clock::duration timeout) const {
    return checkedState()->waitFor(timeout);
  }

  concurrency::detail::TaskAwaiter<T> operator co_await() const { return {checkedState()}; }

  friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class concurrency::detail::TaskPromiseBase<T>;

  explicit Task(std::shared_ptr<concurrency::detail::TaskState<T>> state) noexcept
      : state_(std::move(state)) {}

  const std::shared_ptr<concurrency::detail::TaskState<T>>& checkedState() const {
    if (!state_) concurrency::fatalError("use of an empty Task");
    return state_;
  }

  std::shared_ptr<concurrency::detail::TaskState<T>> state_;
};

template <class T>
Task<T> concurrency::detail::TaskPromiseBase<T>::get_return_object() noexcept {
  return Task<T>(state_);
}

// Starts an independent (unstructured) task that calls fn at once on the
// calling thread. fn may be a coroutine callable (the task then completes with
// the awaited result) or a plain one. Only the returned handle's cancel()
// cancels it; the caller's task's cancellation does not reach it. fn is moved
// into the task and lives until the task has finished.
template <class F>
auto spawn(F&& fn) -> Task<concurrency::detail::CallResultT<std::decay_t<F>>> {
  const concurrency::detail::CurrentTaskScope independent(nullptr);
  return concurrency::detail::invokeAsTask(std::decay_t<F>(std::forward<F>(fn)));
}

}  // namespace platform
