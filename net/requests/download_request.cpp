/*
 * Runs a file download from task creation to the delivery of its response. The session delegate's
 * calls store either a file URL or an error, validators then read both and may set an error, and
 * response handlers turn what is left into a result. Cancelling can come in between and leave
 * resume data behind. The file URL and resume data share one lock, separate from the one
 * performCancel holds, and work that follows a state change is queued on the underlying queue
 * instead of being called under a lock.
 */
#include "net/requests/download_request.h"

#include <system_error>

#include "net/core/task_cancelling.h"
#include "platform/system/file_io.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

namespace {

// Builds the error for a file check; `at` names the file concerned and stays empty when there is
// none to name.
PNError validationFailure(PNError::ResponseValidationFailureReason::Kind kind,
                          std::optional<platform::URL> at = std::nullopt) {
  auto reason = PNError::ResponseValidationFailureReason{kind};
  reason.at = std::move(at);
  return PNError::responseValidationFailed(std::move(reason));
}

// Whether the downloaded file holds any byte; fails when it cannot be read.
// Only the first byte is read: the answer is all the check needs, and a
// large download is not pulled into memory for it.
platform::Result<bool, PNError> fileHasContent(const platform::URL& fileURL) {
  using Kind = PNError::ResponseValidationFailureReason::Kind;
  // A read allowed no byte at all: one that finds any fails as too large
  // (for a regular file, from its size alone, before reading).
  std::error_code error;
  // With a limit of 0, success can only mean a file of 0 bytes, hence the answer false.
  if (platform::system::readWholeFile(fileURL.filePath(), 0, &error)) {
    return platform::success(false);
  }
  // A file of 1 byte already exceeds the limit of 0, so this error is the answer true. It has to
  // be told apart before the other errors are reported as a failed read.
  if (error == std::errc::file_too_large) return platform::success(true);
  return platform::failure(validationFailure(Kind::dataFileReadFailed, fileURL));
}

}  // namespace

// An empty destination is replaced here because destination_ is const and is later called without
// a test. The same holds for what the download starts from: neither can change after construction.
DownloadRequest::DownloadRequest(UUID id, Downloadable downloadable, QueuePtr underlyingQueue,
                                 QueuePtr serializationQueue,
                                 std::shared_ptr<EventMonitor> eventMonitor,
                                 std::shared_ptr<RequestInterceptor> interceptor,
                                 std::weak_ptr<RequestDelegate> delegate, Destination destination)
    : Request(id, std::move(underlyingQueue), std::move(serializationQueue),
              std::move(eventMonitor), std::move(interceptor), std::move(delegate)),
      mutableDownloadState_(DownloadRequestMutableState{}),
      downloadable_(std::move(downloadable)),
      destination_(destination ? std::move(destination) : defaultDownloadDestination()) {}

std::optional<platform::URL> DownloadRequest::fileURL() const {
  return mutableDownloadState_.get(&DownloadRequestMutableState::fileURL);
}

std::optional<Bytes> DownloadRequest::resumeData() const {
  // Data kept by a cancel goes first. If that cancel got none, the stored value is empty and the
  // lookup goes on to the error.
  if (auto stored = mutableDownloadState_.get(&DownloadRequestMutableState::resumeData)) {
    return stored;
  }
  if (const auto failure = error()) return failure->downloadResumeData();
  return std::nullopt;
}

Request::TaskRef DownloadRequest::createTask(const platform::URLRequest& request,
                                             platform::URLSession& session) {
  return session.downloadTask(request);
}

// Counterpart of createTask for a download that continues. It takes bytes instead of a URL
// request, so it cannot be the override of the base hook.
Request::TaskRef DownloadRequest::createResumeTask(const Bytes& data,
                                                   platform::URLSession& session) {
  return session.downloadTaskWithResumeData(data);
}

// Clears what the previous attempt left. Without this, a new attempt that fails could still show
// the old file URL, and resumeData() would prefer the old data to that of the new error.
void DownloadRequest::reset() {
  Request::reset();
  mutableDownloadState_.write([](DownloadRequestMutableState& s) {
    s.resumeData.reset();
    s.fileURL.reset();
  });
}

