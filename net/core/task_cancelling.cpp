#include "net/core/task_cancelling.h"

namespace pneumatic {

void cancelLastTask(Request& request, Request::MutableState& state, const Request::TaskRef& task,
                    const std::function<void()>& cancelTask) {
  // The transfer thread may hand the task's completion to the delegate
  // queue, and that queue to the underlying one, before the caller is back
  // from the cancel: the report has to be queued first. The queue is held
  // until the cancel has been made, so that the report does not run before
  // it.
  const auto& queue = request.underlyingQueue();
  queue->suspend();
  queue->async([self = request.shared_from_this(), task] { self->didCancelTask(task); });
  task->resume();
  cancelTask();
  state.lastTaskInLine = true;
  queue->resume();
}

}  // namespace pneumatic
