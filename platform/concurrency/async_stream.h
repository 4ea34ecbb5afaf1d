// Asynchronous streams: values pushed by producers on any thread, consumed by
// one coroutine with `co_await stream.next()`.
//
//   auto [stream, continuation] = platform::AsyncStream<int>::makeStream(
//       platform::BufferingPolicy::bufferingNewest(8));
//   continuation.onTermination([](const platform::Termination& t) { ... });
//   queue->async([continuation] { continuation.yield(1); continuation.finish(); });
//   while (auto value = co_await stream.next()) use(*value);
//
// Producers hold a Continuation (copyable, thread-safe). yield() hands the
// element to a waiting consumer, or buffers it under the stream's policy, and
// says what happened. finish() ends the stream once buffered elements are
// consumed; an AsyncThrowingStream may finish with an error, which next()
// throws after the buffered elements. When the last copy of the continuation
// is destroyed without finish(), the stream finishes by itself, so a consumer
// never waits for producers that are gone.
//
// The consumer (the stream object, move-only) ends the stream for good when it
// is destroyed or cancel()ed, or when the task awaiting next() is cancelled:
// next() then gives std::nullopt at once and buffered elements are dropped.
//
// onTermination runs exactly once, on the thread that ends the stream, with
// the reason: finished (by a producer, with its error if any) or cancelled (by
// the consumer). It runs at finish(), not when the consumer has drained the
// buffer. Set after the stream ended, it runs at once.
//
// A consumer waiting in next() continues on the thread that yields to, finishes
// or cancels the stream (for a stream finished because its producers were
// destroyed: on the global dispatch queue). So never yield, finish or cancel
// while holding a lock that the consumer's code or a handler may take.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/fatal_error.h"
#include "platform/concurrency/task.h"
#include "platform/concurrency/task_context.h"
#include "platform/dispatch/dispatch.h"

namespace platform {

// How many elements a stream keeps while its consumer is not waiting.
struct BufferingPolicy {
  enum class Kind { unbounded, bufferingOldest, bufferingNewest };

  // Keeps every element.
  static constexpr BufferingPolicy unbounded() { return {Kind::unbounded, 0}; }
  // Keeps the oldest `limit` elements; an element yielded when full is dropped.
  static constexpr BufferingPolicy bufferingOldest(std::size_t limit) {
    return {Kind::bufferingOldest, limit};
  }
  // Keeps the newest `limit` elements; when full, the oldest one is dropped.
  static constexpr BufferingPolicy bufferingNewest(std::size_t limit) {
    return {Kind::bufferingNewest, limit};
  }

  Kind kind;
  std::size_t limit;
};

// What a yield() did with its element.
template <class T>
class YieldResult {
 public:
  enum class Kind { enqueued, dropped, terminated };

  static YieldResult enqueued(std::size_t remaining) {
    return YieldResult(Kind::enqueued, remaining);
  }
  static YieldResult dropped(T element) {
    YieldResult result(Kind::dropped, 0);
    result.dropped_.emplace(std::move(element));
    return result;
  }
  static YieldResult terminated() { return YieldResult(Kind::terminated, 0); }

  Kind kind() const noexcept { return kind_; }
  bool isEnqueued() const noexcept { return kind_ == Kind::enqueued; }
  bool isDropped() const noexcept { return kind_ == Kind::dropped; }
  bool isTerminated() const noexcept { return kind_ == Kind::terminated; }
  // For enqueued: the room left in the buffer (SIZE_MAX when unbounded).
  std::size_t remaining() const noexcept { return remaining_; }
  // For dropped: the element that was dropped (the new one with
  // bufferingOldest, the oldest buffered one with bufferingNewest).
  const T& droppedElement() const { return *dropped_; }

 private:
  YieldResult(Kind kind, std::size_t remaining) : kind_(kind), remaining_(remaining) {}

  Kind kind_;
  std::size_t remaining_;
  std::optional<T> dropped_;
};

// Why a stream ended.
struct Termination {
  enum class Reason { finished, cancelled };

  Reason reason;
  std::exception_ptr error;  // finish(error) of a throwing stream, else null

  bool isFinished() const noexcept { return reason == Reason::finished; }
  bool isCancelled() const noexcept { return reason == Reason::cancelled; }
};

using TerminationHandler = std::function<void(const Termination&)>;

namespace concurrency::detail {

// The state shared by a stream's producers and its consumer. Thread-safe; user
// code (handlers, resumed consumers) never runs under its lock.
template <class T>
class StreamCore {
 public:
  // A consumer waiting in next(); it is handed exactly one outcome.
  struct Waiter {
    std::coroutine_handle<> handle;
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> handoff{false};

