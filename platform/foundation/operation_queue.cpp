/*
 * Runs blocks of work on dispatch queues with a limit on how many are in progress. An added
 * operation waits in pending until pump() moves it to running under the queue's mutex and, after
 * unlocking, hands it to the underlying queue. There runOne() runs it, takes it off running and
 * starts whatever now fits, so each finished operation drives the next. The dispatched tasks hold
 * the shared state rather than the OperationQueue object. An operation's mutex and a queue's mutex
 * are never held together.
 */
#include "platform/foundation/operation_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace platform {

// Operation -------------------------------------------------------------------

struct Operation::State {
  mutable std::mutex mutex;
  mutable std::condition_variable finishedChanged;
  std::function<void()> work;
  std::function<void()> completion;
  bool cancelled = false;
  bool executing = false;
  bool finished = false;
  // Set by addOperation() and never cleared, so an operation can join a queue only once and
  // start() refuses it from then on.
  bool enqueued = false;

  // Runs the work unless cancelled, then finishes and runs the completion.
  void run() {
    std::function<void()> toRun;
    {
      const std::lock_guard lock(mutex);
      // Makes a repeated run harmless, such as start() on an operation that has finished.
      if (executing || finished) return;
      // A cancelled operation leaves toRun empty but still passes through Finish below, so its
      // waiters wake and its completion runs.
      if (!cancelled) {
        executing = true;
        // The work is moved out to run without the mutex, since it may call isCancelled() on its
        // own operation, which locks it.
        toRun = std::move(work);
      }
    }
    // Finishes even when the work throws, so that waiters and the queue's
    // count stay right; the exception goes on to whoever runs us.
    struct Finish {
      State& state;
      ~Finish() {
        std::function<void()> done;
        {
          const std::lock_guard lock(state.mutex);
          state.executing = false;
          state.finished = true;
          done = std::move(state.completion);
          state.work = nullptr;
        }
        state.finishedChanged.notify_all();
        // Runs after the waiters are notified and outside the mutex, so waitUntilFinished() can
        // return before the completion has ended, and the completion may query the operation.
        if (done) done();
      }
    } finish{*this};
    if (toRun) toRun();
  }
};

Operation::Operation(Key, std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
}
Operation::~Operation() = default;

std::shared_ptr<Operation> Operation::make(std::function<void()> work) {
  return std::make_shared<Operation>(Key(), std::move(work));
}

void Operation::cancel() {
  const std::lock_guard lock(state_->mutex);
  if (!state_->finished) state_->cancelled = true;
}

bool Operation::isCancelled() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool Operation::isExecuting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->executing;
}