// Cancelling.

std::shared_ptr<DownloadRequest> DownloadRequest::cancel() {
  // The null completion is what selects a plain cancel in performCancel.
  return performCancel(nullptr);
}

std::shared_ptr<DownloadRequest> DownloadRequest::cancelProducingResumeData(
    bool produceResumeData) {
  if (!produceResumeData) return cancel();
  // The function does nothing, but it is not empty, and that alone makes performCancel ask for
  // resume data. The result is then read through resumeData().
  return performCancel([](const std::optional<Bytes>&) {});
}

std::shared_ptr<DownloadRequest> DownloadRequest::cancelByProducingResumeData(
    ResumeDataCompletion completion) {
  // An empty function would mean "no resume data"; the caller asked for it.
  if (!completion) completion = [](const std::optional<Bytes>&) {};
  return performCancel(std::move(completion));
}

// The base class's virtual hook, so a cancel made through a plain Request runs the same steps,
// without resume data.
void DownloadRequest::performCancel() {
  performCancel(nullptr);
}

// Marks the request cancelled, then takes one of three ways: finish at once when no download task
// is left to stop, cancel the task plainly, or cancel it and wait for resume data. In the first
// way a given completion is not called.
std::shared_ptr<DownloadRequest> DownloadRequest::performCancel(ResumeDataCompletion completion) {
  // The queued blocks and the platform's callback hold this reference, so the request outlives
  // them even if the caller drops it.
  auto me = self();
  withMutableState([&](MutableState& s) {
    // The test and the change of state happen under one lock, so of two cancels racing each other
    // just one goes on.
    if (s.state == State::cancelled || s.state == State::finished) return;
    s.state = State::cancelled;
    // Queued, not called, because the request's lock is held here.
    underlyingQueue()->async([me] { me->didCancel(); });

    // The latest task is the one to cancel; earlier entries belong to previous attempts.
    const auto task = s.tasks.empty() ? nullptr : s.tasks.back();
    auto downloadTask = std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(task);
    // The cast gives null both without a task and for a task of another type. A completed task has
    // nothing left to cancel either, so the request is finished directly.
    if (!downloadTask || downloadTask->state() == platform::URLSessionTaskState::completed) {
      underlyingQueue()->async([me] { me->finish(); });
      return;
    }
    if (!completion) {
      cancelLastTask(*this, s, task, [&] { downloadTask->cancel(); });
      return;
    }
    s.lastTaskInLine = true;
    downloadTask->resume();
    // The platform answers on its delegate queue, later, just before the
    // task's completion; only the download lock is taken there. The task's
    // cancellation is reported from there, once the resume data is kept.
    downloadTask->cancelByProducingResumeData(
        [me, task, completion = std::move(completion)](std::optional<Bytes> data) {
          // Stored before the completion runs, so resumeData() called from inside it already finds
          // the data. An empty answer is stored too.
          me->mutableDownloadState_.set(&DownloadRequestMutableState::resumeData, data);
          me->underlyingQueue()->async([me, task] { me->didCancelTask(task); });
          completion(data);
        });
  });
  return me;
}

// The session delegate's calls.

void DownloadRequest::updateDownloadProgress(std::int64_t bytesWritten,
                                             std::int64_t totalBytesExpectedToWrite) {
  // The counts are the step's own (a resume reports its offset as its first
  // step), so the completed count is their sum and the total is taken as it
  // is: resuming at 1000 of 5000 and then writing 500 reads 1500 of 5000.
  auto& progress = mutableDownloadProgress();
  progress.setTotalUnitCount(totalBytesExpectedToWrite);
  progress.addCompletedUnits(bytesWritten);
  // Without a handler the counts are still updated, but no block is queued.
  const auto pair = downloadProgressHandler();
  if (!pair) return;
  pair->queue->async([me = self()] {
    // The handler is looked up again when the block runs, so one replaced meanwhile is not called.
    // The progress is read at that moment as well: if two steps of 500 arrive before the first
    // block runs, both blocks report 1000.
    if (const auto current = me->downloadProgressHandler()) {
      current->handler(me->Request::downloadProgress());
    }
  });
}

