// The running task of the calling thread, and what code inside it may ask
// about its cancellation.
//
// A task's coroutine marks itself as the calling thread's current task while it
// runs and unmarks itself at every suspension, so these functions answer for
// whichever task's code is running on the thread right now. Outside any task
// they report "not cancelled" and an empty stop token.
#pragma once

#include <stop_token>

namespace platform {

// True when the current task has been asked to stop (or any task it was called
// from, see Task). Cancellation is cooperative: nothing stops on its own.
bool isCancelled() noexcept;

// Throws CancellationError when isCancelled().
void checkCancellation();

// The current task's stop token, for std::stop_callback or for handing on to
// code that takes one; an empty token (stop_possible() is false) outside tasks.
std::stop_token currentStopToken() noexcept;

namespace concurrency::detail {

// The cancellation state of one task, shared by its handles and its running
// coroutine. Thread-safe.
class TaskContext {
 public:
  TaskContext() = default;
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // Runs every registered stop callback on the calling thread, once.
  void cancel() noexcept { stopSource_.request_stop(); }
  bool isCancelled() const noexcept { return stopSource_.stop_requested(); }
  std::stop_token stopToken() const noexcept { return stopSource_.get_token(); }

 protected:
  ~TaskContext() = default;

 private:
  std::stop_source stopSource_;
};

// The task whose code runs on the calling thread, or nullptr.
TaskContext* currentTask() noexcept;
void setCurrentTask(TaskContext* task) noexcept;

// Makes `task` (possibly nullptr) the calling thread's current task for the
// scope, and restores the previous one afterwards.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskContext* task) noexcept : saved_(currentTask()) {
    setCurrentTask(task);
  }
  ~CurrentTaskScope() { setCurrentTask(saved_); }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskContext* saved_;
};

}  // namespace concurrency::detail
}  // namespace platform
