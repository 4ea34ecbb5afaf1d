// A URL session: makes tasks from one configuration and reports their events
// to one delegate on one serial delegate queue.
//
// Each session drives its HTTP(S) transfers on a transfer thread of its own
// (libcurl's multi interface); easy handles are touched only there. Task and
// session methods may be called from any thread and never block on that
// thread. The session holds its delegate until it is invalidated; running
// tasks hold the session. Invalidation is reported after the last completion.
// A session whose last reference goes away is invalidated (its tasks are left
// to finish); sessions still running at exit are stopped before the TLS
// library's own exit cleanup.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/operation_queue.h"
#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session_delegate.h"
#include "platform/urlsession/url_session_task.h"
#include "platform/urlsession/websocket_task.h"

namespace platform {

namespace detail {
class TaskDriver;
class TransferEngine;
class WebSocketEngine;
}  // namespace detail

class URLSessionWebSocketTask;

class URLSession final : public std::enable_shared_from_this<URLSession> {
 public:
  // Fatal for a configuration with a background identifier. Without a
  // delegate queue the session makes a serial queue of its own.
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                          std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                          dispatch::QueuePtr delegateQueue = nullptr);
  // Callbacks run, one at a time, on the operation queue's underlying
  // dispatch queue (through a serial queue that targets it); an operation
  // queue without one gets a serial queue of the session's own.
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                          std::shared_ptr<URLSessionDelegate> delegate,
                                          std::shared_ptr<OperationQueue> delegateQueue);
  // The process-wide session of the default configuration, without delegate.
  static const std::shared_ptr<URLSession>& shared();

  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const { return configuration_; }
  // None once the session is invalid.
  std::shared_ptr<URLSessionDelegate> delegate() const;
  // The dispatch queue every delegate call runs on.
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }
  // The operation queue given at creation, if any.
  const std::shared_ptr<OperationQueue>& delegateOperationQueue() const {
    return delegateOperationQueue_;
  }
  std::optional<std::string> sessionDescription() const;
  void setSessionDescription(std::optional<std::string> description);

  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request);
  std::shared_ptr<URLSessionDataTask> dataTask(const URL& url);
  // The handler gets data, response and error once, on the delegate queue,
  // after the metrics; the delegate then gets no response or data calls.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                               URLSessionDataTask::CompletionHandler handler);

  std::shared_ptr<URLSessionUploadTask> uploadTask(URLRequest request, Bytes body);
  // The body is shared, not copied, all the way to the wire.
  std::shared_ptr<URLSessionUploadTask> uploadTask(URLRequest request,
                                                   std::shared_ptr<const Bytes> body);
  std::shared_ptr<URLSessionUploadTask> uploadTask(URLRequest request, const URL& fileURL);
  // The body comes from the delegate's needNewBodyStream; without a known
  // length it is sent chunked.
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(URLRequest request);

  std::shared_ptr<URLSessionDownloadTask> downloadTask(URLRequest request);
  std::shared_ptr<URLSessionDownloadTask> downloadTask(const URL& url);
  // Resume data is checked when the task starts; bad or foreign data fails the
  // task with a clear error.
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(Bytes resumeData);

  std::shared_ptr<URLSessionWebSocketTask> webSocketTask(URLRequest request);
  std::shared_ptr<URLSessionWebSocketTask> webSocketTask(const URL& url,
                                                         std::vector<std::string> protocols = {});

  // Cancels every task; the delegate hears of the invalidation after the last
  // completion and is then released.
  void invalidateAndCancel();
  // Lets running tasks finish; new tasks are refused (they fail at resume).
  void finishTasksAndInvalidate();
  bool isInvalidated() const;

  // Tasks that are not yet completed, on the delegate queue.
  void getAllTasks(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completion);

  // Internal (engines and tasks): a task joins its engine; a command for
  // the task's driver; the task's completion was delivered (delegate queue).
  void startTask(const std::shared_ptr<URLSessionTask>& task);
  void transferCommand(const std::shared_ptr<URLSessionTask>& task,
                       std::function<void(detail::TaskDriver&)> command);
  void taskDidComplete(URLSessionTask& task);
  // Ends pending server-trust waits of the task (all tasks for null).
  void abandonChallenges(const URLSessionTask* task);
  detail::WebSocketEngine& webSocketEngine();
  // A command for a WebSocket task's connection; `onMissing` runs (on the
  // WebSocket thread) instead when the connection has already ended.
  void webSocketCommand(const std::shared_ptr<URLSessionTask>& task,
                        std::function<void(detail::TaskDriver&)> command,
                        std::function<void()> onMissing = nullptr);

 private:
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             dispatch::QueuePtr delegateQueue);
  template <class T>
  std::shared_ptr<T> registerTask(std::shared_ptr<T> task);
  void invalidate(bool cancel);
  // WebSocket tasks (url_session_websocket.cpp).
  void startWebSocketTask(const std::shared_ptr<URLSessionTask>& task, bool refused);
  void abandonWebSocketChallenges(const URLSessionTask* task);
  void stopWebSockets();

  friend class detail::TransferEngine;
  friend class detail::WebSocketEngine;
  friend class URLSessionTask;

  URLSessionConfiguration configuration_;
  dispatch::QueuePtr delegateQueue_;
  std::shared_ptr<OperationQueue> delegateOperationQueue_;
  std::shared_ptr<detail::TransferEngine> engine_;
  std::shared_ptr<detail::WebSocketEngine> webSockets_;

  mutable std::mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  std::optional<std::string> description_;
  bool invalidated_ = false;
  bool invalidationReported_ = false;
  int liveTasks_ = 0;  // started, completion not yet delivered
  // Commands for WebSocket tasks that were not started yet.
  std::map<const URLSessionTask*, std::vector<std::function<void(detail::TaskDriver&)>>>
      pendingWebSocketCommands_;
  // Tasks made and not yet completed (weak: an unstarted task lives only as
  // long as its owner keeps it).
  std::vector<std::weak_ptr<URLSessionTask>> tasks_;
};

}  // namespace platform
