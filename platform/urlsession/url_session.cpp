/*
 * Builds tasks, hands them to an engine and keeps the count that decides when the delegate hears
 * of invalidation. A task is recorded weakly in tasks_ when made and joins liveTasks_ only in
 * startTask, which posts its transfer to the engine or passes it to the WebSocket side. Later
 * commands look the transfer up by task address. taskDidComplete lowers the count, and once the
 * session is invalidated, whoever finds it at zero reports to the delegate once. mutex_ guards the
 * task list, the count, the flags and the delegate, and is released before any delegate call or
 * task cancel.
 */
#include "platform/urlsession/url_session.h"

#include <cstdio>
#include <cstdlib>

#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer.h"
#include "platform/urlsession/transfer_engine.h"

namespace platform {

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             dispatch::QueuePtr delegateQueue) {
  if (configuration.identifier) {
    std::fprintf(stderr, "URLSession: background configurations are not supported\n");
    std::abort();
  }
  // The delegate queue must exist before construction, because the constructor passes it to the
  // engine.
  if (!delegateQueue) delegateQueue = dispatch::Queue::makeSerial("org.pexamo.urlsession.delegate");
  return std::shared_ptr<URLSession>(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<OperationQueue> operationQueue) {
  dispatch::QueuePtr queue;
  if (operationQueue) {
    const auto underlying = operationQueue->underlyingQueue();
    const std::string label =
        operationQueue->name().empty() ? "org.pexamo.urlsession.delegate" : operationQueue->name();
    // Only a serial underlying queue is used as it is. A concurrent one would let callbacks
    // overlap, so a serial queue targeting it is put in front; with no underlying queue the new
    // serial queue has no target.
    queue = underlying && underlying->kind() == dispatch::QueueKind::serial
                ? underlying
                : dispatch::Queue::makeSerial(label, underlying);
  }
  // A null operation queue leaves `queue` null, and the other overload then makes the default
  // serial queue.
  auto session = make(std::move(configuration), std::move(delegate), std::move(queue));
  session->delegateOperationQueue_ = std::move(operationQueue);
  return session;
}

const std::shared_ptr<URLSession>& URLSession::shared() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<URLSession> session =
      make(URLSessionConfiguration::defaultConfiguration());
  return session;
}

