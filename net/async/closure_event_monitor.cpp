/*
 * Passes session, task and request events on to optional closures, one for each event. Each method
 * tests the closure of its own name and, when it is set, calls it at once on the calling thread
 * with the arguments unchanged; an unset closure means the event is dropped. The test and the call
 * read closures separately and without a lock, so closures should be in place before events arrive
 * and not be replaced while one may be running. The methods return nothing, so a closure observes
 * an event and cannot answer through the return value.
 */
#include "net/async/closure_event_monitor.h"

namespace pneumatic {

// The queue is only stored here. The methods below do not switch to it themselves.
ClosureEventMonitor::ClosureEventMonitor(platform::dispatch::QueuePtr queue)
    : queue_(std::move(queue)) {}

// Concerns the session as a whole, so there is no task argument. The error may be absent and is
// passed on as it is.
void ClosureEventMonitor::sessionDidBecomeInvalidWithError(
    const SessionRef& a0, const std::optional<platform::Error>& a1) {
  if (closures.sessionDidBecomeInvalidWithError) closures.sessionDidBecomeInvalidWithError(a0, a1);
}

// The closure learns of the challenge, but no credential or decision goes back through this call.
void ClosureEventMonitor::taskDidReceiveChallenge(const SessionRef& a0, const TaskRef& a1,
                                                  const platform::URLAuthenticationChallenge& a2) {
  if (closures.taskDidReceiveChallenge) closures.taskDidReceiveChallenge(a0, a1, a2);
}

// The three numbers share one type, so swapping two of them would compile unnoticed. Keep them in
// the order received.
void ClosureEventMonitor::taskDidSendBodyData(const SessionRef& a0, const TaskRef& a1,
                                              std::int64_t a2, std::int64_t a3, std::int64_t a4) {
  if (closures.taskDidSendBodyData) closures.taskDidSendBodyData(a0, a1, a2, a3, a4);
}

// Only announces the need: no stream can be handed back from here.
void ClosureEventMonitor::taskNeedNewBodyStream(const SessionRef& a0, const TaskRef& a1) {
  if (closures.taskNeedNewBodyStream) closures.taskNeedNewBodyStream(a0, a1);
}

// The proposed request is const, so a closure can log the redirect but not alter or refuse it
// here.
void ClosureEventMonitor::taskWillPerformHTTPRedirection(const SessionRef& a0, const TaskRef& a1,
                                                         const HTTPResponseRef& a2,
                                                         const platform::URLRequest& a3) {
  if (closures.taskWillPerformHTTPRedirection)
    closures.taskWillPerformHTTPRedirection(a0, a1, a2, a3);
}

// Reports by session and task. requestDidGatherMetrics carries the same type of metrics by
// request, and setting one closure does not set the other.
void ClosureEventMonitor::taskDidFinishCollectingMetrics(
    const SessionRef& a0, const TaskRef& a1, const platform::URLSessionTaskMetrics& a2) {
  if (closures.taskDidFinishCollectingMetrics) closures.taskDidFinishCollectingMetrics(a0, a1, a2);
}

// Runs with or without an error, so the closure must test the optional before reading it.
void ClosureEventMonitor::taskDidComplete(const SessionRef& a0, const TaskRef& a1,
                                          const std::optional<platform::Error>& a2) {
  if (closures.taskDidComplete) closures.taskDidComplete(a0, a1, a2);
}

void ClosureEventMonitor::taskIsWaitingForConnectivity(const SessionRef& a0, const TaskRef& a1) {
  if (closures.taskIsWaitingForConnectivity) closures.taskIsWaitingForConnectivity(a0, a1);
}

// The response pointer is not checked for null here. A closure can copy it to keep the response
// beyond the call.
void ClosureEventMonitor::dataTaskDidReceiveResponse(
    const SessionRef& a0, const DataTaskRef& a1,
    const std::shared_ptr<const platform::URLResponse>& a2) {
  if (closures.dataTaskDidReceiveResponse) closures.dataTaskDidReceiveResponse(a0, a1, a2);
}

// The bytes come by reference, so a closure that needs them later must take its own copy.
void ClosureEventMonitor::dataTaskDidReceiveData(const SessionRef& a0, const DataTaskRef& a1,
                                                 const Bytes& a2) {
  if (closures.dataTaskDidReceiveData) closures.dataTaskDidReceiveData(a0, a1, a2);
}

// The cached response is const, so it cannot be swapped for another here.
void ClosureEventMonitor::dataTaskWillCacheResponse(const SessionRef& a0, const DataTaskRef& a1,
                                                    const platform::CachedURLResponse& a2) {
  if (closures.dataTaskWillCacheResponse) closures.dataTaskWillCacheResponse(a0, a1, a2);
}

// Both offsets have the same type, so their order matters as it does for the body data counts.
void ClosureEventMonitor::downloadTaskDidResumeAtOffset(const SessionRef& a0,
                                                        const DownloadTaskRef& a1, std::int64_t a2,
                                                        std::int64_t a3) {
  if (closures.downloadTaskDidResumeAtOffset)
    closures.downloadTaskDidResumeAtOffset(a0, a1, a2, a3);
}

// Has the same three number types as taskDidSendBodyData but takes a download task, so the two
// closures are not interchangeable.
void ClosureEventMonitor::downloadTaskDidWriteData(const SessionRef& a0, const DownloadTaskRef& a1,
                                                   std::int64_t a2, std::int64_t a3,
                                                   std::int64_t a4) {
  if (closures.downloadTaskDidWriteData) closures.downloadTaskDidWriteData(a0, a1, a2, a3, a4);
}

// Carries a URL and no error. requestDidFinishDownloadingUsingTaskWithResult is the request-level
// event that can report either.
void ClosureEventMonitor::downloadTaskDidFinishDownloadingToURL(const SessionRef& a0,
                                                                const DownloadTaskRef& a1,
                                                                const platform::URL& a2) {
  if (closures.downloadTaskDidFinishDownloadingToURL)
    closures.downloadTaskDidFinishDownloadingToURL(a0, a1, a2);
}

// From here on events name a request instead of a session. A closure that stores a copy of the
// shared pointer keeps that request alive.
void ClosureEventMonitor::requestDidCreateInitialURLRequest(const std::shared_ptr<Request>& a0,
                                                            const platform::URLRequest& a1) {
  if (closures.requestDidCreateInitialURLRequest)
    closures.requestDidCreateInitialURLRequest(a0, a1);
}

// The error is not optional here: this event is a failure by definition.
void ClosureEventMonitor::requestDidFailToCreateURLRequestWithError(
    const std::shared_ptr<Request>& a0, const PNError& a1) {
  if (closures.requestDidFailToCreateURLRequestWithError)
    closures.requestDidFailToCreateURLRequestWithError(a0, a1);
}

// Initial request first, adapted request second. Both have one type, so the compiler would not
// catch a swap.
void ClosureEventMonitor::requestDidAdaptInitialRequestToAdaptedRequest(
    const std::shared_ptr<Request>& a0, const platform::URLRequest& a1,
    const platform::URLRequest& a2) {
  if (closures.requestDidAdaptInitialRequestToAdaptedRequest)
    closures.requestDidAdaptInitialRequestToAdaptedRequest(a0, a1, a2);
}

// Passes the request that could not be adapted along with the error, whereas a failed creation has
// no request to show.
void ClosureEventMonitor::requestDidFailToAdaptURLRequestWithError(
    const std::shared_ptr<Request>& a0, const platform::URLRequest& a1, const PNError& a2) {
  if (closures.requestDidFailToAdaptURLRequestWithError)
    closures.requestDidFailToAdaptURLRequestWithError(a0, a1, a2);
}

// Has the same parameter types as requestDidCreateInitialURLRequest, so naming the wrong closure
// in the test or the call would still compile.
void ClosureEventMonitor::requestDidCreateURLRequest(const std::shared_ptr<Request>& a0,
                                                     const platform::URLRequest& a1) {
  if (closures.requestDidCreateURLRequest) closures.requestDidCreateURLRequest(a0, a1);
}

// Shares its parameter types with the resume, suspend and cancel task events, so the same care
// over names applies.
void ClosureEventMonitor::requestDidCreateTask(const std::shared_ptr<Request>& a0,
                                               const TaskRef& a1) {
  if (closures.requestDidCreateTask) closures.requestDidCreateTask(a0, a1);
}

void ClosureEventMonitor::requestDidGatherMetrics(const std::shared_ptr<Request>& a0,
                                                  const platform::URLSessionTaskMetrics& a1) {
  if (closures.requestDidGatherMetrics) closures.requestDidGatherMetrics(a0, a1);
}

// Always carries an error, unlike the completion event below.
void ClosureEventMonitor::requestDidFailTaskEarlyWithError(const std::shared_ptr<Request>& a0,
                                                           const TaskRef& a1, const PNError& a2) {
  if (closures.requestDidFailTaskEarlyWithError)
    closures.requestDidFailTaskEarlyWithError(a0, a1, a2);
}

// An absent error is passed on too, so one closure sees both outcomes.
void ClosureEventMonitor::requestDidCompleteTaskWithError(const std::shared_ptr<Request>& a0,
                                                          const TaskRef& a1,
                                                          const std::optional<PNError>& a2) {
  if (closures.requestDidCompleteTaskWithError)
    closures.requestDidCompleteTaskWithError(a0, a1, a2);
}

// Gives neither the reason nor the number of the retry, only the request.
void ClosureEventMonitor::requestIsRetrying(const std::shared_ptr<Request>& a0) {
  if (closures.requestIsRetrying) closures.requestIsRetrying(a0);
}

// Carries no result, so a closure has to get any outcome from the request.
void ClosureEventMonitor::requestDidFinish(const std::shared_ptr<Request>& a0) {
  if (closures.requestDidFinish) closures.requestDidFinish(a0);
}

// Concerns the request itself. The task variant below has its own closure and also names the task.
void ClosureEventMonitor::requestDidResume(const std::shared_ptr<Request>& a0) {
  if (closures.requestDidResume) closures.requestDidResume(a0);
}

void ClosureEventMonitor::requestDidResumeTask(const std::shared_ptr<Request>& a0,
                                               const TaskRef& a1) {
  if (closures.requestDidResumeTask) closures.requestDidResumeTask(a0, a1);
}

// Setting this closure does not cover requestDidSuspendTask, which is tested separately.
void ClosureEventMonitor::requestDidSuspend(const std::shared_ptr<Request>& a0) {
  if (closures.requestDidSuspend) closures.requestDidSuspend(a0);
}

void ClosureEventMonitor::requestDidSuspendTask(const std::shared_ptr<Request>& a0,
                                                const TaskRef& a1) {
  if (closures.requestDidSuspendTask) closures.requestDidSuspendTask(a0, a1);
}

// As with suspending, request and task cancellation are two events with two closures.
void ClosureEventMonitor::requestDidCancel(const std::shared_ptr<Request>& a0) {
  if (closures.requestDidCancel) closures.requestDidCancel(a0);
}

void ClosureEventMonitor::requestDidCancelTask(const std::shared_ptr<Request>& a0,
                                               const TaskRef& a1) {
  if (closures.requestDidCancelTask) closures.requestDidCancelTask(a0, a1);
}

// The validation result is const: a closure sees the verdict and cannot change it. The URL request
// may be absent.
void ClosureEventMonitor::requestDidValidateRequestResponseDataWithResult(
    const std::shared_ptr<DataRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const SharedBytes& a3, const ValidationResult& a4) {
  if (closures.requestDidValidateRequestResponseDataWithResult)
    closures.requestDidValidateRequestResponseDataWithResult(a0, a1, a2, a3, a4);
}

// Takes responses holding raw shared bytes only. The download counterpart is
// requestDidParseDownloadResponse.
void ClosureEventMonitor::requestDidParseResponse(const std::shared_ptr<DataRequest>& a0,
                                                  const DataResponse<SharedBytes>& a1) {
  if (closures.requestDidParseResponse) closures.requestDidParseResponse(a0, a1);
}

// The stream variant has no body argument, unlike those for data and download requests.
void ClosureEventMonitor::requestDidValidateRequestResponseWithResult(
    const std::shared_ptr<DataStreamRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const ValidationResult& a3) {
  if (closures.requestDidValidateRequestResponseWithResult)
    closures.requestDidValidateRequestResponseWithResult(a0, a1, a2, a3);
}

void ClosureEventMonitor::requestDidCreateUploadable(const std::shared_ptr<UploadRequest>& a0,
                                                     const Uploadable& a1) {
  if (closures.requestDidCreateUploadable) closures.requestDidCreateUploadable(a0, a1);
}

// Reports the error alone, since there is no uploadable to pass.
void ClosureEventMonitor::requestDidFailToCreateUploadableWithError(
    const std::shared_ptr<UploadRequest>& a0, const PNError& a1) {
  if (closures.requestDidFailToCreateUploadableWithError)
    closures.requestDidFailToCreateUploadableWithError(a0, a1);
}

// The stream is shared and not const, so a closure that reads from it would consume bytes meant
// for the upload.
void ClosureEventMonitor::requestDidProvideInputStream(
    const std::shared_ptr<UploadRequest>& a0, const std::shared_ptr<platform::InputStream>& a1) {
  if (closures.requestDidProvideInputStream) closures.requestDidProvideInputStream(a0, a1);
}

// One event covers success and failure: the result holds either the file's URL or the error.
void ClosureEventMonitor::requestDidFinishDownloadingUsingTaskWithResult(
    const std::shared_ptr<DownloadRequest>& a0, const TaskRef& a1,
    const platform::Result<platform::URL, PNError>& a2) {
  if (closures.requestDidFinishDownloadingUsingTaskWithResult)
    closures.requestDidFinishDownloadingUsingTaskWithResult(a0, a1, a2);
}

void ClosureEventMonitor::requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>& a0,
                                                         const platform::URL& a1) {
  if (closures.requestDidCreateDestinationURL) closures.requestDidCreateDestinationURL(a0, a1);
}

// The file URL is optional as well as the request, so a closure must test both before use.
void ClosureEventMonitor::requestDidValidateRequestResponseFileURLWithResult(
    const std::shared_ptr<DownloadRequest>& a0, const std::optional<platform::URLRequest>& a1,
    const HTTPResponseRef& a2, const std::optional<platform::URL>& a3, const ValidationResult& a4) {
  if (closures.requestDidValidateRequestResponseFileURLWithResult)
    closures.requestDidValidateRequestResponseFileURLWithResult(a0, a1, a2, a3, a4);
}

// The response's value is itself optional, so even a success may come without a URL.
void ClosureEventMonitor::requestDidParseDownloadResponse(
    const std::shared_ptr<DownloadRequest>& a0,
    const DownloadResponse<std::optional<platform::URL>>& a1) {
  if (closures.requestDidParseDownloadResponse) closures.requestDidParseDownloadResponse(a0, a1);
}

}  // namespace pneumatic
