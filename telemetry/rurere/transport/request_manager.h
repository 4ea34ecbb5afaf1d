// The request queue: transports hand each envelope request to a request
// manager, which runs it as an operation on a bounded operation queue ("at
// most 3 at once") over one URL session and calls back with the HTTP
// response and the error. Thread-safe; completion handlers run on a thread
// of the operation queue, never under a lock of the manager.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/operation_queue.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session.h"

namespace rurere {

using RurereRequestOperationFinished = std::function<void(
    std::shared_ptr<const platform::HTTPURLResponse>, std::optional<platform::Error>)>;

class RurereRequestManager {
 public:
  virtual ~RurereRequestManager() = default;
  virtual bool isReady() const = 0;
  virtual void addRequest(platform::URLRequest request,
                          RurereRequestOperationFinished completionHandler) = 0;
};

// One request as an operation: the data task is made (suspended) at
// construction, resumed when the queue starts the operation, and the
// operation finishes when the task completes. cancel() cancels the task.
class RurereRequestOperation final {
 public:
  RurereRequestOperation(const std::shared_ptr<platform::URLSession>& session,
                         platform::URLRequest request,
                         RurereRequestOperationFinished completionHandler);
  const platform::OperationPtr& operation() const { return operation_; }
  const std::shared_ptr<platform::URLSessionDataTask>& task() const { return task_; }
  const platform::URLRequest& request() const { return request_; }
  void cancel();

 private:
  struct Outcome;
  platform::URLRequest request_;
  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<platform::URLSessionDataTask> task_;
  platform::OperationPtr operation_;
};

class RurereQueueableRequestManager final : public RurereRequestManager {
 public:
  explicit RurereQueueableRequestManager(std::shared_ptr<platform::URLSession> session);
  // True while fewer than 2 requests wait for their answers. A request stops
  // counting when its answer arrives, before its completion handler runs: a
  // handler that sends the next request finds the manager ready even while
  // the queue still lists the finishing operation.
  bool isReady() const override;
  void addRequest(platform::URLRequest request,
                  RurereRequestOperationFinished completionHandler) override;
  const std::shared_ptr<platform::OperationQueue>& queue() const { return queue_; }
  const std::shared_ptr<platform::URLSession>& session() const { return session_; }

 private:
  std::shared_ptr<platform::OperationQueue> queue_;
  std::shared_ptr<platform::URLSession> session_;
  std::shared_ptr<std::atomic<int>> unanswered_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace rurere
