// Request: construction, accessors, the state machine, configuration and
// the notification operations of the pipeline.
#include "net/core/request.h"

#include "net/async/event_monitor.h"
#include "net/core/fatal.h"
#include "net/core/request_notifications.h"
#include "net/core/task_cancelling.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

namespace {

// A null task or a completed one is not live; the state transitions below leave such a task alone,
// since it has nothing left to resume, suspend or cancel.
bool isLive(const Request::TaskRef& task) {
  return task && task->state() != platform::URLSessionTaskState::completed;
}

}  // namespace

Request::Request(UUID id, QueuePtr underlyingQueue, QueuePtr serializationQueue,
                 std::shared_ptr<EventMonitor> eventMonitor,
                 std::shared_ptr<RequestInterceptor> interceptor,
                 std::weak_ptr<RequestDelegate> delegate)
    : mutableState_(MutableState{}),
      id_(id),
      underlyingQueue_(std::move(underlyingQueue)),
      serializationQueue_(std::move(serializationQueue)),
      eventMonitor_(std::move(eventMonitor)),
      interceptor_(std::move(interceptor)),
      delegate_(std::move(delegate)) {}

// The id is passed because shared_from_this() throws std::bad_weak_ptr once the last owner is
// gone.
Request::~Request() {
  forgetNotifiedRequest(id_);
}

// Turns the weak reference into an owning one for the caller's use, or null when the delegate is
// gone, so the result must be checked before use. The mutex is needed because one weak_ptr object
// may not be read while setDelegate() assigns to it.
std::shared_ptr<RequestDelegate> Request::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void Request::setDelegate(std::weak_ptr<RequestDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// False without a monitor; otherwise the monitor must both observe this kind of event and be
// listening for it now.
bool Request::observedByMonitor(EventMonitorEvent event) const {
  return eventMonitor_ && eventMonitor_->observes(event) && eventMonitor_->isListening(event);
}

// Accessors.

Request::State Request::state() const {
  return mutableState_.get(&MutableState::state);
}

std::optional<Request::ProgressHandlerPair> Request::uploadProgressHandler() const {
  return mutableState_.get(&MutableState::uploadProgressHandler);
}
std::optional<Request::ProgressHandlerPair> Request::downloadProgressHandler() const {
  return mutableState_.get(&MutableState::downloadProgressHandler);
}
void Request::setUploadProgressHandler(std::optional<ProgressHandlerPair> pair) {
  mutableState_.set(&MutableState::uploadProgressHandler, std::move(pair));
}
void Request::setDownloadProgressHandler(std::optional<ProgressHandlerPair> pair) {
  mutableState_.set(&MutableState::downloadProgressHandler, std::move(pair));
}
std::shared_ptr<RedirectHandler> Request::redirectHandler() const {
  return mutableState_.get(&MutableState::redirectHandler);
}
// Replaces whatever handler is stored, null included, whereas redirect() insists that the slot is
// still empty.
void Request::setRedirectHandler(std::shared_ptr<RedirectHandler> handler) {
  mutableState_.set(&MutableState::redirectHandler, std::move(handler));
}
std::shared_ptr<CachedResponseHandler> Request::cachedResponseHandler() const {
  return mutableState_.get(&MutableState::cachedResponseHandler);
}
void Request::setCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler) {
  mutableState_.set(&MutableState::cachedResponseHandler, std::move(handler));
}
std::optional<platform::URLCredential> Request::credential() const {
  return mutableState_.get(&MutableState::credential);
}
void Request::setCredential(std::optional<platform::URLCredential> credential) {
  mutableState_.set(&MutableState::credential, std::move(credential));
}