    void deliver(bool later) noexcept {
      if (!handoff.exchange(true, std::memory_order_acq_rel)) return;  // not suspended yet
      if (later) {
        dispatch::Queue::global()->async([h = handle] { h.resume(); });
      } else {
        handle.resume();
      }
    }
  };

  explicit StreamCore(BufferingPolicy policy) : policy_(policy) {}

  YieldResult<T> yield(T element) {
    std::unique_lock lock(mutex_);
    if (terminated_) return YieldResult<T>::terminated();
    if (waiter_ != nullptr) {
      Waiter* waiter = std::exchange(waiter_, nullptr);
      lock.unlock();
      waiter->value.emplace(std::move(element));
      waiter->deliver(false);
      return YieldResult<T>::enqueued(policy_.kind == BufferingPolicy::Kind::unbounded
                                          ? std::numeric_limits<std::size_t>::max()
                                          : policy_.limit);
    }
    switch (policy_.kind) {
      case BufferingPolicy::Kind::unbounded:
        buffer_.push_back(std::move(element));
        return YieldResult<T>::enqueued(std::numeric_limits<std::size_t>::max());
      case BufferingPolicy::Kind::bufferingOldest:
        if (buffer_.size() < policy_.limit) {
          buffer_.push_back(std::move(element));
          return YieldResult<T>::enqueued(policy_.limit - buffer_.size());
        }
        lock.unlock();
        return YieldResult<T>::dropped(std::move(element));
      case BufferingPolicy::Kind::bufferingNewest:
        if (buffer_.size() < policy_.limit) {
          buffer_.push_back(std::move(element));
          return YieldResult<T>::enqueued(policy_.limit - buffer_.size());
        }
        if (buffer_.empty()) {
          lock.unlock();
          return YieldResult<T>::dropped(std::move(element));
        }
        T oldest = std::move(buffer_.front());
        buffer_.pop_front();
        buffer_.push_back(std::move(element));
        lock.unlock();
        return YieldResult<T>::dropped(std::move(oldest));
    }
    return YieldResult<T>::terminated();
  }

  // Ends the stream from the producer side; no effect once it has ended.
  // `later`: a waiting consumer continues on the global queue.
  void finish(std::exception_ptr error, bool later = false) noexcept {
    std::unique_lock lock(mutex_);
    if (terminated_) return;
    const Termination termination{Termination::Reason::finished, error};
    TerminationHandler handler = endLocked(termination);
    Waiter* waiter = std::exchange(waiter_, nullptr);  // only waits on an empty buffer
    if (waiter == nullptr) pendingError_ = std::move(error);
    lock.unlock();
    runHandler(handler, termination);
    if (waiter != nullptr) {
      waiter->error = std::move(error);
      waiter->deliver(later);
    }
  }

  // Ends the stream from the consumer side: buffered elements are dropped and
  // a waiting next() gives nullopt. The handler runs only if the stream had
  // not ended before.
  void cancel() noexcept {
    std::unique_lock lock(mutex_);
    std::deque<T> dropped;
    dropped.swap(buffer_);
    pendingError_ = nullptr;
    const Termination termination{Termination::Reason::cancelled, nullptr};
    const bool ending = !terminated_;
    TerminationHandler handler = ending ? endLocked(termination) : TerminationHandler();
    Waiter* waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    dropped.clear();
    if (ending) runHandler(handler, termination);
    if (waiter != nullptr) waiter->deliver(false);
  }

  void setOnTermination(TerminationHandler handler) {
    std::unique_lock lock(mutex_);
    if (!terminated_) {
      onTermination_ = std::move(handler);
      return;
    }
    const Termination termination = termination_;
    lock.unlock();
    runHandler(handler, termination);
  }

  enum class Poll { ready, waiting };

  // Takes the next outcome into `waiter`, or registers it as the one waiting
  // consumer.
  Poll poll(Waiter& waiter) {
    const std::lock_guard lock(mutex_);
    if (!buffer_.empty()) {
      waiter.value.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      return Poll::ready;
    }
    if (terminated_) {
      waiter.error = std::exchange(pendingError_, nullptr);
      return Poll::ready;
    }
    if (waiter_ != nullptr) fatalError("AsyncStream: next() awaited by two consumers at once");
    waiter_ = &waiter;
    return Poll::waiting;
  }

