// Request: one logical request as the caller sees it, across every attempt.
//
// A request owns every URL request, task and set of metrics made for it, its
// state machine (initialized, resumed, suspended, cancelled, finished), its
// validators and its queue of response serializers. The Session makes it,
// builds its URL requests and tasks and reports each step through the
// notification operations; the SessionDelegate reports the task's callbacks.
// Callers drive it with resume(), suspend() and cancel() and configure it
// with handlers; every such call returns the request itself, registers at
// once and never waits.
//
// Threads: control and configuration operations may be called from any
// thread. Notification operations run on underlyingQueue (the session's root
// queue) and check it. All mutable state sits behind one lock (Protected);
// events, handlers, delegates and validators are never called under it.
// Owned by std::shared_ptr; the session holds a request until its cleanup,
// the request holds the session only weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/core/pn_error.h"
#include "net/core/protected.h"
#include "net/core/request_delegate.h"
#include "net/core/uuid.h"
#include "net/features/cached_response_handler.h"
#include "net/features/redirect_handler.h"
#include "net/features/request_interceptor.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/progress.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/metrics.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session_task.h"

namespace platform {
class URLSession;
}

namespace pneumatic {

class EventMonitor;
enum class EventMonitorEvent : std::uint8_t;

class Request : public std::enable_shared_from_this<Request> {
 public:
  enum class State { initialized, resumed, suspended, cancelled, finished };
  // The answer to an HTTP-response handler of a data or stream request.
  enum class ResponseDisposition { allow, cancel };

  using QueuePtr = platform::dispatch::QueuePtr;
  using TaskRef = std::shared_ptr<platform::URLSessionTask>;
  using HTTPResponseRef = std::shared_ptr<const platform::HTTPURLResponse>;
  using Closure = std::function<void()>;
  using ProgressHandler = std::function<void(const platform::Progress&)>;

  struct ProgressHandlerPair {
    ProgressHandler handler;
    QueuePtr queue;
  };
  template <class T>
  struct QueuedHandler {
    QueuePtr queue;
    std::function<void(const T&)> handler;
  };

  struct MutableState {
    State state = State::initialized;
    std::optional<ProgressHandlerPair> uploadProgressHandler;
    std::optional<ProgressHandlerPair> downloadProgressHandler;
    std::shared_ptr<RedirectHandler> redirectHandler;
    std::shared_ptr<CachedResponseHandler> cachedResponseHandler;
    std::optional<QueuedHandler<std::string>> cURLHandler;
    std::optional<QueuedHandler<platform::URLRequest>> urlRequestHandler;
    std::optional<QueuedHandler<TaskRef>> urlSessionTaskHandler;
    std::vector<Closure> responseSerializers;
    std::vector<Closure> responseSerializerCompletions;
    bool responseSerializerProcessingFinished = false;
    std::optional<platform::URLCredential> credential;
    std::vector<platform::URLRequest> requests;
    std::vector<TaskRef> tasks;
    std::vector<platform::URLSessionTaskMetrics> metrics;
    int retryCount = 0;
    std::optional<PNError> error;
    bool isFinishing = false;
    std::vector<Closure> finishHandlers;
    // This attempt has been finished (its serializers ran dry); a later
    // finish() of the same attempt, such as a cancel racing the task's
    // completion, is ignored. A retry clears it.
    bool attemptFinished = false;
    // The last task has been brought into line with `state` (by a transition
    // or by the session when it made the task); the session then leaves it.
    bool lastTaskInLine = false;
  };