std::vector<platform::URLRequest> Request::requests() const {
  return mutableState_.get(&MutableState::requests);
}
// Copies the request out while the lock is held, so the result stays valid when the list grows. An
// adapted attempt stores the initial request and then the adapted one: after a first such attempt
// this returns the initial one and lastRequest() the adapted one.
std::optional<platform::URLRequest> Request::firstRequest() const {
  return mutableState_.read([](const MutableState& s) -> std::optional<platform::URLRequest> {
    if (s.requests.empty()) return std::nullopt;
    return s.requests.front();
  });
}
std::optional<platform::URLRequest> Request::lastRequest() const {
  return mutableState_.read([](const MutableState& s) -> std::optional<platform::URLRequest> {
    if (s.requests.empty()) return std::nullopt;
    return s.requests.back();
  });
}
// Works on the copy that tasks() returns, so the lock is already released while each task is asked
// for its current request.
std::vector<platform::URLRequest> Request::performedRequests() const {
  std::vector<platform::URLRequest> out;
  for (const auto& task : tasks()) {
    if (auto current = task->currentRequest()) out.push_back(std::move(*current));
  }
  return out;
}
Request::HTTPResponseRef Request::response() const {
  const auto task = lastTask();
  if (!task) return nullptr;
  // The cast gives null both when the task has no response yet and when its response is not an
  // HTTP one, so callers cannot tell these cases from having no task.
  return std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
}
std::vector<Request::TaskRef> Request::tasks() const {
  return mutableState_.get(&MutableState::tasks);
}
// The lambda returns a TaskRef by value, null for an empty list, so the caller shares ownership of
// the task and holds no reference into the guarded vector.
Request::TaskRef Request::firstTask() const {
  return mutableState_.read(
      [](const MutableState& s) { return s.tasks.empty() ? nullptr : s.tasks.front(); });
}
Request::TaskRef Request::lastTask() const {
  return mutableState_.read(
      [](const MutableState& s) { return s.tasks.empty() ? nullptr : s.tasks.back(); });
}
std::vector<platform::URLSessionTaskMetrics> Request::allMetrics() const {
  return mutableState_.get(&MutableState::metrics);
}
std::optional<platform::URLSessionTaskMetrics> Request::firstMetrics() const {
  return mutableState_.read(
      [](const MutableState& s) -> std::optional<platform::URLSessionTaskMetrics> {
        if (s.metrics.empty()) return std::nullopt;
        return s.metrics.front();
      });
}
std::optional<platform::URLSessionTaskMetrics> Request::lastMetrics() const {
  return mutableState_.read(
      [](const MutableState& s) -> std::optional<platform::URLSessionTaskMetrics> {
        if (s.metrics.empty()) return std::nullopt;
        return s.metrics.back();
      });
}
int Request::retryCount() const {
  return mutableState_.get(&MutableState::retryCount);
}
std::optional<PNError> Request::error() const {
  return mutableState_.get(&MutableState::error);
}
// Overwrites any stored error, and std::nullopt clears it; didCancel() and cancelDirectly() fill
// the error only when it is empty.
void Request::setError(std::optional<PNError> error) {
  mutableState_.set(&MutableState::error, std::move(error));
}

// State machine.

std::shared_ptr<Request> Request::resume() {
  mutableState_.write([&](MutableState& s) {
    // Only a fresh or suspended request can be resumed. A second resume() therefore queues no
    // second event, and a cancelled or finished request stays as it is.
    if (s.state != State::initialized && s.state != State::suspended) return;
    s.state = State::resumed;
    auto self = shared_from_this();
    // Events are queued, not called here: didResume() reaches the monitor, which may read this
    // request, and the lock held now is not recursive. The captured pointer also keeps the request
    // alive until the job has run.
    underlyingQueue_->async([self] { self->didResume(); });
    const auto task = s.tasks.empty() ? nullptr : s.tasks.back();
    // Without a live task only the state changes. For example, resume() before any task exists
    // sets resumed and leaves lastTaskInLine false, which tells the session that it still has to
    // bring the task it makes into line.
    if (!isLive(task)) return;
    // The task is resumed under the same lock hold that changed the state, so a suspend() or
    // cancel() on another thread cannot slip in between and leave the task at odds with the state.
    task->resume();
    s.lastTaskInLine = true;
    underlyingQueue_->async([self, task] { self->didResumeTask(task); });
  });
  return shared_from_this();
}

