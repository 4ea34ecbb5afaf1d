/*
 * Holds the task state machine and the fields that other threads read. resume() and setState() go
 * through the runtime by method name, so a replaced method takes effect, and the base slots lead
 * back to the implementations here. State changes run under transitionMutex_, which stays held
 * while the matching start or command is handed to the session, so commands are issued in the
 * order of the state changes. Requests, response, error and byte counts sit behind fieldsMutex_,
 * and the transfer side updates them through TaskAccess.
 */
#include "platform/urlsession/url_session_task.h"

#include "platform/urlsession/task_access.h"
#include "platform/urlsession/task_driver.h"
#include "platform/urlsession/url_session.h"

namespace platform {
namespace detail {
// The base implementations behind the hookable slots.
struct TaskAccessInternal {
  static void resume(URLSessionTask& task) { task.resumeImplementation(); }
  static void setState(URLSessionTask& task, URLSessionTaskState state) {
    task.setStateImplementation(state);
  }
};
}  // namespace detail

namespace {

// Shared by all sessions of the process, so identifiers do not repeat between sessions. The first
// task gets 1, and the counter is atomic because tasks may be made on any thread.
std::atomic<std::uint64_t> nextIdentifier{1};

// The downcast relies on this slot being added only to the task class, whose instances are
// URLSessionTask objects.
runtime::Implementation resumeSlot() {
  return runtime::Implementation::make<void>(
      std::function<void(runtime::Object&)>([](runtime::Object& o) {
        detail::TaskAccessInternal::resume(static_cast<URLSessionTask&>(o));
      }));
}

// The state crosses the runtime as an int. The void and int signature here must match the one
// setState() sends with.
runtime::Implementation setStateSlot() {
  return runtime::Implementation::make<void, int>(
      std::function<void(runtime::Object&, int)>([](runtime::Object& o, int state) {
        detail::TaskAccessInternal::setState(static_cast<URLSessionTask&>(o),
                                             static_cast<URLSessionTaskState>(state));
      }));
}

}  // namespace

// Both methods are added during the one-time initialisation, before any caller can get the class.
// The subclasses name this class as their parent and add no methods of their own.
runtime::Class& URLSessionTask::taskClass() {
  static runtime::Class& cls = []() -> runtime::Class& {
    runtime::Class& c = runtime::registerClass("URLSessionTask");
    c.addMethod("resume", resumeSlot());
    c.addMethod("setState:", setStateSlot());
    return c;
  }();
  return cls;
}

runtime::Class& URLSessionTask::dataTaskClass() {
  static runtime::Class& cls = runtime::registerClass("URLSessionDataTask", &taskClass());
  return cls;
}
runtime::Class& URLSessionTask::uploadTaskClass() {
  // The parent is the data task class, matching the C++ inheritance, so a method placed on data
  // tasks can reach uploads too. Calling dataTaskClass() here also registers the parent first.
  static runtime::Class& cls = runtime::registerClass("URLSessionUploadTask", &dataTaskClass());
  return cls;
}
runtime::Class& URLSessionTask::downloadTaskClass() {
  static runtime::Class& cls = runtime::registerClass("URLSessionDownloadTask", &taskClass());
  return cls;
}
runtime::Class& URLSessionTask::webSocketTaskClass() {
  static runtime::Class& cls = runtime::registerClass("URLSessionWebSocketTask", &taskClass());
  return cls;
}

// The request is copied into originalRequest_ and then moved into currentRequest_. Initialisation
// follows declaration order, so originalRequest_ must stay declared first or it would copy a
// moved-from value.
URLSessionTask::URLSessionTask(runtime::Class& cls, Kind kind, std::shared_ptr<URLSession> session,
                               std::optional<URLRequest> request)
    : runtime::Object(cls),
      kind_(kind),
      identifier_(nextIdentifier++),
      session_(std::move(session)),
      originalRequest_(request),
      currentRequest_(std::move(request)) {}

URLSessionTask::~URLSessionTask() = default;

std::shared_ptr<URLSession> URLSessionTask::session() const {
  return session_;
}

std::optional<URLRequest> URLSessionTask::originalRequest() const {
  std::lock_guard lock(fieldsMutex_);
  return originalRequest_;
}

std::optional<URLRequest> URLSessionTask::currentRequest() const {
  std::lock_guard lock(fieldsMutex_);
  return currentRequest_;
}

// Succeeds only until requestForFirstSend sets sent_ under the same lock. A change is therefore
// either part of the first send or refused with false; it is not accepted and then lost.
bool URLSessionTask::setCurrentRequest(URLRequest request) {
  std::lock_guard lock(fieldsMutex_);
  if (sent_) return false;
  currentRequest_ = std::move(request);
  return true;
}

std::shared_ptr<const URLResponse> URLSessionTask::response() const {
  std::lock_guard lock(fieldsMutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  std::lock_guard lock(fieldsMutex_);
  return error_;
}

// Each counter is locked on its own, so two getters called in a row, such as sent and expected,
// may reflect different moments.
std::int64_t URLSessionTask::countOfBytesSent() const {
  std::lock_guard lock(fieldsMutex_);
  return bytesSent_;
}
std::int64_t URLSessionTask::countOfBytesReceived() const {
  std::lock_guard lock(fieldsMutex_);
  return bytesReceived_;
}
std::int64_t URLSessionTask::countOfBytesExpectedToSend() const {
  std::lock_guard lock(fieldsMutex_);
  return bytesExpectedToSend_;
}
std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
  std::lock_guard lock(fieldsMutex_);
  return bytesExpectedToReceive_;
}

std::optional<std::string> URLSessionTask::taskDescription() const {
  std::lock_guard lock(fieldsMutex_);
  return description_;
}

void URLSessionTask::setTaskDescription(std::optional<std::string> description) {
  std::lock_guard lock(fieldsMutex_);
  description_ = std::move(description);
}

// Calling resumeImplementation() directly would bypass a replacement installed in the runtime
// class.
void URLSessionTask::resume() {
  runtime::send<void>(*this, "resume");
}

// The transitions below call this with transitionMutex_ held, so a replacement for this method
// runs under that lock.
void URLSessionTask::setState(URLSessionTaskState state) {
  runtime::send<void, int>(*this, "setState:", static_cast<int>(state));
}

void URLSessionTask::setStateImplementation(URLSessionTaskState state) {
  state_.store(state);
}

// Acts only on a suspended task, so a repeated resume, or one after cancel or completion, does
// nothing. The first pass starts the task and later ones send a command: resume, suspend, resume
// gives one startTask, then a suspend and a resume command.
void URLSessionTask::resumeImplementation() {
  std::lock_guard lock(transitionMutex_);
  if (state() != URLSessionTaskState::suspended) return;
  setState(URLSessionTaskState::running);
  auto self = shared_from_this();
  if (!started_) {
    started_ = true;
    session_->startTask(self);
  } else {
    session_->transferCommand(self, [](detail::TaskDriver& driver) { driver.resume(); });
  }
}

// Needs no started_ check: here the running state is set only by resumeImplementation, which also
// starts the task.
void URLSessionTask::suspend() {
  std::lock_guard lock(transitionMutex_);
  if (state() != URLSessionTaskState::running) return;
  setState(URLSessionTaskState::suspended);
  session_->transferCommand(shared_from_this(),
                            [](detail::TaskDriver& driver) { driver.suspend(); });
}

void URLSessionTask::cancel() {
  cancelWith([](detail::TaskDriver& driver) { driver.cancel(URLErrorCode::cancelled, nullptr); },
             nullptr);
}

// Moves a running or suspended task to canceling. In other states it returns without calling
// either function, so whatever they hold is simply released; cancelByProducingResumeData relies on
// that for its reply.
void URLSessionTask::cancelWith(std::function<void(detail::TaskDriver&)> command,
                                std::function<void()> ifNeverStarted) {
  std::lock_guard lock(transitionMutex_);
  const auto s = state();
  if (s != URLSessionTaskState::running && s != URLSessionTaskState::suspended) return;
  setState(URLSessionTaskState::canceling);
  auto self = shared_from_this();
  // Ends a pending server-trust wait, so the cancel does not have to wait for the delegate's
  // answer.
  session_->abandonChallenges(this);
  if (!started_) {
    // Never joined a transfer: it completes as cancelled without one.
    started_ = true;
    if (ifNeverStarted) ifNeverStarted();
    // Going through startTask gives even a never-started task a completion, and keeps liveTasks_
    // balanced. `command` is dropped on this path.
    session_->startTask(self);
    return;
  }
  session_->transferCommand(self, std::move(command));
}

// `source` tells where the body comes from. URLSession fills in data_ or file_ after construction
// to match it; a streamed upload has neither set.
URLSessionUploadTask::URLSessionUploadTask(std::shared_ptr<URLSession> session, URLRequest request,
                                           BodySource source)
    : URLSessionDataTask(uploadTaskClass(), Kind::upload, std::move(session), std::move(request)),
      source_(source) {}

URLSessionDownloadTask::URLSessionDownloadTask(std::shared_ptr<URLSession> session,
                                               std::optional<URLRequest> request)
    : URLSessionTask(downloadTaskClass(), Kind::download, std::move(session), std::move(request)) {}

// Both functions given to cancelWith share one reply object, so it lives until the last of them is
// run or dropped.
void URLSessionDownloadTask::cancelByProducingResumeData(
    std::function<void(std::optional<Bytes>)> completion) {
  // Whichever way the cancel goes, the reply answers once: with the resume
  // data when the transfer stopped here, and otherwise with none when it is
  // let go (the task was no longer running or suspended, or its transfer had
  // ended by the time the command reached the transfer thread).
  auto reply =
      std::make_shared<detail::ResumeDataReply>(session()->delegateQueue(), std::move(completion));
  cancelWith([reply](detail::TaskDriver& driver) { driver.cancel(URLErrorCode::cancelled, reply); },
             // Never started: answered now, ahead of the completion that
             // starting it as cancelled brings.
             [reply] { reply->answerWithoutData(); });
}

namespace detail {

// Takes the request and closes it to setCurrentRequest() in one locked step. A task without a
// request, such as a download made from resume data, yields a default-constructed one.
URLRequest TaskAccess::requestForFirstSend(URLSessionTask& task) {
  std::lock_guard lock(task.fieldsMutex_);
  task.sent_ = true;
  return task.currentRequest_.value_or(URLRequest());
}

std::optional<URL> TaskAccess::currentURL(URLSessionTask& task) {
  std::lock_guard lock(task.fieldsMutex_);
  if (!task.currentRequest_) return std::nullopt;
  return task.currentRequest_->url;
}

// Does not look at sent_, unlike the task's own setter, so the current request can still be
// replaced after the first send.
void TaskAccess::setCurrentRequest(URLSessionTask& task, const URLRequest& request) {
  std::lock_guard lock(task.fieldsMutex_);
  task.currentRequest_ = request;
}

void TaskAccess::setOriginalRequest(URLSessionTask& task, const URLRequest& request) {
  std::lock_guard lock(task.fieldsMutex_);
  task.originalRequest_ = request;
}

void TaskAccess::setResponse(URLSessionTask& task, std::shared_ptr<const URLResponse> response) {
  std::lock_guard lock(task.fieldsMutex_);
  task.response_ = std::move(response);
}

void TaskAccess::setBytesExpectedToSend(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesExpectedToSend_ = count;
}

void TaskAccess::setBytesExpectedToReceive(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesExpectedToReceive_ = count;
}

// Adds to the running total, while setBytesSent replaces it: from 300, adding 200 gives 500, and
// setting 0 starts again from 0. The received counters work the same way.
void TaskAccess::addBytesSent(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesSent_ += count;
}

void TaskAccess::setBytesSent(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesSent_ = count;
}

void TaskAccess::addBytesReceived(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesReceived_ += count;
}

void TaskAccess::setBytesReceived(URLSessionTask& task, std::int64_t count) {
  std::lock_guard lock(task.fieldsMutex_);
  task.bytesReceived_ = count;
}

// Holds the transition lock throughout, so a resume or cancel that has already checked the state
// cannot overwrite completed with its own. Where both locks are needed, transitionMutex_ is taken
// before fieldsMutex_.
void TaskAccess::markCompleted(URLSessionTask& task, const std::optional<Error>& error) {
  std::lock_guard transition(task.transitionMutex_);
  {
    std::lock_guard lock(task.fieldsMutex_);
    // Stored before the state changes, so a thread that sees completed can already read the error.
    // The inner lock ends first because a replaced setState: may call getters that take it.
    task.error_ = error;
  }
  // A task already completed gets no second setState: message, which a replacement would otherwise
  // see as another completion.
  if (task.state() != URLSessionTaskState::completed) task.setState(URLSessionTaskState::completed);
}

}  // namespace detail
}  // namespace platform