 private:
  TerminationHandler endLocked(const Termination& termination) {
    terminated_ = true;
    termination_ = termination;
    return std::exchange(onTermination_, TerminationHandler());
  }

  static void runHandler(const TerminationHandler& handler,
                         const Termination& termination) noexcept {
    if (!handler) return;
    try {
      handler(termination);
    } catch (...) {
      fatalError("an AsyncStream termination handler threw an exception");
    }
  }

  const BufferingPolicy policy_;
  std::mutex mutex_;
  std::deque<T> buffer_;
  bool terminated_ = false;
  Termination termination_{Termination::Reason::finished, nullptr};
  std::exception_ptr pendingError_;  // thrown by next() once the buffer is drained
  Waiter* waiter_ = nullptr;
  TerminationHandler onTermination_;
};

// Counts a stream's producers: the last continuation copy to go finishes it.
template <class T>
class StreamProducers {
 public:
  explicit StreamProducers(std::shared_ptr<StreamCore<T>> core) : core_(std::move(core)) {}
  ~StreamProducers() { core_->finish(nullptr, /*later=*/true); }
  StreamProducers(const StreamProducers&) = delete;
  StreamProducers& operator=(const StreamProducers&) = delete;

  StreamCore<T>& core() const noexcept { return *core_; }

 private:
  std::shared_ptr<StreamCore<T>> core_;
};

template <class T>
class StreamNextAwaiter {
 public:
  explicit StreamNextAwaiter(std::shared_ptr<StreamCore<T>> core) : core_(std::move(core)) {}
  StreamNextAwaiter(const StreamNextAwaiter&) = delete;
  StreamNextAwaiter& operator=(const StreamNextAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> handle) {
    const std::stop_token token = currentStopToken();
    if (token.stop_requested()) {
      core_->cancel();
      return false;
    }
    waiter_.handle = handle;
    if (core_->poll(waiter_) == StreamCore<T>::Poll::ready) return false;
    // Registered before deciding to suspend: a cancellation racing in here
    // delivers through the handoff like any other outcome.
    if (token.stop_possible()) onCancel_.emplace(token, CancelConsumer{core_.get()});
    return !waiter_.handoff.exchange(true, std::memory_order_acq_rel);
  }

  std::optional<T> await_resume() {
    onCancel_.reset();
    if (waiter_.error) std::rethrow_exception(std::exchange(waiter_.error, nullptr));
    return std::move(waiter_.value);
  }

 private:
  struct CancelConsumer {
    StreamCore<T>* core;
    void operator()() const noexcept { core->cancel(); }
  };

  std::shared_ptr<StreamCore<T>> core_;
  typename StreamCore<T>::Waiter waiter_;
  std::optional<std::stop_callback<CancelConsumer>> onCancel_;
};

// The producer side common to both stream kinds.
template <class T>
class StreamContinuationBase {
 public:
  StreamContinuationBase() = default;

  // Hands the element to the consumer or buffers it (see BufferingPolicy).
  // After the stream ended (or on an empty continuation): terminated.
  YieldResult<T> yield(T element) const {
    if (!producers_) return YieldResult<T>::terminated();
    return producers_->core().yield(std::move(element));
  }
  // Ends the stream after the buffered elements; later calls do nothing.
  void finish() const {
    if (producers_) producers_->core().finish(nullptr);
  }
  // Sets the handler that runs once when the stream ends (replacing an
  // earlier one); runs it at once when the stream has already ended.
  void onTermination(TerminationHandler handler) const {
    if (producers_) producers_->core().setOnTermination(std::move(handler));
  }

 protected:
  explicit StreamContinuationBase(const std::shared_ptr<StreamCore<T>>& core)
      : producers_(std::make_shared<StreamProducers<T>>(core)) {}