std::shared_ptr<Request> Request::suspend() {
  mutableState_.write([&](MutableState& s) {
    // A request that was never resumed can be suspended too, so suspend() may come before the
    // first task. Resuming later passes the matching check in resume().
    if (s.state != State::initialized && s.state != State::resumed) return;
    s.state = State::suspended;
    auto self = shared_from_this();
    underlyingQueue_->async([self] { self->didSuspend(); });
    const auto task = s.tasks.empty() ? nullptr : s.tasks.back();
    if (!isLive(task)) return;
    task->suspend();
    s.lastTaskInLine = true;
    underlyingQueue_->async([self, task] { self->didSuspendTask(task); });
  });
  return shared_from_this();
}

// Goes through the virtual performCancel(), so a kind of request with its own cancel still gets it
// from this one entry point.
std::shared_ptr<Request> Request::cancel() {
  performCancel();
  return shared_from_this();
}

void Request::performCancel() {
  mutableState_.write([&](MutableState& s) { runCancelTransition(s); });
}

// Runs with the state lock held by the caller and must not take it again. It is split from
// performCancel() so that the transition can work on state that is already locked.
void Request::runCancelTransition(MutableState& s) {
  // Cancelled and finished are both final here, so repeated cancels queue didCancel() and finish()
  // no more than once.
  if (s.state == State::cancelled || s.state == State::finished) return;
  s.state = State::cancelled;
  auto self = shared_from_this();
  underlyingQueue_->async([self] { self->didCancel(); });
  const auto task = s.tasks.empty() ? nullptr : s.tasks.back();
  if (!isLive(task)) {
    // With no live task, no completion callback will come to end the request, so finishing is
    // queued here. It is queued after didCancel(), which stores the cancellation error first.
    underlyingQueue_->async([self] { self->finish(); });
    return;
  }
  // The actual cancelling is passed as a closure, so the shared helper does not depend on how this
  // kind of request stops its task.
  cancelLastTask(*this, s, task, [&] { task->cancel(); });
}

void Request::askResponseDisposition(
    const QueuePtr& handlerQueue,
    std::function<void(const HTTPResponseRef&, std::function<void(ResponseDisposition)>)> handler,
    const HTTPResponseRef& response,
    std::function<void(platform::URLSessionResponseDisposition)> completion) {
  if (!handler) {
    // The delegate's last step: the answer goes on in this drain when
    // nothing else waits on the queue.
    underlyingQueue()->asyncOrRunNext([completion = std::move(completion)] {
      completion(platform::URLSessionResponseDisposition::allow);
    });
    return;
  }
  // The job owns the request, the handler and the completion, because the answer may come long
  // after this call has returned. Until the handler calls its closure, the completion is not run.
  handlerQueue->async([me = shared_from_this(), handler = std::move(handler), response,
                       completion = std::move(completion)] {
    handler(response, [me, completion](ResponseDisposition disposition) {
      // The state and error are set before the answer is queued, so by the time the completion
      // runs on the underlying queue the request already reads as cancelled.
      if (disposition == ResponseDisposition::cancel) me->cancelDirectly();
      me->underlyingQueue()->async([completion, disposition] {
        completion(disposition == ResponseDisposition::allow
                       ? platform::URLSessionResponseDisposition::allow
                       : platform::URLSessionResponseDisposition::cancel);
      });
    });
  });
}

// Unlike cancel(), this queues neither didCancel() nor finish() and does not touch the task; the
// cancel disposition given to the completion is what stops the transfer. A later cancel() then
// finds the state cancelled and does nothing.
void Request::cancelDirectly() {
  mutableState_.write([](MutableState& s) {
    s.state = State::cancelled;
    if (!s.error) s.error = PNError::explicitlyCancelled();
  });
}

