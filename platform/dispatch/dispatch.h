// Dispatch queues, work items, groups, semaphores and timer sources.
//
// The libraries were designed around serial and concurrent work queues; this is
// our own implementation of that model on plain threads. Every type here is
// thread-safe. Queues, work items and timer sources are reference-counted
// (std::shared_ptr); pending work keeps its queue alive. Group and Semaphore are
// cheap copyable handles to shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::dispatch {

using Work = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Queue;
class WorkItem;
using QueuePtr = std::shared_ptr<Queue>;
using WorkItemPtr = std::shared_ptr<WorkItem>;

enum class QueueKind { serial, concurrent };

// A queue of work. A serial queue runs one item at a time in FIFO order; a
// concurrent queue runs items in parallel (barriers excepted). A queue with a
// target runs its work on the target, so a chain of serial queues shares one
// order. Queues without a target run on the global concurrent queue, except the
// main queue, which runs only when its driver pumps it (see mainqueue below).
class Queue final : public std::enable_shared_from_this<Queue> {
 public:
  static QueuePtr makeSerial(std::string label, QueuePtr target = nullptr);
  static QueuePtr makeConcurrent(std::string label, QueuePtr target = nullptr);
  // The process's main queue; work on it runs on the main thread.
  static const QueuePtr& main();
  // The global concurrent queue. It grows while its workers block (in our
  // waits, or in a BlockingScope), so blocking work cannot starve it.
  static const QueuePtr& global();
  // The innermost queue the calling thread is running work for, or nullptr.
  static QueuePtr current();

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const;
  QueueKind kind() const;
  const QueuePtr& target() const;

  void async(Work work);
  void async(const WorkItemPtr& item);
  // Runs `work` on the calling thread, in the queue's order, and waits for it.
  // Calling sync on a serial queue the caller already runs on (directly or
  // through the target chain) is a fatal error. Work for the main queue, or a
  // queue targeting it, runs on the main thread instead, once it pumps.
  void sync(const Work& work);
  template <class F>
  auto syncResult(F&& f) -> std::invoke_result_t<F&>;
  // Hands `work` to this queue as the next stage of the caller's work: when
  // queueing it could only have made it the next item to run on the calling
  // thread, it runs at once instead, without a trip through the queues. That
  // is the case when the caller runs work of a serial queue that this queue
  // leads to (itself, or through its targets), that queue and every queue the
  // caller runs for inside it have nothing pending, and the queues between
  // this one and it are idle (they are held while `work` runs). Otherwise it
  // is async(work). Call it only as the last step of a piece of work: what
  // the caller did after it would run after `work`, as it would not with
  // async(). Never runs main-queue work off its turn.
  void asyncOrRunNext(Work work);
  void asyncAfter(Clock::duration delay, Work work);
  void asyncAfter(Clock::duration delay, const WorkItemPtr& item);
  // On a concurrent queue, a barrier waits for earlier items and runs alone;
  // on a serial queue, and on the global queue, it is an ordinary item.
  void asyncBarrier(Work work);
  void syncBarrier(const Work& work);

  // Suspended queues keep their pending work until resumed (counted; the
  // running item finishes). Resuming more often than suspended is fatal. The
  // global queue ignores both.
  void suspend();
  void resume();

  // True when the caller runs on this queue, or on a queue whose target chain
  // contains it.
  bool isCurrent() const;
  // Fatal when isCurrent() is false (true).
  void preconditionOnQueue() const;
  void preconditionNotOnQueue() const;

  struct Impl;

 private:
  explicit Queue(std::unique_ptr<Impl> impl);
  static QueuePtr create(std::unique_ptr<Impl> impl);
  void syncImpl(const Work& work, bool barrier);
  std::unique_ptr<Impl> impl_;
};

// A unit of work that can be cancelled before it runs, waited for, and
// followed by a notification.
class WorkItem final : public std::enable_shared_from_this<WorkItem> {
 public:
  static WorkItemPtr make(Work work);
  ~WorkItem();

  // Runs the work on the calling thread unless cancelled.
  void perform();
  // A cancelled item that has not started never runs; one that runs finishes.
  void cancel();
  bool isCancelled() const;
  // Waits until the item has run (or was cancelled and dequeued).
  void wait();
  bool waitFor(Clock::duration timeout);
  void notify(const QueuePtr& queue, Work work);

  struct Impl;

 private:
  explicit WorkItem(Work work);
  std::unique_ptr<Impl> impl_;
};

// Tracks a set of work; notifies or releases waiters when the set is empty.
class Group final {
 public:
  Group();
  void enter() const;
  void leave() const;  // more leaves than enters is fatal
  void async(const QueuePtr& queue, Work work) const;
  void wait() const;
  // False when the timeout passed first.
  bool waitFor(Clock::duration timeout) const;
  void notify(const QueuePtr& queue, Work work) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore.
class Semaphore final {
 public:
  explicit Semaphore(long value = 0);
  void wait() const;
  // False when the timeout passed first.
  bool waitFor(Clock::duration timeout) const;
  // Returns true when a waiter was woken.
  bool signal() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A timer that runs its handler on a queue, once or repeatedly. It is created
// suspended; schedule() then resume() starts it. A cancelled timer never fires
// again and runs its cancel handler once, on its queue, after a handler that
// is running (also while suspended). Expiries missed while the handler waits
// or runs are merged into one event. Releasing the last reference stops the
// timer without its cancel handler. The leeway is accepted but not used.
class TimerSource final : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(QueuePtr queue);
  ~TimerSource();

  void schedule(Clock::duration delay, std::optional<Clock::duration> interval = std::nullopt,
                Clock::duration leeway = Clock::duration::zero());
  void setEventHandler(Work handler);
  void setCancelHandler(Work handler);
  void resume();
  void suspend();
  void cancel();
  bool isCancelled() const;

  struct Impl;

 private:
  explicit TimerSource(QueuePtr queue);
  std::unique_ptr<Impl> impl_;
};

// Marks the calling thread as blocked outside our own waits (a file lock, a
// D-Bus call, a blocking read), so the global queue may add a worker meanwhile.
class BlockingScope final {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

// The main queue's driver. Work on the main queue runs only on the main thread
// (the process's initial thread) when something pumps it: the app binds the
// driver to its event loop; tests and command-line tools call runUntil() or
// drain() from the main thread.
namespace mainqueue {

// `wake` is called, from any thread, whenever the main queue has work ready; the
// driver must then arrange for drain() to be called on the main thread. Passing
// an empty function removes the driver.
void setDriver(std::function<void()> wake);
// Runs the work that is ready now; returns how many items ran. Main thread only.
std::size_t drain();
// Pumps the main queue until `done` returns true or the timeout passes; returns
// done(). Main thread only.
bool runUntil(const std::function<bool()>& done, Clock::duration timeout);
// Pumps the main queue for the given time. Main thread only.
void runFor(Clock::duration duration);
bool isMainThread();

}  // namespace mainqueue

template <class F>
auto Queue::syncResult(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    sync([&] { f(); });
  } else {
    std::optional<R> result;
    sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace platform::dispatch