void DownloadRequest::didCreateDestinationURL(const platform::URL& destination) {
  withEventMonitor([&](EventMonitor& m) { m.requestDidCreateDestinationURL(self(), destination); });
}

// Stores one of two outcomes: the file's URL, or an error. Validators and handlers read them from
// the request, so this has to happen before they run.
void DownloadRequest::didFinishDownloading(const TaskRef& task,
                                           platform::Result<platform::URL, PNError> result) {
  withEventMonitor([&](EventMonitor& m) {
    m.requestDidFinishDownloadingUsingTaskWithResult(self(), task, result);
  });
  if (const auto* url = result.success()) {
    mutableDownloadState_.set(&DownloadRequestMutableState::fileURL,
                              std::optional<platform::URL>(*url));
  } else {
    setError(*result.failure());
  }
}

// Validation.

std::shared_ptr<DownloadRequest> DownloadRequest::validate(Validation validation) {
  // The validator is stored in the request itself; a strong reference here would make the request
  // keep itself alive.
  std::weak_ptr<DownloadRequest> weak = self();
  appendValidator([weak, validation = std::move(validation)] {
    const auto me = weak.lock();
    // The first error stands: later validators are skipped and send no event to the monitor.
    if (!me || me->error()) return;
    const auto response = me->Request::response();
    if (!response) return;
    const auto fileURL = me->fileURL();
    const ValidationResult result = validation(me->request(), *response, fileURL);
    if (const auto* failure = result.failure()) {
      // The error is set before the monitor is told, so a monitor that looks at the request sees
      // the failed state. Successful results are reported too.
      me->setError(customValidationError(*failure));
    }
    me->withEventMonitor([&](EventMonitor& m) {
      m.requestDidValidateRequestResponseFileURLWithResult(me, me->request(), response, fileURL,
                                                           result);
    });
  });
  return self();
}

std::shared_ptr<DownloadRequest> DownloadRequest::validate(AcceptableStatusCodes statusCodes) {
  return validate([statusCodes = std::move(statusCodes)](const std::optional<platform::URLRequest>&,
                                                         const platform::HTTPURLResponse& response,
                                                         const std::optional<platform::URL>&) {
    return asValidationResult(validateStatusCode(statusCodes, response));
  });
}

// Checks in order that there is a file, that it can be read and that it holds something, and only
// then compares the type.
std::shared_ptr<DownloadRequest> DownloadRequest::validate(AcceptableContentTypes contentTypes) {
  return validate([contentTypes = std::move(contentTypes)](
                      const std::optional<platform::URLRequest>&,
                      const platform::HTTPURLResponse& response,
                      const std::optional<platform::URL>& fileURL) -> ValidationResult {
    using Kind = PNError::ResponseValidationFailureReason::Kind;
    if (!fileURL) return platform::failure(platform::Error(validationFailure(Kind::dataFileNil)));
    const auto content = fileHasContent(*fileURL);
    if (const auto* failure = content.failure())
      return platform::failure(platform::Error(*failure));
    // An empty body has no content whose type could be wrong, so it passes whatever the response's
    // type says.
    if (!*content.success()) return platform::success();
    // The types are resolved now, when the validator runs, not when it was added.
    return asValidationResult(validateContentType(contentTypes.resolve(), response));
  });
}

// Adds two validators, status first. With a status of 404 the first sets an error, and the second
// then returns before it touches the file.
std::shared_ptr<DownloadRequest> DownloadRequest::validate() {
  std::weak_ptr<DownloadRequest> weak = self();
  validate(AcceptableStatusCodes::defaultCodes());
  // The accepted types come from a function because the request's headers may not be known yet
  // when validate() is called. It holds a weak reference for the same reason as the validator that
  // stores it.
  return validate(AcceptableContentTypes([weak]() -> std::vector<std::string> {
    const auto me = weak.lock();
    return acceptableContentTypes(me ? me->request() : std::nullopt);
  }));
}