// Must be called without the state lock, since resume() takes it. When the session is already
// gone, nothing happens.
void Request::resumeIfStartImmediately() {
  const auto session = delegate();
  if (!session || !session->startImmediately()) return;
  resume();
}

// Configuration.

std::shared_ptr<Request> Request::authenticate(std::string username, std::string password,
                                               platform::URLCredentialPersistence persistence) {
  return authenticate(
      platform::URLCredential::withUser(std::move(username), std::move(password), persistence));
}

// The last credential given wins; an earlier one is replaced.
std::shared_ptr<Request> Request::authenticate(platform::URLCredential credential) {
  mutableState_.set(&MutableState::credential, std::move(credential));
  return shared_from_this();
}

std::shared_ptr<Request> Request::downloadProgress(QueuePtr queue, ProgressHandler handler) {
  mutableState_.set(&MutableState::downloadProgressHandler,
                    ProgressHandlerPair{std::move(handler), std::move(queue)});
  return shared_from_this();
}

std::shared_ptr<Request> Request::uploadProgress(QueuePtr queue, ProgressHandler handler) {
  mutableState_.set(&MutableState::uploadProgressHandler,
                    ProgressHandlerPair{std::move(handler), std::move(queue)});
  return shared_from_this();
}

std::shared_ptr<Request> Request::redirect(std::shared_ptr<RedirectHandler> handler) {
  mutableState_.write([&](MutableState& s) {
    // The check and the store share one lock hold, so two threads cannot both find the slot empty.
    // Passing null leaves it empty, and a later call is still accepted.
    precondition(s.redirectHandler == nullptr, "Redirect handler has already been set.");
    s.redirectHandler = std::move(handler);
  });
  return shared_from_this();
}

std::shared_ptr<Request> Request::cacheResponse(std::shared_ptr<CachedResponseHandler> handler) {
  mutableState_.write([&](MutableState& s) {
    precondition(s.cachedResponseHandler == nullptr,
                 "Cached response handler has already been set.");
    s.cachedResponseHandler = std::move(handler);
  });
  return shared_from_this();
}

std::shared_ptr<Request> Request::cURLDescription(QueuePtr queue,
                                                  std::function<void(const std::string&)> handler) {
  mutableState_.write([&](MutableState& s) {
    // Checking for a request and storing the handler happen in one lock hold, so the two cases
    // cannot overlap: the handler is either queued now or stored for fireCURLHandler(), never
    // both.
    if (!s.requests.empty()) {
      // The text is built inside the job, so it describes the request as it is when the job runs,
      // and no caller code runs under the lock.
      queue->async([self = shared_from_this(), handler] { handler(self->cURLCommand()); });
      return;
    }
    // Only one handler can wait: a second call made before any URL request exists replaces the
    // first, which then never runs.
    s.cURLHandler = QueuedHandler<std::string>{std::move(queue), std::move(handler)};
  });
  return shared_from_this();
}

std::shared_ptr<Request> Request::cURLDescription(std::function<void(const std::string&)> handler) {
  return cURLDescription(underlyingQueue_, std::move(handler));
}

std::shared_ptr<Request> Request::onURLRequestCreation(
    QueuePtr queue, std::function<void(const platform::URLRequest&)> handler) {
  mutableState_.write([&](MutableState& s) {
    if (!s.requests.empty()) {
      // The handler is copied here because it is moved into the stored slot just below. There is
      // no return, unlike in cURLDescription(): this handler gets the last existing request and
      // stays registered for later ones.
      queue->async([handler, last = s.requests.back()] { handler(last); });
    }
    s.urlRequestHandler = QueuedHandler<platform::URLRequest>{std::move(queue), std::move(handler)};
  });
  return shared_from_this();
}

