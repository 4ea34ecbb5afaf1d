/*
 * Turns URL session data tasks into queue operations, so that the operation queue's limit bounds
 * how many requests run at once. An operation resumes its task, then blocks until the task's
 * completion marks a shared Outcome as done, after the caller's handler has returned. The manager
 * keeps a separate count of unanswered requests, raised in addRequest() and lowered when the
 * answer arrives, and isReady() reads that count, not the queue's.
 */
#include "telemetry/rurere/transport/request_manager.h"

#include <condition_variable>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {

// Set by the task's completion; the operation's work waits for it, so that
// the queue counts the request as running until its answer has been handled.
struct RurereRequestOperation::Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

RurereRequestOperation::RurereRequestOperation(const std::shared_ptr<platform::URLSession>& session,
                                               platform::URLRequest request,
                                               RurereRequestOperationFinished completionHandler)
    : request_(std::move(request)), outcome_(std::make_shared<Outcome>()) {
  // The lambdas share the Outcome and never capture `this`: addRequest() keeps its
  // RurereRequestOperation only as a local, which is gone before the answer comes.
  auto outcome = outcome_;
  task_ = session->dataTask(request_, [outcome, handler = std::move(completionHandler)](
                                          std::optional<platform::Bytes> data,
                                          std::shared_ptr<const platform::URLResponse> response,
                                          std::optional<platform::Error> error) {
    const auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    RURERE_LOG_DEBUG("Request status: " + std::to_string(http ? http->statusCode() : 0));
    if (RurereLog::isDebug() && data) {
      // Server text can be anything: only valid UTF-8 reaches the log.
      std::string body(data->begin(), data->end());
      RURERE_LOG_DEBUG("Request response: " + body);
    }
    if (error) RURERE_LOG_ERROR("Request failed: " + error->description());
    if (handler) handler(http, error);
    {
      // Setting `done` under the mutex keeps the waiter from missing the wake-up between testing
      // `done` and going to sleep.
      const std::lock_guard lock(outcome->mutex);
      outcome->done = true;
    }
    outcome->changed.notify_all();
  });
  auto task = task_;
  operation_ = platform::Operation::make([outcome, task] {
    task->resume();
    const platform::dispatch::BlockingScope blocking;
    std::unique_lock lock(outcome->mutex);
    outcome->changed.wait(lock, [&] { return outcome->done; });
  });
}

void RurereRequestOperation::cancel() {
  // A running operation leaves its wait only through the task's completion, so cancelling
  // operation_ alone would not wake it.
  if (task_) task_->cancel();
  operation_->cancel();
}

RurereQueueableRequestManager::RurereQueueableRequestManager(
    std::shared_ptr<platform::URLSession> session)
    : queue_(platform::OperationQueue::make("do.vododi.QueueableRequestManager.OperationQueue")),
      session_(std::move(session)) {
  queue_->setMaxConcurrentOperationCount(3);
}

bool RurereQueueableRequestManager::isReady() const {
  return unanswered_->load() < 2;
}

void RurereQueueableRequestManager::addRequest(platform::URLRequest request,
                                               RurereRequestOperationFinished completionHandler) {
  std::weak_ptr<platform::OperationQueue> weakQueue = queue_;
  // Counted before the operation exists, so the completion can never lower the count first.
  unanswered_->fetch_add(1);
  RurereRequestOperation operation(
      session_, std::move(request),
      [weakQueue, unanswered = unanswered_, handler = std::move(completionHandler)](
          std::shared_ptr<const platform::HTTPURLResponse> response,
          std::optional<platform::Error> error) {
        unanswered->fetch_sub(1);
        if (const auto queue = weakQueue.lock()) {
          const auto count = queue->operationCount();
          // The operation being answered is still waiting in the queue, so it is taken off: a
          // count of 3 logs 2.
          RURERE_LOG_DEBUG("Queued requests: " + std::to_string(count == 0 ? 0 : count - 1));
        }
        if (handler) handler(std::move(response), std::move(error));
      });
  queue_->addOperation(operation.operation());
}

}  // namespace rurere