// Response handlers.

std::shared_ptr<DownloadRequest> DownloadRequest::response(
    QueuePtr queue, Completion<std::optional<platform::URL>> completion) {
  // Strong, unlike in validate: a stored handler keeps the request alive until it has run.
  auto me = self();
  appendResponseSerializer([me, queue, completion] {
    using Raw = platform::Result<std::optional<platform::URL>, PNError>;
    const auto stored = me->error();
    // An error wins over the file. A download that was moved but failed validation gives a
    // failure, while the response record still carries the file URL.
    Raw result = stored ? Raw(platform::failure(*stored)) : Raw(platform::success(me->fileURL()));
    // Building the response and telling the monitor happen on the underlying queue. The duration
    // is 0 because nothing is serialized, and unlike the serialized handlers this one does not
    // offer a failure to the session for retry.
    me->underlyingQueue()->async([me, queue, completion, result = std::move(result)] {
      auto response = me->makeResponse<std::optional<platform::URL>>(result, 0);
      me->withEventMonitor(
          [&](EventMonitor& m) { m.requestDidParseDownloadResponse(me, response); });
      // Also starts the next handler; if this call were left out, the handlers after this one
      // would wait forever.
      me->completeResponse(queue, completion, std::move(response));
    });
  });
  return me;
}

std::shared_ptr<DownloadRequest> DownloadRequest::response(
    Completion<std::optional<platform::URL>> completion) {
  return response(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DownloadRequest> DownloadRequest::responseURL(
    QueuePtr queue, Completion<platform::URL> completion) {
  // Going through responseSerialized means a failure here can lead to a retry, which response()
  // does not offer.
  return responseSerialized(std::move(queue), std::make_shared<const URLResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseURL(
    Completion<platform::URL> completion) {
  return responseURL(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DownloadRequest> DownloadRequest::responseData(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
    Completion<SharedBytes> completion) {
  // The serializer is shared and const, so the stored handler can use it later without a copy;
  // responseSerialized strips the const to find the result type.
  return responseSerialized(
      std::move(queue),
      std::make_shared<const DataResponseSerializer>(
          std::move(preprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
      std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseData(QueuePtr queue,
                                                               Completion<SharedBytes> completion) {
  // Leaves the preprocessor and the rules for empty responses to the serializer's defaults.
  return responseSerialized(std::move(queue), std::make_shared<const DataResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseData(Completion<SharedBytes> completion) {
  return responseData(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DownloadRequest> DownloadRequest::responseString(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::optional<StringEncoding> encoding, std::set<int> emptyResponseCodes,
    std::set<HTTPMethod> emptyRequestMethods, Completion<std::string> completion) {
  // The encoding is passed on as given, so an empty one leaves the choice to the serializer.
  return responseSerialized(std::move(queue),
                            std::make_shared<const StringResponseSerializer>(
                                std::move(preprocessor), encoding, std::move(emptyResponseCodes),
                                std::move(emptyRequestMethods)),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseString(
    QueuePtr queue, Completion<std::string> completion) {
  return responseSerialized(std::move(queue), std::make_shared<const StringResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseString(
    Completion<std::string> completion) {
  return responseString(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DownloadRequest> DownloadRequest::responseJSON(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
    JSONReadingOptions options, Completion<nlohmann::json> completion) {
  // The reading options apply to this handler alone, since each call makes its own serializer.
  return responseSerialized(std::move(queue),
                            std::make_shared<const JSONResponseSerializer>(
                                std::move(preprocessor), std::move(emptyResponseCodes),
                                std::move(emptyRequestMethods), options),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseJSON(
    QueuePtr queue, Completion<nlohmann::json> completion) {
  return responseSerialized(std::move(queue), std::make_shared<const JSONResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DownloadRequest> DownloadRequest::responseJSON(
    Completion<nlohmann::json> completion) {
  // The main queue only receives the completion; parsing is done earlier, in the stored handler.
  return responseJSON(platform::dispatch::Queue::main(), std::move(completion));
}

}  // namespace pneumatic
