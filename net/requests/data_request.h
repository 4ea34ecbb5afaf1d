// DataRequest: a request whose whole response body is kept in memory.
//
// The session delegate hands it the HTTP response (asking the caller's
// response handler, when one is set, whether to go on) and every body chunk;
// at the end of the task the base class runs its validators, then its
// response handlers one at a time on the serialization queue. Each handler
// builds a DataResponse on the underlying queue, reports it, may have a
// failed serialization retried through the session, and queues the caller's
// completion; completions are dispatched, in order, on the caller's queues
// once every handler has run.
//
// Threads: as Request. The body and the response handler sit behind a lock
// of their own (never held together with the request's lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "net/async/event_monitor.h"
#include "net/core/request.h"
#include "net/core/response.h"
#include "net/core/url_convertible.h"
#include "net/features/response_serializer.h"
#include "net/features/validation.h"
#include "net/requests/received_body.h"

namespace pneumatic {

class DataRequest : public Request {
 public:
  using ResponseDispositionCompletion = std::function<void(ResponseDisposition)>;
  using HTTPResponseHandlerFunction =
      std::function<void(const HTTPResponseRef&, ResponseDispositionCompletion)>;
  struct HTTPResponseHandler {
    QueuePtr queue;
    HTTPResponseHandlerFunction handler;
  };
  struct DataMutableState {
    // The body of this attempt: none before the first chunk.
    ReceivedBody data;
    std::optional<HTTPResponseHandler> httpResponseHandler;
  };
  // (last URL request, HTTP response, body) -> success or the error.
  using Validation =
      std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                     const platform::HTTPURLResponse&, const SharedBytes&)>;
  template <class T>
  using Completion = std::function<void(const DataResponse<T>&)>;

  DataRequest(UUID id, URLRequestConvertible convertible, QueuePtr underlyingQueue,
              QueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
              std::shared_ptr<RequestInterceptor> interceptor,
              std::weak_ptr<RequestDelegate> delegate);

  using Request::response;

  const URLRequestConvertible& convertible() const { return convertible_; }
  // The body received in this attempt; none before the first chunk. Shared,
  // not copied: what a caller holds stays as it was when taken.
  SharedBytes data() const;

  TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session) override;
  // The session delegate's calls, on the underlying queue.
  virtual void didReceiveData(const Bytes& chunk);
  virtual void didReceiveResponse(
      const HTTPResponseRef& response,
      std::function<void(platform::URLSessionResponseDisposition)> completion);
  virtual void updateDownloadProgress();

  // Validation, run in order when the task completes, skipped once the
  // request has an error or when there is no HTTP response.
  std::shared_ptr<DataRequest> validate(Validation validation);
  std::shared_ptr<DataRequest> validate(AcceptableStatusCodes statusCodes);
  // Skipped for a missing or empty body.
  std::shared_ptr<DataRequest> validate(AcceptableContentTypes contentTypes);
  // Status codes 200 to 299, then the types of the request's "Accept" header.
  std::shared_ptr<DataRequest> validate();

  // Asks `handler` (on `queue`) whether to go on once the response arrived.
  std::shared_ptr<DataRequest> setHTTPResponseHandler(QueuePtr queue,
                                                      HTTPResponseHandlerFunction handler);
  // Tells `observer` (on `queue`) of the response and goes on.
  std::shared_ptr<DataRequest> setHTTPResponseObserver(
      QueuePtr queue, std::function<void(const HTTPResponseRef&)> observer);

  // Response handlers. Each completion runs once, on its queue (the main
  // queue by default), after every handler of the request has run. Every
  // handler that hands the body out hands it as SharedBytes: the request's
  // own buffer, shared, never copied.
  std::shared_ptr<DataRequest> response(QueuePtr queue, Completion<SharedBytes> completion);
  std::shared_ptr<DataRequest> response(Completion<SharedBytes> completion);

  template <class S>
  std::shared_ptr<DataRequest> responseSerialized(
      QueuePtr queue, std::shared_ptr<S> serializer,
      Completion<typename std::remove_const_t<S>::SerializedObject> completion);

  // The body through DataResponseSerializer: as received, shared with the
  // request and every other response of it (unless a preprocessor rewrites it).
  std::shared_ptr<DataRequest> responseData(QueuePtr queue,
                                            std::shared_ptr<const DataPreprocessor> preprocessor,
                                            std::set<int> emptyResponseCodes,
                                            std::set<HTTPMethod> emptyRequestMethods,
                                            Completion<SharedBytes> completion);
  std::shared_ptr<DataRequest> responseData(QueuePtr queue, Completion<SharedBytes> completion);
  std::shared_ptr<DataRequest> responseData(Completion<SharedBytes> completion);

  std::shared_ptr<DataRequest> responseString(QueuePtr queue,
                                              std::shared_ptr<const DataPreprocessor> preprocessor,
                                              std::optional<StringEncoding> encoding,
                                              std::set<int> emptyResponseCodes,
                                              std::set<HTTPMethod> emptyRequestMethods,
                                              Completion<std::string> completion);
  std::shared_ptr<DataRequest> responseString(QueuePtr queue, Completion<std::string> completion);
  std::shared_ptr<DataRequest> responseString(Completion<std::string> completion);

  std::shared_ptr<DataRequest> responseJSON(QueuePtr queue,
                                            std::shared_ptr<const DataPreprocessor> preprocessor,
                                            std::set<int> emptyResponseCodes,
                                            std::set<HTTPMethod> emptyRequestMethods,
                                            JSONReadingOptions options,
                                            Completion<nlohmann::json> completion);
  std::shared_ptr<DataRequest> responseJSON(QueuePtr queue, Completion<nlohmann::json> completion);
  std::shared_ptr<DataRequest> responseJSON(Completion<nlohmann::json> completion);

  template <class T, class Decoder = platform::coding::JSONDecoder>
  std::shared_ptr<DataRequest> responseDecodable(
      QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor, Decoder decoder,
      std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
      Completion<T> completion) {
    return responseSerialized(std::move(queue),
                              std::make_shared<const DecodableResponseSerializer<T>>(
                                  std::move(preprocessor), std::move(decoder),
                                  std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                              std::move(completion));
  }
  template <class T>
  std::shared_ptr<DataRequest> responseDecodable(QueuePtr queue, Completion<T> completion) {
    return responseSerialized(std::move(queue),
                              std::make_shared<const DecodableResponseSerializer<T>>(),
                              std::move(completion));
  }
  template <class T>
  std::shared_ptr<DataRequest> responseDecodable(Completion<T> completion) {
    return responseDecodable<T>(platform::dispatch::Queue::main(), std::move(completion));
  }

  // The control and configuration operations, returning this request's type.
  std::shared_ptr<DataRequest> resume() { return chained(Request::resume()); }
  std::shared_ptr<DataRequest> suspend() { return chained(Request::suspend()); }
  std::shared_ptr<DataRequest> cancel() { return chained(Request::cancel()); }
  std::shared_ptr<DataRequest> authenticate(std::string username, std::string password,
                                            platform::URLCredentialPersistence persistence =
                                                platform::URLCredentialPersistence::forSession) {
    return chained(Request::authenticate(std::move(username), std::move(password), persistence));
  }
  std::shared_ptr<DataRequest> authenticate(platform::URLCredential credential) {
    return chained(Request::authenticate(std::move(credential)));
  }
  std::shared_ptr<DataRequest> downloadProgress(QueuePtr queue, ProgressHandler handler) {
    return chained(Request::downloadProgress(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataRequest> uploadProgress(QueuePtr queue, ProgressHandler handler) {
    return chained(Request::uploadProgress(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataRequest> cURLDescription(QueuePtr queue,
                                               std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataRequest> cURLDescription(std::function<void(const std::string&)> handler) {
    return chained(Request::cURLDescription(std::move(handler)));
  }
  std::shared_ptr<DataRequest> redirect(std::shared_ptr<RedirectHandler> handler) {
    return chained(Request::redirect(std::move(handler)));
  }
  std::shared_ptr<DataRequest> cacheResponse(std::shared_ptr<CachedResponseHandler> handler) {
    return chained(Request::cacheResponse(std::move(handler)));
  }
  std::shared_ptr<DataRequest> onURLRequestCreation(
      QueuePtr queue, std::function<void(const platform::URLRequest&)> handler) {
    return chained(Request::onURLRequestCreation(std::move(queue), std::move(handler)));
  }
  std::shared_ptr<DataRequest> onURLSessionTaskCreation(
      QueuePtr queue, std::function<void(const TaskRef&)> handler) {
    return chained(Request::onURLSessionTaskCreation(std::move(queue), std::move(handler)));
  }
  // The progress counters (the overloads above hide the base's accessors).
  const platform::Progress& uploadProgress() const { return Request::uploadProgress(); }
  const platform::Progress& downloadProgress() const { return Request::downloadProgress(); }

 protected:
  void reset() override;

  // Queues the caller's completion and lets processing go on.
  template <class R>
  void completeResponse(const QueuePtr& queue, std::function<void(const R&)> completion,
                        R response);
  // Builds, reports and delivers (or retries) one serialized result.
  // `request` is the last URL request, as the serializer was given it.
  template <class T>
  void deliverSerialized(QueuePtr queue, Completion<T> completion,
                         std::optional<platform::URLRequest> request,
                         platform::Result<T, PNError> result, double serializationDuration);

  // Mutable: lending the body (a const read) joins it and marks it as lent.
  mutable Protected<DataMutableState> dataMutableState_;

 private:
  std::shared_ptr<DataRequest> chained(const std::shared_ptr<Request>&) {
    return std::static_pointer_cast<DataRequest>(shared_from_this());
  }
  std::shared_ptr<DataRequest> self() {
    return std::static_pointer_cast<DataRequest>(shared_from_this());
  }
  static double systemUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::optional<platform::Error> anyError() const {
    auto stored = error();
    if (!stored) return std::nullopt;
    return platform::Error(*stored);
  }

  const URLRequestConvertible convertible_;
};

template <class R>
void DataRequest::completeResponse(const QueuePtr& queue, std::function<void(const R&)> completion,
                                   R response) {
  // The response is large; held once and shared by the two closures that
  // carry it to the caller's queue rather than copied into each.
  auto held = std::make_shared<const R>(std::move(response));
  withMutableState([&](MutableState& s) {
    s.responseSerializerCompletions.push_back(
        [queue, completion = std::move(completion), held = std::move(held)]() mutable {
          queue->async(
              [completion = std::move(completion), held = std::move(held)] { completion(*held); });
        });
  });
  processNextResponseSerializer();
}

template <class T>
void DataRequest::deliverSerialized(QueuePtr queue, Completion<T> completion,
                                    std::optional<platform::URLRequest> request,
                                    platform::Result<T, PNError> result,
                                    double serializationDuration) {
  auto response = DataResponse<T>{std::move(request), this->response(),      data(),
                                  lastMetrics(),      serializationDuration, std::move(result)};
  // Type-erasing copies the whole response; only done for a monitor that looks.
  if (observedByMonitor(EventMonitorEvent::requestDidParseResponseValue)) {
    withEventMonitor(
        [&](EventMonitor& m) { m.requestDidParseResponseValue(self(), AnyResponse(response)); });
  }
  const auto session = delegate();
  if (response.result.isFailure() && state() != State::cancelled && session) {
    const PNError failure = *response.result.failure();
    session->retryResult(
        self(), failure,
        [me = self(), session, queue, completion,
         response = std::move(response)](RetryResult retry) mutable {
          switch (retry.kind()) {
            case RetryResult::Kind::retry:
            case RetryResult::Kind::retryWithDelay:
              session->retryRequest(me, retry.delay());
              return;
            case RetryResult::Kind::doNotRetry:
              me->completeResponse(queue, std::move(completion), std::move(response));
              return;
            case RetryResult::Kind::doNotRetryWithError: {
              auto error =
                  asPNErrorOrFail(*retry.error(), "Received retryError was not already PNError");
              auto failed = DataResponse<T>{me->request(),
                                            me->response(),
                                            me->data(),
                                            me->lastMetrics(),
                                            response.serializationDuration,
                                            platform::failure(std::move(error))};
              me->completeResponse(queue, std::move(completion), std::move(failed));
              return;
            }
          }
        });
    return;
  }
  completeResponse(queue, std::move(completion), std::move(response));
}

template <class S>
std::shared_ptr<DataRequest> DataRequest::responseSerialized(
    QueuePtr queue, std::shared_ptr<S> serializer,
    Completion<typename std::remove_const_t<S>::SerializedObject> completion) {
  using T = typename std::remove_const_t<S>::SerializedObject;
  auto me = self();
  appendResponseSerializer([me, queue, serializer, completion] {
    const double start = systemUptime();
    // Taken once: no new URL request can be made before this handler has
    // delivered, so the response below carries the same one.
    auto request = me->request();
    platform::Result<T, PNError> result = [&]() -> platform::Result<T, PNError> {
      try {
        return platform::success(
            serializer->serialize(request, me->response(), me->data(), me->anyError()));
      } catch (...) {
        return platform::failure(asSerializationError(platform::Error::fromCurrentException()));
      }
    }();
    const double end = systemUptime();
    me->underlyingQueue()->asyncOrRunNext([me, queue, completion, request = std::move(request),
                                           result = std::move(result),
                                           duration = end - start]() mutable {
      me->deliverSerialized<T>(queue, std::move(completion), std::move(request), std::move(result),
                               duration);
    });
  });
  return me;
}

}  // namespace pneumatic