  std::shared_ptr<StreamProducers<T>> producers_;
};

// The consumer side common to both stream kinds.
template <class T>
class StreamConsumerBase {
 public:
  StreamConsumerBase(StreamConsumerBase&&) noexcept = default;
  StreamConsumerBase& operator=(StreamConsumerBase&& other) noexcept {
    if (this != &other) {
      cancel();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~StreamConsumerBase() { cancel(); }

  // co_await gives the next element, or nullopt once the stream has ended (or
  // the awaiting task was cancelled). Only one next() may wait at a time.
  StreamNextAwaiter<T> next() {
    if (!core_) fatalError("next() on a moved-from AsyncStream");
    return StreamNextAwaiter<T>(core_);
  }

  // Ends the stream from the consumer side (as destroying it does).
  void cancel() noexcept {
    if (core_) core_->cancel();
  }

  // Awaits every element and calls body with it (body may be a coroutine,
  // which is awaited before the next element). The stream must outlive the
  // returned task; await it at once.
  template <class F>
  Task<void> forEach(F body) {
    while (std::optional<T> element = co_await next()) {
      if constexpr (Awaitable<std::invoke_result_t<F&, T>>) {
        co_await std::invoke(body, std::move(*element));
      } else {
        std::invoke(body, std::move(*element));
      }
    }
  }

 protected:
  explicit StreamConsumerBase(std::shared_ptr<StreamCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<StreamCore<T>> core_;
};

}  // namespace concurrency::detail

// A stream that ends without an error. Move-only: it is the one consumer.
template <class T>
class AsyncStream : public concurrency::detail::StreamConsumerBase<T> {
 public:
  class Continuation : public concurrency::detail::StreamContinuationBase<T> {
   public:
    Continuation() = default;

   private:
    friend class AsyncStream;
    explicit Continuation(const std::shared_ptr<concurrency::detail::StreamCore<T>>& core)
        : concurrency::detail::StreamContinuationBase<T>(core) {}
  };

  // Makes the stream and calls build(continuation) at once, on this thread.
  template <class F>
  requires std::invocable<F&, Continuation> AsyncStream(BufferingPolicy policy, F build)
      : AsyncStream(policy) {
    std::invoke(build, Continuation(this->core_));
  }
  template <class F>
  requires std::invocable<F&, Continuation>
  explicit AsyncStream(F build) : AsyncStream(BufferingPolicy::unbounded(), std::move(build)) {}

  // The stream and its continuation, for producers set up apart from it.
  static std::pair<AsyncStream, Continuation> makeStream(
      BufferingPolicy policy = BufferingPolicy::unbounded()) {
    AsyncStream stream(policy);
    Continuation continuation(stream.core_);
    return {std::move(stream), std::move(continuation)};
  }

 private:
  explicit AsyncStream(BufferingPolicy policy)
      : concurrency::detail::StreamConsumerBase<T>(
            std::make_shared<concurrency::detail::StreamCore<T>>(policy)) {}
};

// A stream that may end with an error: next() throws it after the buffered
// elements, then gives nullopt.
template <class T>
class AsyncThrowingStream : public concurrency::detail::StreamConsumerBase<T> {
 public:
  class Continuation : public concurrency::detail::StreamContinuationBase<T> {
   public:
    Continuation() = default;

    using concurrency::detail::StreamContinuationBase<T>::finish;
    // Ends the stream with an error (an exception object or exception_ptr).
    template <class E>
    void finish(E&& error) const {
      if (!this->producers_) return;
      std::exception_ptr failure;
      if constexpr (std::is_same_v<std::remove_cvref_t<E>, std::exception_ptr>) {
        failure = std::forward<E>(error);
      } else {
        failure = std::make_exception_ptr(std::forward<E>(error));
      }
      this->producers_->core().finish(std::move(failure));
    }

   private:
    friend class AsyncThrowingStream;
    explicit Continuation(const std::shared_ptr<concurrency::detail::StreamCore<T>>& core)
        : concurrency::detail::StreamContinuationBase<T>(core) {}
  };

  template <class F>
  requires std::invocable<F&, Continuation> AsyncThrowingStream(BufferingPolicy policy, F build)
      : AsyncThrowingStream(policy) {
    std::invoke(build, Continuation(this->core_));
  }
  template <class F>
  requires std::invocable<F&, Continuation>
  explicit AsyncThrowingStream(F build)
      : AsyncThrowingStream(BufferingPolicy::unbounded(), std::move(build)) {}

  static std::pair<AsyncThrowingStream, Continuation> makeStream(
      BufferingPolicy policy = BufferingPolicy::unbounded()) {
    AsyncThrowingStream stream(policy);
    Continuation continuation(stream.core_);
    return {std::move(stream), std::move(continuation)};
  }

 private:
  explicit AsyncThrowingStream(BufferingPolicy policy)
      : concurrency::detail::StreamConsumerBase<T>(
            std::make_shared<concurrency::detail::StreamCore<T>>(policy)) {}
};

}  // namespace platform