std::shared_ptr<Request> Request::onURLSessionTaskCreation(
    QueuePtr queue, std::function<void(const TaskRef&)> handler) {
  mutableState_.write([&](MutableState& s) {
    if (!s.tasks.empty()) {
      // Only the most recent task is delivered. If two tasks exist at registration, the handler
      // gets the second now and the third when didCreateTask() reports it.
      queue->async([handler, last = s.tasks.back()] { handler(last); });
    }
    s.urlSessionTaskHandler = QueuedHandler<TaskRef>{std::move(queue), std::move(handler)};
  });
  return shared_from_this();
}

// The caller holds the state lock. Handler calls are queued, so none runs under it.
void Request::fireCURLHandler(MutableState& s) {
  if (!s.cURLHandler) return;
  auto handler = std::move(*s.cURLHandler);
  // Moving out of an optional leaves it engaged, so without the reset the next attempt would queue
  // an emptied handler. The reset is what makes the handler run once.
  s.cURLHandler.reset();
  handler.queue->async([self = shared_from_this(), handler = std::move(handler.handler)] {
    handler(self->cURLCommand());
  });
}

// Notification operations.

void Request::didCreateInitialURLRequest(const platform::URLRequest& request) {
  underlyingQueue_->preconditionOnQueue();
  // The lock is released before the monitor is told, so the monitor can read requests() and
  // already finds the new entry there.
  mutableState_.write([&](MutableState& s) { s.requests.push_back(request); });
  withEventMonitor(
      [&](EventMonitor& m) { m.requestDidCreateInitialURLRequest(shared_from_this(), request); });
}

void Request::didFailToCreateURLRequest(const PNError& error) {
  underlyingQueue_->preconditionOnQueue();
  // The error is stored before the monitor hears of the failure and before retryOrFinish() decides
  // what comes next.
  mutableState_.set(&MutableState::error, error);
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidFailToCreateURLRequestWithError(shared_from_this(), error);
  });
  // A cURL handler still waiting is answered on failure as well; otherwise its caller might never
  // hear back, as no URL request may follow.
  mutableState_.write([&](MutableState& s) { fireCURLHandler(s); });
  retryOrFinish(error);
}

void Request::didAdaptInitialRequest(const platform::URLRequest& initial,
                                     const platform::URLRequest& adapted) {
  underlyingQueue_->preconditionOnQueue();
  // The adapted request is added after the initial one, not in its place, so lastRequest() gives
  // the form that was adapted while the initial one stays readable.
  mutableState_.write([&](MutableState& s) { s.requests.push_back(adapted); });
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidAdaptInitialRequestToAdaptedRequest(shared_from_this(), initial, adapted);
  });
}

void Request::didFailToAdaptURLRequest(const platform::URLRequest& request, const PNError& error) {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.set(&MutableState::error, error);
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidFailToAdaptURLRequestWithError(shared_from_this(), request, error);
  });
  mutableState_.write([&](MutableState& s) { fireCURLHandler(s); });
  retryOrFinish(error);
}

// Announces the request without adding it to the list: the entries come from
// didCreateInitialURLRequest() and didAdaptInitialRequest(), so adding it here would store it
// twice.
void Request::didCreateURLRequest(const platform::URLRequest& request) {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.write([&](MutableState& s) {
    if (s.urlRequestHandler) {
      // The job gets its own copy of the handler, so replacing the stored one later does not
      // affect a call already queued. The stored handler stays in place for the next attempt's
      // request.
      s.urlRequestHandler->queue->async(
          [handler = s.urlRequestHandler->handler, request] { handler(request); });
    }
  });
  withEventMonitor(
      [&](EventMonitor& m) { m.requestDidCreateURLRequest(shared_from_this(), request); });
  mutableState_.write([&](MutableState& s) { fireCURLHandler(s); });
}

