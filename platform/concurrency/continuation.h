// Checked continuations: turning a callback interface into something a
// coroutine can co_await.
//
//   int v = co_await platform::withCheckedContinuation<int>(
//       "fetch(id:)", [&](platform::CheckedContinuation<int> c) {
//         api.fetch(id, [c](int value) { c.resume(value); });
//       });
//
// The function runs at once, inside the co_await, on the awaiting thread and
// as part of the awaiting task. It receives a continuation: a cheap, copyable
// handle that may be resumed from any thread, exactly once in all. The
// awaiting coroutine then continues on the thread that resumes it (or goes on
// without suspending when the function resumed it before returning).
//
// Misuse is checked:
// - A second resume (through any copy) stops the process with a message that
//   names the continuation.
// - When the last copy is destroyed without a resume, a warning naming the
//   continuation goes to standard error and the awaiting task is not left
//   hanging: its co_await throws ContinuationLeakedError. That resumption runs
//   on the global dispatch queue, never inside the destructor that noticed the
//   leak (which may run under somebody's lock). This holds for both kinds of
//   continuation: a forgotten completion path is a bug, and a task that fails
//   with an error naming it is better than a task suspended for ever or a
//   process stopped in the field.
// - An exception thrown by the function itself counts as resuming with that
//   exception; a later resume is then a second resume.
//
// The name defaults to the calling function's signature; pass the operation's
// own name where diagnostics should show it.
#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/concurrency/call_site.h"
#include "platform/concurrency/fatal_error.h"

namespace platform {

template <class T>
class CheckedContinuation;
template <class T>
class CheckedThrowingContinuation;

namespace concurrency::detail {

// The rendezvous of one continuation and its awaiting coroutine. Thread-safe:
// `claimed_` picks the one resumer, `handoff_` settles whether the resumer or
// the awaiter's await_suspend continues the coroutine.
class ContinuationCoreBase {
 public:
  explicit ContinuationCoreBase(std::string name) : name_(std::move(name)) {}
  virtual ~ContinuationCoreBase() = default;
  ContinuationCoreBase(const ContinuationCoreBase&) = delete;
  ContinuationCoreBase& operator=(const ContinuationCoreBase&) = delete;

  const std::string& name() const noexcept { return name_; }

  // Takes the one resumption; a second one is fatal.
  void claim();
  bool tryClaim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  void setError(std::exception_ptr error) noexcept { error_ = std::move(error); }
  void rethrowIfError() const {
    if (error_) std::rethrow_exception(error_);
  }

  void attach(std::coroutine_handle<> awaiter) noexcept { awaiter_ = awaiter; }
  // After the result is stored: continues the awaiter when it has suspended.
  void deliver() noexcept;
  // Like deliver(), but the awaiter continues on the global dispatch queue.
  void deliverLater() noexcept;
  // Called by await_suspend once the function returned: true to suspend,
  // false when the result is already there.
  bool suspendUnlessDelivered() noexcept {
    return !handoff_.exchange(true, std::memory_order_acq_rel);
  }

 private:
  const std::string name_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> handoff_{false};
  std::coroutine_handle<> awaiter_;
  std::exception_ptr error_;
};

template <class T>
class ContinuationCore final : public ContinuationCoreBase {
 public:
  using ContinuationCoreBase::ContinuationCoreBase;
  std::optional<T> value;
};

template <>
class ContinuationCore<void> final : public ContinuationCoreBase {
 public:
  using ContinuationCoreBase::ContinuationCoreBase;
};

// Shared by all copies of one continuation; its destruction with no resume
// made is the leak.
class ContinuationCanary {
 public:
  explicit ContinuationCanary(std::shared_ptr<ContinuationCoreBase> core) noexcept
      : core_(std::move(core)) {}
  ~ContinuationCanary();
  ContinuationCanary(const ContinuationCanary&) = delete;
  ContinuationCanary& operator=(const ContinuationCanary&) = delete;

 private:
  std::shared_ptr<ContinuationCoreBase> core_;
};

template <class T>
class ContinuationHandle {
 public:
  ContinuationHandle() = default;

  bool valid() const noexcept { return canary_ != nullptr; }
  // The diagnostic name given to withChecked...Continuation.
  const std::string& name() const {
    checked();
    return core_->name();
  }

 protected:
  explicit ContinuationHandle(const std::shared_ptr<ContinuationCore<T>>& core)
      : canary_(std::make_shared<ContinuationCanary>(core)), core_(core.get()) {}

  ContinuationCore<T>& checked() const {
    if (!canary_) fatalError("resume of an empty continuation");
    return *core_;
  }
  template <class... V>
  void finish(V&&... value) const {
    ContinuationCore<T>& core = checked();
    core.claim();
    if constexpr (sizeof...(V) > 0) core.value.emplace(std::forward<V>(value)...);
    core.deliver();
  }
  void finishThrowing(std::exception_ptr error) const {
    if (!error) fatalError("continuation of " + checked().name() + " resumed with a null error");
    ContinuationCore<T>& core = checked();
    core.claim();
    core.setError(std::move(error));
    core.deliver();
  }