  Request(UUID id, QueuePtr underlyingQueue, QueuePtr serializationQueue,
          std::shared_ptr<EventMonitor> eventMonitor,
          std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Fixed parts.
  const UUID& id() const { return id_; }
  const QueuePtr& underlyingQueue() const { return underlyingQueue_; }
  const QueuePtr& serializationQueue() const { return serializationQueue_; }
  const std::shared_ptr<EventMonitor>& eventMonitor() const { return eventMonitor_; }
  const std::shared_ptr<RequestInterceptor>& interceptor() const { return interceptor_; }
  std::shared_ptr<RequestDelegate> delegate() const;
  void setDelegate(std::weak_ptr<RequestDelegate> delegate);
  // Counts may be read from any thread while the transfer updates them.
  const platform::Progress& uploadProgress() const { return uploadProgress_; }
  const platform::Progress& downloadProgress() const { return downloadProgress_; }

  // State, each read under the lock.
  State state() const;
  bool isInitialized() const { return state() == State::initialized; }
  bool isResumed() const { return state() == State::resumed; }
  bool isSuspended() const { return state() == State::suspended; }
  bool isCancelled() const { return state() == State::cancelled; }
  bool isFinished() const { return state() == State::finished; }
  std::optional<ProgressHandlerPair> uploadProgressHandler() const;
  std::optional<ProgressHandlerPair> downloadProgressHandler() const;
  void setUploadProgressHandler(std::optional<ProgressHandlerPair> pair);
  void setDownloadProgressHandler(std::optional<ProgressHandlerPair> pair);
  std::shared_ptr<RedirectHandler> redirectHandler() const;
  void setRedirectHandler(std::shared_ptr<RedirectHandler> handler);
  std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const;
  void setCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler);
  std::optional<platform::URLCredential> credential() const;
  void setCredential(std::optional<platform::URLCredential> credential);
  std::vector<platform::URLRequest> requests() const;
  std::optional<platform::URLRequest> firstRequest() const;
  std::optional<platform::URLRequest> lastRequest() const;
  std::optional<platform::URLRequest> request() const { return lastRequest(); }
  // The current request of each task, leaving out tasks without one.
  std::vector<platform::URLRequest> performedRequests() const;
  // The last task's response when it is an HTTP response.
  HTTPResponseRef response() const;
  std::vector<TaskRef> tasks() const;
  TaskRef firstTask() const;
  TaskRef lastTask() const;
  TaskRef task() const { return lastTask(); }
  std::vector<platform::URLSessionTaskMetrics> allMetrics() const;
  std::optional<platform::URLSessionTaskMetrics> firstMetrics() const;
  std::optional<platform::URLSessionTaskMetrics> lastMetrics() const;
  std::optional<platform::URLSessionTaskMetrics> metrics() const { return lastMetrics(); }
  int retryCount() const;
  std::optional<PNError> error() const;
  void setError(std::optional<PNError> error);

  // Control.
  std::shared_ptr<Request> resume();
  std::shared_ptr<Request> suspend();
  std::shared_ptr<Request> cancel();

  // Configuration.
  std::shared_ptr<Request> authenticate(std::string username, std::string password,
                                        platform::URLCredentialPersistence persistence =
                                            platform::URLCredentialPersistence::forSession);
  std::shared_ptr<Request> authenticate(platform::URLCredential credential);
  std::shared_ptr<Request> downloadProgress(QueuePtr queue, ProgressHandler handler);
  std::shared_ptr<Request> uploadProgress(QueuePtr queue, ProgressHandler handler);
  // One handler of each kind per request; a second is a programming error.
  std::shared_ptr<Request> redirect(std::shared_ptr<RedirectHandler> handler);
  std::shared_ptr<Request> cacheResponse(std::shared_ptr<CachedResponseHandler> handler);
  // The cURL text, once: at once when a URL request exists, else after the
  // first one is made (or fails to be made).
  std::shared_ptr<Request> cURLDescription(QueuePtr queue,
                                           std::function<void(const std::string&)> handler);
  std::shared_ptr<Request> cURLDescription(std::function<void(const std::string&)> handler);
  // Every URL request (task) made from now on; the last existing one at once.
  std::shared_ptr<Request> onURLRequestCreation(
      QueuePtr queue, std::function<void(const platform::URLRequest&)> handler);
  std::shared_ptr<Request> onURLSessionTaskCreation(QueuePtr queue,
                                                    std::function<void(const TaskRef&)> handler);