void Request::didCreateTask(const TaskRef& task) {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.write([&](MutableState& s) {
    s.tasks.push_back(task);
    // The flag speaks of the last task only, and that is now this new one. A value left true from
    // the previous attempt would make the session leave the new task out of line with the state.
    s.lastTaskInLine = false;
    if (s.urlSessionTaskHandler) {
      s.urlSessionTaskHandler->queue->async(
          [handler = s.urlSessionTaskHandler->handler, task] { handler(task); });
    }
  });
  withEventMonitor([&](EventMonitor& m) { m.requestDidCreateTask(shared_from_this(), task); });
}

void Request::didResume() {
  underlyingQueue_->preconditionOnQueue();
  withEventMonitor([&](EventMonitor& m) { m.requestDidResume(shared_from_this()); });
}

void Request::didResumeTask(const TaskRef& task) {
  underlyingQueue_->preconditionOnQueue();
  withEventMonitor([&](EventMonitor& m) { m.requestDidResumeTask(shared_from_this(), task); });
}

void Request::didSuspend() {
  underlyingQueue_->preconditionOnQueue();
  withEventMonitor([&](EventMonitor& m) { m.requestDidSuspend(shared_from_this()); });
}

void Request::didSuspendTask(const TaskRef& task) {
  underlyingQueue_->preconditionOnQueue();
  withEventMonitor([&](EventMonitor& m) { m.requestDidSuspendTask(shared_from_this(), task); });
}

void Request::didCancel() {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.write([](MutableState& s) {
    // An error stored earlier, for example by cancelDirectly() or a failure, is kept, so the first
    // cause is what callers see.
    if (!s.error) s.error = PNError::explicitlyCancelled();
  });
  withEventMonitor([&](EventMonitor& m) { m.requestDidCancel(shared_from_this()); });
}

void Request::didCancelTask(const TaskRef& task) {
  underlyingQueue_->preconditionOnQueue();
  withEventMonitor([&](EventMonitor& m) { m.requestDidCancelTask(shared_from_this(), task); });
}

void Request::didGatherMetrics(const platform::URLSessionTaskMetrics& metrics) {
  underlyingQueue_->preconditionOnQueue();
  // Metrics are appended, not replaced, so allMetrics() keeps them for every task and
  // lastMetrics() gives the latest.
  mutableState_.write([&](MutableState& s) { s.metrics.push_back(metrics); });
  withEventMonitor(
      [&](EventMonitor& m) { m.requestDidGatherMetrics(shared_from_this(), metrics); });
}

// Only records and reports the failure, overwriting an earlier error; it neither retries nor
// finishes.
void Request::didFailTask(const TaskRef& task, const PNError& error) {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.set(&MutableState::error, error);
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidFailTaskEarlyWithError(shared_from_this(), task, error);
  });
}

void Request::updateUploadProgress(std::int64_t totalBytesSent,
                                   std::int64_t totalBytesExpectedToSend) {
  // The total goes first. On a first report of 500 of 1000 bytes, a reader on another thread then
  // does not meet 500 beside a total that has not been set.
  uploadProgress_.setTotalUnitCount(totalBytesExpectedToSend);
  uploadProgress_.setCompletedUnitCount(totalBytesSent);
  const auto pair = uploadProgressHandler();
  if (!pair) return;
  pair->queue->async([self = shared_from_this()] {
    // The handler is read again when the job runs, so one cleared or replaced meanwhile is not
    // called, though the job stays on the earlier handler's queue. It gets the live progress
    // object: if reports of 100 and 200 bytes are both stored before the first job runs, both
    // calls see 200.
    if (const auto current = self->uploadProgressHandler()) current->handler(self->uploadProgress_);
  });
}

// Reached only when a kind of request has no override of its own, which ends in a fatal error.
Request::TaskRef Request::createTask(const platform::URLRequest&, platform::URLSession&) {
  fatalError("Subclasses must override.");
}

void Request::appendValidator(Closure validator) {
  // Validators sit in a box with its own lock, so adding one does not contend with the request's
  // state.
  validators_.write([&](std::vector<Closure>& list) { list.push_back(std::move(validator)); });
}

}  // namespace pneumatic
