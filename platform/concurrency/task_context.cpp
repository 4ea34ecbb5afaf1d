/*
 * Answers cancellation queries by way of one pointer per thread: setCurrentTask stores it,
 * currentTask reads it, and the public queries go through that, with a null pointer giving the
 * default answer.
 */
#include "platform/concurrency/task_context.h"

#include "platform/concurrency/errors.h"

namespace platform {
namespace concurrency::detail {
namespace {

// Non-owning; nothing here ends the task's life.
thread_local TaskContext* tCurrentTask = nullptr;

}  // namespace

TaskContext* currentTask() noexcept {
  return tCurrentTask;
}

void setCurrentTask(TaskContext* task) noexcept {
  tCurrentTask = task;
}

}  // namespace concurrency::detail

bool isCancelled() noexcept {
  const auto* task = concurrency::detail::currentTask();
  return task != nullptr && task->isCancelled();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

std::stop_token currentStopToken() noexcept {
  const auto* task = concurrency::detail::currentTask();
  return task != nullptr ? task->stopToken() : std::stop_token();
}

}  // namespace platform