 private:
  std::shared_ptr<ContinuationCanary> canary_;
  ContinuationCore<T>* core_ = nullptr;  // owned through canary_
};

template <class E>
std::exception_ptr toExceptionPtr(E&& error) {
  if constexpr (std::is_same_v<std::remove_cvref_t<E>, std::exception_ptr>) {
    return std::forward<E>(error);
  } else if constexpr (requires { error.raise(); }) {
    // An "any error" holder: raise its typed exception, not the holder.
    try {
      error.raise();
    } catch (...) {
      return std::current_exception();
    }
    return std::make_exception_ptr(std::forward<E>(error));
  } else {
    return std::make_exception_ptr(std::forward<E>(error));
  }
}

template <class T, class Continuation, class F>
class ContinuationAwaiter {
 public:
  ContinuationAwaiter(std::string name, F fn)
      : core_(std::make_shared<ContinuationCore<T>>(std::move(name))), fn_(std::move(fn)) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> awaiter) {
    core_->attach(awaiter);
    {
      // Our own copy outlives the call, so a function that throws after
      // dropping its copy is not mistaken for a leak.
      const Continuation continuation(core_);
      try {
        std::invoke(fn_, continuation);
      } catch (...) {
        if (core_->tryClaim()) {
          core_->setError(std::current_exception());
          core_->deliver();  // settles the handoff: we go on without suspending
        }
      }
    }
    return core_->suspendUnlessDelivered();
  }

  T await_resume() {
    core_->rethrowIfError();
    if constexpr (!std::is_void_v<T>) return std::move(*core_->value);
  }

 private:
  std::shared_ptr<ContinuationCore<T>> core_;
  F fn_;
};

}  // namespace concurrency::detail

// A continuation that can only be resumed with a value (see the top of this
// file). Copies share one continuation.
template <class T>
class CheckedContinuation : public concurrency::detail::ContinuationHandle<T> {
 public:
  CheckedContinuation() = default;

  void resume(T value) const { this->finish(std::move(value)); }

 protected:
  explicit CheckedContinuation(std::shared_ptr<concurrency::detail::ContinuationCore<T>> core)
      : concurrency::detail::ContinuationHandle<T>(std::move(core)) {}

 private:
  template <class, class, class>
  friend class concurrency::detail::ContinuationAwaiter;
};

template <>
class CheckedContinuation<void> : public concurrency::detail::ContinuationHandle<void> {
 public:
  CheckedContinuation() = default;

  void resume() const { this->finish(); }

 protected:
  explicit CheckedContinuation(std::shared_ptr<concurrency::detail::ContinuationCore<void>> core)
      : concurrency::detail::ContinuationHandle<void>(std::move(core)) {}

 private:
  template <class, class, class>
  friend class concurrency::detail::ContinuationAwaiter;
};

// A continuation that may also be resumed with an error, which the awaiting
// co_await then throws.
template <class T>
class CheckedThrowingContinuation : public CheckedContinuation<T> {
 public:
  CheckedThrowingContinuation() = default;

  using CheckedContinuation<T>::resume;

  // Resumes by throwing `error`: an exception object, a std::exception_ptr,
  // or an error holder with raise() (whose typed exception is thrown).
  template <class E>
  void resumeThrowing(E&& error) const {
    this->finishThrowing(concurrency::detail::toExceptionPtr(std::forward<E>(error)));
  }

  // Resumes with a result: its success value, or the exception its value()
  // throws for a failure (platform::Result behaves so).
  template <class R>
  requires requires(R&& r) {
    { r.isSuccess() } -> std::convertible_to<bool>;
    std::forward<R>(r).value();
  }
  void resumeWith(R&& result) const {
    if (result.isSuccess()) {
      if constexpr (std::is_void_v<T>) {
        this->resume();
      } else {
        this->resume(std::forward<R>(result).value());
      }
      return;
    }
    try {
      (void)std::forward<R>(result).value();
    } catch (...) {
      this->finishThrowing(std::current_exception());
      return;
    }
    concurrency::fatalError("continuation of " + this->name() +
                            " resumed with a failed result whose value() did not throw");
  }

 private:
  explicit CheckedThrowingContinuation(
      std::shared_ptr<concurrency::detail::ContinuationCore<T>> core)
      : CheckedContinuation<T>(std::move(core)) {}

  template <class, class, class>
  friend class concurrency::detail::ContinuationAwaiter;
};

// Suspends the calling coroutine until the continuation handed to fn is
// resumed; gives its value. See the top of this file.
template <class T, class F>
auto withCheckedContinuation(std::string name, F fn) {
  return concurrency::detail::ContinuationAwaiter<T, CheckedContinuation<T>, F>(std::move(name),
                                                                                std::move(fn));
}
// The unnamed forms name the continuation after the calling function.
template <class T, class F>
auto withCheckedContinuation(
    F fn, concurrency::detail::CallSite where = concurrency::detail::CallSite::current()) {
  return withCheckedContinuation<T>(std::string(where.function), std::move(fn));
}

// As withCheckedContinuation, with a continuation that can also resume by
// throwing.
template <class T, class F>
auto withCheckedThrowingContinuation(std::string name, F fn) {
  return concurrency::detail::ContinuationAwaiter<T, CheckedThrowingContinuation<T>, F>(
      std::move(name), std::move(fn));
}
template <class T, class F>
auto withCheckedThrowingContinuation(
    F fn, concurrency::detail::CallSite where = concurrency::detail::CallSite::current()) {
  return withCheckedThrowingContinuation<T>(std::string(where.function), std::move(fn));
}

}  // namespace platform
