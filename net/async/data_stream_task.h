// DataStreamTask: a DataStreamRequest's chunks as asynchronous streams.
//
//   auto task = makeDataStreamTask(session->streamRequest(url));
//   auto it = task.streamingData().makeAsyncIterator();
//   while (auto chunk = co_await it.next()) {
//     if (const auto* bytes = chunk->value()) ...;  // the last one is the completion
//   }
//
// Each iterator registers its own stream handler, on a new serial completion
// queue of its own, and yields every chunk followed by the completion event,
// which ends the stream. With automaticallyCancelling (the default), a
// consumer that lets go of its iterator before the end cancels a request
// that is still running; without it, the request goes on.
//
// The task holds its request; the streams hold it weakly, and a stream whose
// request is gone ends at once. Any thread may use a task and its streams.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "net/async/request_streams.h"
#include "net/async/stream_of.h"
#include "net/requests/data_stream_request.h"

namespace pneumatic {

class DataStreamTask {
 public:
  template <class Success, class Failure>
  using Stream = DataStreamRequest::Stream<Success, Failure>;
  using Never = DataStreamRequest::Never;

  explicit DataStreamTask(std::shared_ptr<DataStreamRequest> request)
      : request_(std::move(request)) {}

  const std::shared_ptr<DataStreamRequest>& request() const { return request_; }

  StreamOf<Stream<Bytes, Never>> streamingData(
      bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    return createStream<Bytes, Never>(
        automaticallyCancelling, bufferingPolicy,
        [](DataStreamRequest& request, platform::dispatch::QueuePtr queue,
           DataStreamRequest::Handler<Bytes, Never> handler) {
          request.responseStream(std::move(queue), std::move(handler));
        });
  }

  StreamOf<Stream<std::string, Never>> streamingStrings(
      bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    return createStream<std::string, Never>(
        automaticallyCancelling, bufferingPolicy,
        [](DataStreamRequest& request, platform::dispatch::QueuePtr queue,
           DataStreamRequest::Handler<std::string, Never> handler) {
          request.responseStreamString(std::move(queue), std::move(handler));
        });
  }

  // Each chunk decoded as T with a new JSONDecoder, unprocessed.
  template <class T>
  StreamOf<Stream<T, PNError>> streamingDecodables(
      bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    return streamingResponses(
        std::make_shared<const DecodableStreamSerializer<T>>(
            platform::coding::JSONDecoder{}, std::make_shared<const PassthroughPreprocessor>()),
        automaticallyCancelling, bufferingPolicy);
  }

  // Each chunk through a data-stream serializer.
  template <class Serializer>
  StreamOf<Stream<typename std::remove_const_t<Serializer>::SerializedObject, PNError>>
  streamingResponses(
      std::shared_ptr<Serializer> serializer, bool automaticallyCancelling = true,
      platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) const {
    using Value = typename std::remove_const_t<Serializer>::SerializedObject;
    return createStream<Value, PNError>(
        automaticallyCancelling, bufferingPolicy,
        [serializer = std::move(serializer)](DataStreamRequest& request,
                                             platform::dispatch::QueuePtr queue,
                                             DataStreamRequest::Handler<Value, PNError> handler) {
          request.responseStreamSerialized(serializer, std::move(queue), std::move(handler));
        });
  }

  void cancel() const { request_->cancel(); }
  void resume() const { request_->resume(); }
  void suspend() const { request_->suspend(); }

 private:
  template <class Success, class Failure, class ForResponse>
  StreamOf<Stream<Success, Failure>> createStream(bool automaticallyCancelling,
                                                  platform::BufferingPolicy bufferingPolicy,
                                                  ForResponse forResponse) const {
    using Element = Stream<Success, Failure>;
    const std::weak_ptr<DataStreamRequest> weak = request_;
    // Set once any iterator saw the completion: the request has ended, even
    // if its state does not say so yet, and there is nothing left to cancel.
    const auto completed = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> onTermination;
    if (automaticallyCancelling) {
      // The cancel transition leaves a cancelled or finished request as it is.
      onTermination = [weak, completed] {
        if (completed->load()) return;
        if (const auto request = weak.lock()) request->cancel();
      };
    }
    return StreamOf<Element>(
        bufferingPolicy, std::move(onTermination),
        [weak, completed, forResponse = std::move(forResponse)](
            typename StreamOf<Element>::Continuation continuation) {
          const auto request = weak.lock();
          if (!request) {
            continuation.finish();
            return;
          }
          auto feed = std::make_shared<detail::StreamFeed<Element>>(std::move(continuation));
          forResponse(*request, concurrencyStreamCompletionQueue(request->id()),
                      [feed, completed](const Element& stream) {
                        if (stream.completion()) completed->store(true);
                        feed->yield(stream);
                        if (stream.completion()) feed->finish();
                      });
        });
  }

  std::shared_ptr<DataStreamRequest> request_;
};

inline DataStreamTask makeDataStreamTask(std::shared_ptr<DataStreamRequest> request) {
  return DataStreamTask(std::move(request));
}

// The HTTP responses of a stream request, as streamingHTTPResponses of a
// DataRequest (request_streams.h): answered with `allow`, ending with the
// request.
inline StreamOf<Request::HTTPResponseRef> streamingHTTPResponses(
    const std::shared_ptr<DataStreamRequest>& request,
    platform::BufferingPolicy bufferingPolicy = platform::BufferingPolicy::unbounded()) {
  return detail::eventStream<Request::HTTPResponseRef, DataStreamRequest>(
      request, bufferingPolicy,
      [](DataStreamRequest& r, std::shared_ptr<detail::StreamFeed<Request::HTTPResponseRef>> feed) {
        r.setHTTPResponseHandler(
            r.underlyingQueue(),
            [feed](const Request::HTTPResponseRef& response,
                   const DataStreamRequest::ResponseDispositionCompletion& done) {
              feed->yield(response);
              done(Request::ResponseDisposition::allow);
            });
      });
}

inline std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseHandler(
    const std::shared_ptr<DataStreamRequest>& request, AsyncHTTPResponseHandler handler) {
  return request->setHTTPResponseHandler(request->underlyingQueue(),
                                         detail::asyncResponseHandler(std::move(handler)));
}

inline std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseObserver(
    const std::shared_ptr<DataStreamRequest>& request, AsyncHTTPResponseObserver observer) {
  return setAsyncHTTPResponseHandler(request, detail::observerAsHandler(std::move(observer)));
}

}  // namespace pneumatic
