/*
 * Turns a request's callbacks into asynchronous streams, and asynchronous closures into its
 * HTTP-response callback. A streaming function registers nothing itself: it gives eventStream a
 * closure that runs when an iterator is made and installs a handler on the request's underlying
 * queue. That handler shares ownership of the feed it yields into. The asynchronous response
 * handlers run the other way: a response spawns a task, whose outcome goes back through the
 * request's completion.
 */
#include "net/async/request_streams.h"

#include <exception>

#include "platform/concurrency/task.h"
#include "platform/runtime/no_destructor.h"

namespace pneumatic {

const platform::dispatch::QueuePtr& concurrencySingleEventQueue() {
  // Made once under the static's once-guard; never destroyed, as streams may
  // still deliver while the process exits.
  static const platform::NoDestructor<platform::dispatch::QueuePtr> queue(
      platform::dispatch::Queue::makeConcurrent("org.pneumatic.concurrencySingleEventQueue"));
  return queue.get();
}

// Two calls with one ID give two separate queues with the same label, so order holds within a
// returned queue, not across calls.
platform::dispatch::QueuePtr concurrencyStreamCompletionQueue(const UUID& requestID) {
  return platform::dispatch::Queue::makeSerial(
      "org.pneumatic.concurrencyStreamCompletionQueue-" + requestID.uuidString(),
      concurrencySingleEventQueue());
}

namespace {

// Copies the counts out of the live progress object, so a buffered element keeps its reading
// however late the consumer takes it. With 200 units in total and 50 completed,
// fractionCompleted() gives 0.25.
ProgressSnapshot snapshotOf(const platform::Progress& progress) {
  return ProgressSnapshot{progress.totalUnitCount(), progress.completedUnitCount()};
}

}  // namespace

StreamOf<ProgressSnapshot> streamingUploadProgress(const std::shared_ptr<Request>& request,
                                                   platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<ProgressSnapshot, Request>(
      request, bufferingPolicy,
      [](Request& r, std::shared_ptr<detail::StreamFeed<ProgressSnapshot>> feed) {
        // The handler captures the feed, not the request: the request keeps this closure, so a
        // strong pointer back would keep both alive. eventStream queues the finish on this same
        // queue, behind readings already waiting there.
        r.uploadProgress(r.underlyingQueue(), [feed](const platform::Progress& progress) {
          feed->yield(snapshotOf(progress));
        });
      });
}

StreamOf<ProgressSnapshot> streamingDownloadProgress(const std::shared_ptr<Request>& request,
                                                     platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<ProgressSnapshot, Request>(
      request, bufferingPolicy,
      [](Request& r, std::shared_ptr<detail::StreamFeed<ProgressSnapshot>> feed) {
        r.downloadProgress(r.underlyingQueue(), [feed](const platform::Progress& progress) {
          feed->yield(snapshotOf(progress));
        });
      });
}

StreamOf<platform::URLRequest> streamingURLRequests(const std::shared_ptr<Request>& request,
                                                    platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<platform::URLRequest, Request>(
      request, bufferingPolicy,
      [](Request& r, std::shared_ptr<detail::StreamFeed<platform::URLRequest>> feed) {
        r.onURLRequestCreation(r.underlyingQueue(), [feed](const platform::URLRequest& urlRequest) {
          feed->yield(urlRequest);
        });
      });
}

StreamOf<Request::TaskRef> streamingURLSessionTasks(const std::shared_ptr<Request>& request,
                                                    platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<Request::TaskRef, Request>(
      request, bufferingPolicy,
      [](Request& r, std::shared_ptr<detail::StreamFeed<Request::TaskRef>> feed) {
        r.onURLSessionTaskCreation(r.underlyingQueue(),
                                   [feed](const Request::TaskRef& task) { feed->yield(task); });
      });
}

StreamOf<std::string> streamingCURLDescriptions(const std::shared_ptr<Request>& request,
                                                platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<std::string, Request>(
      request, bufferingPolicy,
      [](Request& r, std::shared_ptr<detail::StreamFeed<std::string>> feed) {
        r.cURLDescription(r.underlyingQueue(),
                          [feed](const std::string& description) { feed->yield(description); });
      });
}

StreamOf<Request::HTTPResponseRef> streamingHTTPResponses(
    const std::shared_ptr<DataRequest>& request, platform::BufferingPolicy bufferingPolicy) {
  return detail::eventStream<Request::HTTPResponseRef, DataRequest>(
      request, bufferingPolicy,
      [](DataRequest& r, std::shared_ptr<detail::StreamFeed<Request::HTTPResponseRef>> feed) {
        r.setHTTPResponseHandler(r.underlyingQueue(),
                                 [feed](const Request::HTTPResponseRef& response,
                                        const DataRequest::ResponseDispositionCompletion& done) {
                                   // Yielding does not wait for a reader, so the answer follows at
                                   // once and a slow consumer does not hold the request up.
                                   // Refusing a response takes setAsyncHTTPResponseHandler
                                   // instead.
                                   feed->yield(response);
                                   done(Request::ResponseDisposition::allow);
                                 });
      });
}

namespace detail {

std::function<void(const Request::HTTPResponseRef&, DispositionCompletion)> asyncResponseHandler(
    AsyncHTTPResponseHandler handler) {
  // The task gets its own copy of the response, since the reference may be gone before the task
  // reads it, and of the handler, since this function may be called again.
  return [handler = std::move(handler)](const Request::HTTPResponseRef& response,
                                        DispositionCompletion completion) {
    (void)platform::spawn(
        [handler, response, completion = std::move(completion)]() -> platform::Task<void> {
          Request::ResponseDisposition disposition = Request::ResponseDisposition::cancel;
          try {
            // Called inside the try, so a handler that throws before returning its task is treated
            // like one that throws while awaited.
            const auto decision = handler(response);
            disposition = co_await decision;
          } catch (...) {
            disposition = Request::ResponseDisposition::cancel;
          }
          // Outside the try, so both paths meet in one answer and an exception from the completion
          // itself does not cause a second.
          completion(disposition);
        });
  };
}

// An observer that throws skips the co_return; its exception reaches the catch in
// asyncResponseHandler, which answers cancel. The response is taken by value so that the coroutine
// frame owns it.
AsyncHTTPResponseHandler observerAsHandler(AsyncHTTPResponseObserver observer) {
  return [observer = std::move(observer)](
             Request::HTTPResponseRef response) -> platform::Task<Request::ResponseDisposition> {
    const auto observing = observer(std::move(response));
    co_await observing;
    co_return Request::ResponseDisposition::allow;
  };
}

}  // namespace detail

std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(
    const std::shared_ptr<DataRequest>& request, AsyncHTTPResponseHandler handler) {
  return request->setHTTPResponseHandler(request->underlyingQueue(),
                                         detail::asyncResponseHandler(std::move(handler)));
}

std::shared_ptr<DataRequest> setAsyncHTTPResponseObserver(
    const std::shared_ptr<DataRequest>& request, AsyncHTTPResponseObserver observer) {
  return setAsyncHTTPResponseHandler(request, detail::observerAsHandler(std::move(observer)));
}

}  // namespace pneumatic
