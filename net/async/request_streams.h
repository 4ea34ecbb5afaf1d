// Streams of a request's recurring callbacks (progress, URL requests, tasks,
// cURL descriptions, HTTP responses) and the asynchronous HTTP-response
// handlers.
//
// Each stream registers its handler when an iterator is made; the request
// keeps one handler per kind, so a newer iterator takes over the values and
// the older one only waits for the end. Every such stream ends when the
// request finishes. The streams hold the request weakly: a stream whose
// request is gone (or goes without finishing) ends instead of waiting. These
// streams never cancel their request.
//
// Values are yielded, and the streams end, on the request's underlying queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/async/stream_of.h"
#include "net/requests/data_request.h"
#include "platform/concurrency/task.h"
#include "platform/dispatch/dispatch.h"

namespace pneumatic {

// A progress reading at the moment of the callback.
struct ProgressSnapshot {
  std::int64_t totalUnitCount = -1;
  std::int64_t completedUnitCount = 0;

  double fractionCompleted() const {
    return totalUnitCount > 0
               ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount)
               : 0.0;
  }
  bool isFinished() const { return totalUnitCount > 0 && completedUnitCount >= totalUnitCount; }
  bool operator==(const ProgressSnapshot&) const = default;
};

// The one concurrent queue that every stream completion queue targets
// ("org.pneumatic.concurrencySingleEventQueue"), made on first use.
const platform::dispatch::QueuePtr& concurrencySingleEventQueue();
// A new serial queue "org.pneumatic.concurrencyStreamCompletionQueue-<id>"
// targeting concurrencySingleEventQueue(), so that one stream's elements keep
// their order while different streams run side by side.
platform::dispatch::QueuePtr concurrencyStreamCompletionQueue(const UUID& requestID);

namespace detail {

// Finishes the stream when the last holder lets go, so that a stream whose
// handlers the request dropped (or that went with the request) ends.
template <class Element>
class StreamFeed final {
 public:
  using Continuation = typename StreamOf<Element>::Continuation;
  explicit StreamFeed(Continuation continuation) : continuation_(std::move(continuation)) {}
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;
  ~StreamFeed() { continuation_.finish(); }

  void yield(Element element) const { (void)continuation_.yield(std::move(element)); }
  void finish() const { continuation_.finish(); }

 private:
  Continuation continuation_;
};

// The builder shared by the request event streams: register the handler
// (which yields through the feed), then finish the stream when the request
// finishes. The finished test and the adding of the finish handler are one
// step under the request's lock (Request::addFinishHandler).
template <class Element, class RequestT>
StreamOf<Element> eventStream(
    const std::shared_ptr<RequestT>& request, platform::BufferingPolicy bufferingPolicy,
    std::function<void(RequestT&, std::shared_ptr<StreamFeed<Element>>)> yielder) {
  std::weak_ptr<RequestT> weak = request;
  return StreamOf<Element>(
      bufferingPolicy, nullptr,
      [weak, yielder = std::move(yielder)](typename StreamOf<Element>::Continuation continuation) {
        const auto request = weak.lock();
        if (!request) {
          continuation.finish();
          return;
        }
        auto feed = std::make_shared<StreamFeed<Element>>(std::move(continuation));
        yielder(*request, feed);
        // The end goes through the underlying queue as well, behind values
        // the request queued there before it finished (a cURL text it
        // delivers at once, a last progress reading).
        auto finishLater = [feed, queue = request->underlyingQueue()] {
          queue->async([feed] { feed->finish(); });
        };
        if (!request->addFinishHandler(finishLater)) finishLater();
      });
}

}  // namespace detail

StreamOf<ProgressSnapshot> streamingUploadProgress(
    const std::shared_ptr<Request>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());
StreamOf<ProgressSnapshot> streamingDownloadProgress(
    const std::shared_ptr<Request>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());
StreamOf<platform::URLRequest> streamingURLRequests(
    const std::shared_ptr<Request>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());
StreamOf<Request::TaskRef> streamingURLSessionTasks(
    const std::shared_ptr<Request>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());
StreamOf<std::string> streamingCURLDescriptions(
    const std::shared_ptr<Request>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());
// Answers every response with `allow`.
StreamOf<Request::HTTPResponseRef> streamingHTTPResponses(
    const std::shared_ptr<DataRequest>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded());

// Asynchronous HTTP-response handlers (taking the request's one handler slot,
// as streamingHTTPResponses does). Each response starts an independent task
// that awaits the closure and answers with its disposition (the observer
// form: `allow`). A closure that throws answers `cancel`: the request must
// not wait for an answer that never comes.
using AsyncHTTPResponseHandler =
    std::function<platform::Task<Request::ResponseDisposition>(Request::HTTPResponseRef)>;
using AsyncHTTPResponseObserver = std::function<platform::Task<void>(Request::HTTPResponseRef)>;

std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(
    const std::shared_ptr<DataRequest>& request, AsyncHTTPResponseHandler handler);
std::shared_ptr<DataRequest> setAsyncHTTPResponseObserver(
    const std::shared_ptr<DataRequest>& request, AsyncHTTPResponseObserver observer);

namespace detail {

// The HTTP-response handler function of the async handlers: the same shape
// for data and stream requests.
using DispositionCompletion = std::function<void(Request::ResponseDisposition)>;
std::function<void(const Request::HTTPResponseRef&, DispositionCompletion)> asyncResponseHandler(
    AsyncHTTPResponseHandler handler);
AsyncHTTPResponseHandler observerAsHandler(AsyncHTTPResponseObserver observer);

}  // namespace detail

}  // namespace pneumatic