// Members are initialised in declaration order, not in the order written here. engine_ reads
// configuration_ and delegateQueue_, so both must stay declared before it in the class.
URLSession::URLSession(URLSessionConfiguration configuration,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      engine_(detail::TransferEngine::make(configuration_, delegateQueue_)),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() {
  // No task holds the session any more, so none is running.
  engine_->stop();
  stopWebSockets();
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

std::optional<std::string> URLSession::sessionDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void URLSession::setSessionDescription(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

bool URLSession::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

// Drops entries whose task is gone before adding the new one, so the list does not grow with every
// task ever made. A completed task that its owner still holds stays listed, which is why
// getAllTasks also filters by state.
template <class T>
std::shared_ptr<T> URLSession::registerTask(std::shared_ptr<T> task) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const std::weak_ptr<URLSessionTask>& t) { return t.expired(); });
  tasks_.push_back(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request) {
  return registerTask(std::shared_ptr<URLSessionDataTask>(
      new URLSessionDataTask(URLSessionTask::dataTaskClass(), URLSessionTask::Kind::data,
                             shared_from_this(), std::move(request))));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URL& url) {
  return dataTask(URLRequest(url));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(
    URLRequest request, URLSessionDataTask::CompletionHandler handler) {
  auto task = dataTask(std::move(request));
  // Set before the task is returned, so the handler is in place by the time the caller can resume
  // it.
  task->completionHandler_ = std::move(handler);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(URLRequest request, Bytes body) {
  return uploadTask(std::move(request), std::make_shared<const Bytes>(std::move(body)));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(URLRequest request,
                                                             std::shared_ptr<const Bytes> body) {
  auto task = std::shared_ptr<URLSessionUploadTask>(new URLSessionUploadTask(
      shared_from_this(), std::move(request), URLSessionUploadTask::BodySource::data));
  // A null body becomes an empty one, so data_ is non-null for every upload made from data.
  task->data_ = body ? std::move(body) : std::make_shared<const Bytes>();
  return registerTask(std::move(task));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(URLRequest request,
                                                             const URL& fileURL) {
  auto task = std::shared_ptr<URLSessionUploadTask>(new URLSessionUploadTask(
      shared_from_this(), std::move(request), URLSessionUploadTask::BodySource::file));
  // Only the URL is stored here; the file is not opened when the task is made.
  task->file_ = fileURL;
  return registerTask(std::move(task));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(
    URLRequest request) {
  return registerTask(std::shared_ptr<URLSessionUploadTask>(new URLSessionUploadTask(
      shared_from_this(), std::move(request), URLSessionUploadTask::BodySource::stream)));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(URLRequest request) {
  return registerTask(std::shared_ptr<URLSessionDownloadTask>(
      new URLSessionDownloadTask(shared_from_this(), std::move(request))));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URL& url) {
  return downloadTask(URLRequest(url));
}

// The task is made without a request, so originalRequest() and currentRequest() return none until
// one is set through TaskAccess.
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(Bytes resumeData) {
  auto task = std::shared_ptr<URLSessionDownloadTask>(
      new URLSessionDownloadTask(shared_from_this(), std::nullopt));
  task->resumeData_ = std::move(resumeData);
  return registerTask(std::move(task));
}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTask(URLRequest request) {
  return registerTask(std::shared_ptr<URLSessionWebSocketTask>(
      new URLSessionWebSocketTask(shared_from_this(), std::move(request))));
}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTask(
    const URL& url, std::vector<std::string> protocols) {
  URLRequest request(url);
  if (!protocols.empty()) {
    std::string joined;
    // Joins the names in the caller's order: "chat" and "superchat" give "chat, superchat". An
    // empty list leaves the header unset.
    for (const auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
    request.setValue(joined, "Sec-WebSocket-Protocol");
  }
  return webSocketTask(std::move(request));
}

// Counts the task and reads invalidated_ under one lock. Either invalidate() sees this task in
// liveTasks_ and leaves the report to its completion, or the task sees the invalidation and is
// refused. A refused task is counted too, since its completion lowers the count like any other.
void URLSession::startTask(const std::shared_ptr<URLSessionTask>& task) {
  bool refused;
  {
    std::lock_guard lock(mutex_);
    ++liveTasks_;
    refused = invalidated_;
  }
  if (task->kind() == URLSessionTask::Kind::webSocket) {
    startWebSocketTask(task, refused);
    return;
  }
  auto transfer = std::make_shared<detail::Transfer>(*engine_, task);
  // Set up here rather than on the transfer thread, which every task's start
  // passes through; the command below publishes it to that thread.
  transfer->watchReceiveWindow();
  transfer->prepareFirstHop();
  // The engine runs its own commands: it is alive whenever this one runs.
  detail::TransferEngine* engine = engine_.get();
  engine_->post([engine, transfer, refused] {
    // Added to the engine before it is cancelled or started, so that later commands can find the
    // transfer by its task, on the refused path as well.
    engine->add(&transfer->task(), transfer);
    if (refused) {
      transfer->cancel(URLErrorCode::cancelled, nullptr);
    } else {
      transfer->start();
    }
  });
}

void URLSession::transferCommand(const std::shared_ptr<URLSessionTask>& task,
                                 std::function<void(detail::TaskDriver&)> command) {
  if (task->kind() == URLSessionTask::Kind::webSocket) {
    webSocketCommand(task, std::move(command));
    return;
  }
  auto engine = engine_;
  // The address serves only as a lookup key and is not dereferenced here.
  const URLSessionTask* key = task.get();
  // A transfer that has ended takes no more commands. What a dropped command
  // carries still gets its answer: a cancel's resume-data reply answers with
  // no data as it is let go (resume_data_reply.h).
  engine_->post([engine, key, command = std::move(command)] {
    if (auto* transfer = engine->find(key)) command(*transfer);
  });
}

// Acts directly on the caller's thread instead of posting a command. Both kinds of wait are
// covered, so callers need not know the task's kind, and null reaches every task of the session.
void URLSession::abandonChallenges(const URLSessionTask* task) {
  engine_->trustWaits().abandon(task);
  abandonWebSocketChallenges(task);
}

// With two live tasks on an invalidated session, the first completion lowers the count to 1 and
// returns; the second reaches 0 and reports. invalidationReported_ keeps a refused task that
// completes later from reporting again.
void URLSession::taskDidComplete(URLSessionTask&) {
  std::shared_ptr<URLSessionDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    --liveTasks_;
    if (!invalidated_ || liveTasks_ > 0 || invalidationReported_) return;
    invalidationReported_ = true;
    delegate = delegate_;
  }
  // Called without the lock: the delegate may call session methods such as isInvalidated(), and
  // mutex_ is not recursive.
  if (delegate) delegate->didBecomeInvalid(*this, std::nullopt);
  // The local `delegate` still holds a reference and is destroyed after the lock, so releasing the
  // last reference does not run the delegate's destructor under mutex_.
  std::lock_guard lock(mutex_);
  delegate_.reset();
}

// The first call decides. A later one returns at once, even if it asks to cancel and the first did
// not.
void URLSession::invalidate(bool cancel) {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  bool reportNow = false;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    // Strong references are gathered here and cancelled after the lock is released. cancel() takes
    // the task's transition lock and can reach startTask, which locks mutex_, so cancelling inside
    // this block would deadlock.
    for (const auto& weak : tasks_) {
      if (auto t = weak.lock()) tasks.push_back(std::move(t));
    }
    // With no live task there is no completion to carry the report, so this call claims it while
    // still holding the lock.
    if (liveTasks_ == 0) {
      reportNow = true;
      invalidationReported_ = true;
    }
  }
  if (cancel) {
    abandonChallenges(nullptr);
    for (const auto& t : tasks) {
      if (t->state() != URLSessionTaskState::completed) t->cancel();
    }
  }
  if (reportNow) {
    // Posted rather than called inline, so the delegate is called on its own queue. `self` keeps
    // the session alive until the block has run.
    auto self = shared_from_this();
    delegateQueue_->async([self] {
      std::shared_ptr<URLSessionDelegate> delegate;
      {
        std::lock_guard lock(self->mutex_);
        delegate = std::move(self->delegate_);
      }
      if (delegate) delegate->didBecomeInvalid(*self, std::nullopt);
    });
  }
}

void URLSession::invalidateAndCancel() {
  invalidate(true);
}

void URLSession::finishTasksAndInvalidate() {
  invalidate(false);
}

void URLSession::getAllTasks(
    std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completion) {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : tasks_) {
      auto t = weak.lock();
      // Tasks that were never started or are suspended are included. The list is a snapshot taken
      // on the caller's thread, so a task may have completed by the time the completion sees it.
      if (t && t->state() != URLSessionTaskState::completed) tasks.push_back(std::move(t));
    }
  }
  delegateQueue_->async([completion, tasks = std::move(tasks)] { completion(tasks); });
}

}  // namespace platform