bool Operation::isFinished() const {
  const std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void Operation::setCompletionBlock(std::function<void()> completion) {
  const std::lock_guard lock(state_->mutex);
  state_->completion = std::move(completion);
}

void Operation::waitUntilFinished() const {
  std::unique_lock lock(state_->mutex);
  if (state_->finished) return;
  // Reached only when the wait will really block, as a finished operation has returned above.
  const dispatch::BlockingScope blocking;
  state_->finishedChanged.wait(lock, [&] { return state_->finished; });
}

void Operation::start() {
  {
    // The lock ends before run(), which takes the same mutex.
    const std::lock_guard lock(state_->mutex);
    if (state_->enqueued) {
      throw std::invalid_argument("Operation: start() on an operation that is in a queue");
    }
  }
  state_->run();
}

// OperationQueue --------------------------------------------------------------

namespace {
// The operation queues whose operations the calling thread runs, innermost last.
thread_local std::vector<const OperationQueue::State*> tlsRunningQueues;
}  // namespace

struct OperationQueue::State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::string name;
  long maxCount = defaultMaxConcurrentOperationCount;
  dispatch::QueuePtr underlying;
  bool suspended = false;
  std::deque<OperationPtr> pending;
  // An operation counts here from the moment it is taken for dispatch, so one still waiting in the
  // underlying queue already uses up a slot.
  std::vector<OperationPtr> running;

  std::size_t limit() const {
    return maxCount < 0 ? std::numeric_limits<std::size_t>::max()
                        : static_cast<std::size_t>(maxCount);
  }

  // Takes the operations that may start now; the caller dispatches them after
  // unlocking.
  std::vector<OperationPtr> takeStartable() {
    std::vector<OperationPtr> ready;
    // With a limit of 3, two running and four pending, one operation is taken and three stay
    // pending. Moving it to running in the same locked step keeps concurrent callers from
    // exceeding the limit.
    while (!suspended && running.size() < limit() && !pending.empty()) {
      running.push_back(pending.front());
      ready.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    return ready;
  }

  // Call this without the mutex held, because it locks it to read the underlying queue.
  void dispatchAll(const std::vector<OperationPtr>& ready) {
    if (ready.empty()) return;
    dispatch::QueuePtr queue;
    {
      const std::lock_guard lock(mutex);
      queue = underlying ? underlying : dispatch::Queue::global();
    }
    for (const auto& operation : ready) {
      // Capturing the state keeps it, and the operations still pending in it, alive after the
      // OperationQueue object is destroyed.
      queue->async([self = shared_from_this(), operation] { self->runOne(operation); });
    }
  }

  void pump() {
    std::vector<OperationPtr> ready;
    {
      const std::lock_guard lock(mutex);
      ready = takeStartable();
    }
    dispatchAll(ready);
  }

  void runOne(const OperationPtr& operation) {
    struct Done {
      State& state;
      const OperationPtr& operation;
      // Runs after the operation's completion has returned, and also when the work throws, so the
      // slot is always given back. This is why waiting for the whole queue covers completions too,
      // while waiting for one operation does not.
      ~Done() {
        tlsRunningQueues.pop_back();
        std::vector<OperationPtr> ready;
        bool nowIdle = false;
        {
          const std::lock_guard lock(state.mutex);
          std::erase(state.running, operation);
          ready = state.takeStartable();
          // Judged after the next operations were taken: if any were, running is not empty and
          // waiters stay asleep.
          nowIdle = state.pending.empty() && state.running.empty();
        }
        if (nowIdle) state.idle.notify_all();
        state.dispatchAll(ready);
      }
    };
    tlsRunningQueues.push_back(this);
    const Done done{*this, operation};
    operation->state_->run();
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

// Operations already added keep running; their work holds the state.
OperationQueue::~OperationQueue() = default;

std::shared_ptr<OperationQueue> OperationQueue::make(std::string name) {
  return std::make_shared<OperationQueue>(std::move(name));
}

const std::shared_ptr<OperationQueue>& OperationQueue::main() {
  static const std::shared_ptr<OperationQueue> queue = [] {
    auto q = make("main");
    q->setUnderlyingQueue(dispatch::Queue::main());
    q->setMaxConcurrentOperationCount(1);
    return q;
  }();
  return queue;
}

std::string OperationQueue::name() const {
  const std::lock_guard lock(state_->mutex);
  return state_->name;
}

void OperationQueue::setName(std::string name) {
  const std::lock_guard lock(state_->mutex);
  state_->name = std::move(name);
}

long OperationQueue::maxConcurrentOperationCount() const {
  const std::lock_guard lock(state_->mutex);
  return state_->maxCount;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  {
    const std::lock_guard lock(state_->mutex);
    // For example, 0 and -5 both become 1, while -1 is kept and limit() turns it into no limit.
    state_->maxCount = (count == 0 || count < -1) ? 1 : count;
  }
  // A higher limit may let pending operations start now. A lower one stops nothing that runs; new
  // starts hold off until running has shrunk below it.
  state_->pump();
}

dispatch::QueuePtr OperationQueue::underlyingQueue() const {
  const std::lock_guard lock(state_->mutex);
  return state_->underlying;
}

void OperationQueue::setUnderlyingQueue(dispatch::QueuePtr queue) {
  const std::lock_guard lock(state_->mutex);
  state_->underlying = std::move(queue);
}

void OperationQueue::addOperation(const OperationPtr& operation) {
  if (!operation) throw std::invalid_argument("OperationQueue: null operation");
  {
    // The operation is claimed under its own mutex before it is queued, so of two threads adding
    // it at once only one succeeds and the other gets the exception.
    const std::lock_guard lock(operation->state_->mutex);
    if (operation->state_->enqueued || operation->state_->finished ||
        operation->state_->executing) {
      throw std::invalid_argument("OperationQueue: operation is already in a queue or finished");
    }
    operation->state_->enqueued = true;
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->pending.push_back(operation);
  }
  state_->pump();
}

OperationPtr OperationQueue::addOperation(std::function<void()> work) {
  auto operation = Operation::make(std::move(work));
  addOperation(operation);
  return operation;
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& operations,
                                   bool waitUntilFinished) {
  // Each operation is added on its own: if one is rejected, those before it stay queued and those
  // after it are not added.
  for (const auto& operation : operations) addOperation(operation);
  if (waitUntilFinished) {
    for (const auto& operation : operations) operation->waitUntilFinished();
  }
}

bool OperationQueue::isSuspended() const {
  const std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->suspended = suspended;
  }
  // Resuming needs a pump, since operations added during the suspension were left in pending.
  if (!suspended) state_->pump();
}

void OperationQueue::cancelAllOperations() {
  // Works on a copy of the list, so no queue lock is held while the operations are locked.
  // Cancelled ones stay in pending until the queue reaches them, so a suspended queue still counts
  // them.
  for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() const {
  std::unique_lock lock(state_->mutex);
  // Pending operations count too, so on a suspended queue that has any, the wait lasts until it is
  // resumed and drained.
  const auto done = [&] { return state_->pending.empty() && state_->running.empty(); };
  if (done()) return;
  const dispatch::BlockingScope blocking;
  state_->idle.wait(lock, done);
}

std::size_t OperationQueue::operationCount() const {
  const std::lock_guard lock(state_->mutex);
  return state_->pending.size() + state_->running.size();
}

std::vector<OperationPtr> OperationQueue::operations() const {
  const std::lock_guard lock(state_->mutex);
  // Running operations come first, then the pending ones in the order they will start.
  std::vector<OperationPtr> all(state_->running.begin(), state_->running.end());
  all.insert(all.end(), state_->pending.begin(), state_->pending.end());
  return all;
}

bool OperationQueue::isCurrent() const {
  // Searches the whole list, so a queue also counts as current when its operation is an outer one
  // on this thread.
  return std::find(tlsRunningQueues.begin(), tlsRunningQueues.end(), state_.get()) !=
         tlsRunningQueues.end();
}

}  // namespace platform