  // Notification operations: the session and its delegate call these on
  // underlyingQueue.
  virtual void didCreateInitialURLRequest(const platform::URLRequest& request);
  virtual void didFailToCreateURLRequest(const PNError& error);
  virtual void didAdaptInitialRequest(const platform::URLRequest& initial,
                                      const platform::URLRequest& adapted);
  virtual void didFailToAdaptURLRequest(const platform::URLRequest& request, const PNError& error);
  virtual void didCreateURLRequest(const platform::URLRequest& request);
  virtual void didCreateTask(const TaskRef& task);
  virtual void didResume();
  virtual void didResumeTask(const TaskRef& task);
  virtual void didSuspend();
  virtual void didSuspendTask(const TaskRef& task);
  virtual void didCancel();
  virtual void didCancelTask(const TaskRef& task);
  virtual void didGatherMetrics(const platform::URLSessionTaskMetrics& metrics);
  virtual void didFailTask(const TaskRef& task, const PNError& error);
  // Keeps a stored error over the task's, runs the validators, then retries
  // or finishes.
  virtual void didCompleteTask(const TaskRef& task, std::optional<PNError> error);
  virtual void prepareForRetry();
  virtual void retryOrFinish(std::optional<PNError> error);
  virtual void finish(std::optional<PNError> error = std::nullopt);
  // The session skipped a retry because the request was cancelled meanwhile:
  // finishes it, unless the cancel already did. When a serializer had asked
  // for the retry, processing starts again from the first serializer.
  void finishSkippedRetry();
  // Any thread (the transfer's progress).
  virtual void updateUploadProgress(std::int64_t totalBytesSent,
                                    std::int64_t totalBytesExpectedToSend);
  // The platform task for this kind of request; every kind overrides it.
  virtual TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session);

  // The response serializer queue.
  std::optional<Closure> nextResponseSerializer() const;
  void processNextResponseSerializer();

  // Runs `body` on the locked state (for the session and the request kinds);
  // `body` must not call out.
  template <class F>
  decltype(auto) withMutableState(F&& body) {
    return mutableState_.write(std::forward<F>(body));
  }
  // Appends a response serializer (taking the lock); restarts processing of
  // a finished request, and resumes a waiting one at once, on the calling
  // thread, when the session starts requests immediately.
  void appendResponseSerializer(Closure serializer);
  // A closure run once after the request has finished; false (and nothing
  // stored) when it has already finished (or, cancelled, has run its
  // serializers), so that the caller acts at once.
  bool addFinishHandler(Closure handler);

  // The request as a shell command line, with secrets masked.
  std::string cURLCommand() const;
  // "GET https://host/path (200)", or "No request created yet.".
  std::string description() const;

 protected:
  // Clears the per-attempt state before a retry.
  virtual void reset();
  // Runs the finish handlers and tells the session.
  virtual void cleanup();
  // The cancel transition (under the lock); kinds with their own cancel
  // override it.
  virtual void performCancel();
  void appendValidator(Closure validator);
  platform::Progress& mutableUploadProgress() { return uploadProgress_; }
  platform::Progress& mutableDownloadProgress() { return downloadProgress_; }
  // Runs `event` with the monitor, when there is one.
  template <class F>
  void withEventMonitor(F&& event) {
    if (eventMonitor_) std::forward<F>(event)(*eventMonitor_);
  }
  // Whether the monitor does anything on `event`: lets a sender skip
  // building costly arguments that nobody would see.
  bool observedByMonitor(EventMonitorEvent event) const;
  // Sets the state to cancelled without events (the response handler's
  // cancel disposition), keeping an existing error.
  void cancelDirectly();
  // The answer to the task's first HTTP response for kinds that let a
  // handler decide: with no handler the task goes on; otherwise `handler`
  // is asked on `handlerQueue`, a cancel answer cancels this request
  // directly, and `completion` gets the answer on the underlying queue.
  void askResponseDisposition(
      const QueuePtr& handlerQueue,
      std::function<void(const HTTPResponseRef&, std::function<void(ResponseDisposition)>)> handler,
      const HTTPResponseRef& response,
      std::function<void(platform::URLSessionResponseDisposition)> completion);

  Protected<MutableState> mutableState_;

 private:
  void resumeIfStartImmediately();
  void fireCURLHandler(MutableState& state);
  void runCancelTransition(MutableState& state);

  const UUID id_;
  const QueuePtr underlyingQueue_;
  const QueuePtr serializationQueue_;
  const std::shared_ptr<EventMonitor> eventMonitor_;
  const std::shared_ptr<RequestInterceptor> interceptor_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<RequestDelegate> delegate_;
  platform::Progress uploadProgress_{0};
  platform::Progress downloadProgress_{0};
  Protected<std::vector<Closure>> validators_;
};

}  // namespace pneumatic
