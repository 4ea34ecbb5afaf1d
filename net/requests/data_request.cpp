/*
 * Gathers the body of a data task chunk by chunk and turns the finished request into checks and
 * responses. The overloads reduce to few: the validate() forms wrap their check for the one that
 * takes a Validation, and the typed response forms pick a serializer for responseSerialized().
 * Validators and response handlers are linked by the error stored on the request: a failed check
 * sets it, and what runs later reads it.
 */
#include "net/requests/data_request.h"

#include <algorithm>

#include "platform/urlsession/url_session.h"

namespace pneumatic {

DataRequest::DataRequest(UUID id, URLRequestConvertible convertible, QueuePtr underlyingQueue,
                         QueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                         std::shared_ptr<RequestInterceptor> interceptor,
                         std::weak_ptr<RequestDelegate> delegate)
    : Request(id, std::move(underlyingQueue), std::move(serializationQueue),
              std::move(eventMonitor), std::move(interceptor), std::move(delegate)),
      convertible_(std::move(convertible)) {}

SharedBytes DataRequest::data() const {
  // The write lock: lending the body is what keeps the next chunk from
  // changing it under the borrower.
  return SharedBytes(dataMutableState_.write([](DataMutableState& s) { return s.data.lend(); }));
}

Request::TaskRef DataRequest::createTask(const platform::URLRequest& request,
                                         platform::URLSession& session) {
  auto task = session.dataTask(request);
  // The whole body is kept: the session's limit for a buffered body applies.
  task->setKeepsWholeBody(true);
  return task;
}

namespace {

// The length the reply announces for its body, which the body reserves once
// its bytes prove it (see ReceivedBody); 0 when unknown. A decoded body's
// length is not the one announced. How long a body may grow is the session's
// limit alone.
std::size_t announcedBodyLength(const Request::TaskRef& task) {
  const auto response =
      task ? std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response()) : nullptr;
  if (!response || response->value("Content-Encoding")) return 0;
  const auto length = response->expectedContentLength();
  // The sign is tested before the cast, since a negative length would become a huge unsigned size.
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

void DataRequest::didReceiveData(const Bytes& chunk) {
  // Only the first chunk of an attempt looks up the announced length; later ones pass 0. The task
  // is asked between the two lock accesses, not under them. Calls must therefore not overlap: two
  // at once could both take themselves for the first.
  const bool first =
      !dataMutableState_.read([](const DataMutableState& s) { return s.data.hasValue(); });
  const std::size_t announced = first ? announcedBodyLength(lastTask()) : 0;
  dataMutableState_.write([&](DataMutableState& s) { s.data.append(chunk, announced); });
  updateDownloadProgress();
}

void DataRequest::updateDownloadProgress() {
  const auto received = dataMutableState_.read(
      [](const DataMutableState& s) { return static_cast<std::int64_t>(s.data.size()); });
  std::int64_t expected = platform::kURLSessionTransferSizeUnknown;
  if (const auto task = lastTask()) {
    if (const auto response = task->response()) expected = response->expectedContentLength();
  }
  auto& progress = mutableDownloadProgress();
  progress.setTotalUnitCount(expected);
  progress.setCompletedUnitCount(received);
  const auto pair = downloadProgressHandler();
  if (!pair) return;
  // Only the queue is used from the handler found above. The handler is read again when the
  // closure runs, so one set in between is called instead, still on the earlier queue. It gets the
  // live counters, so a call queued for one chunk may already show bytes of the next.
  pair->queue->async([me = self()] {
    if (const auto current = me->downloadProgressHandler()) {
      current->handler(me->Request::downloadProgress());
    }
  });
}

void DataRequest::didReceiveResponse(
    const HTTPResponseRef& response,
    std::function<void(platform::URLSessionResponseDisposition)> completion) {
  // Copied out first, so the caller's handler is not asked with the body locked.
  const auto handler = dataMutableState_.get(&DataMutableState::httpResponseHandler);
  if (!handler) return askResponseDisposition(nullptr, nullptr, response, std::move(completion));
  askResponseDisposition(handler->queue, handler->handler, response, std::move(completion));
}

void DataRequest::reset() {
  Request::reset();
  // Drops only the body: the next attempt's first chunk counts as the first again, while the
  // response handler stays set and is asked about that attempt's response too.
  dataMutableState_.write([](DataMutableState& s) { s.data.reset(); });
}

std::shared_ptr<DataRequest> DataRequest::validate(Validation validation) {
  // Weak, because the request stores the validator: a strong reference would form a cycle and keep
  // both alive.
  std::weak_ptr<DataRequest> weak = self();
  appendValidator([weak, validation = std::move(validation)] {
    const auto me = weak.lock();
    // The first failure wins. After validate() on a 404 reply the status check has set an error,
    // so the content type check ends here and the "Accept" header is not read.
    if (!me || me->error()) return;
    const auto response = me->response();
    if (!response) return;
    const ValidationResult result = validation(me->request(), *response, me->data());
    if (const auto* failure = result.failure()) {
      // The request keeps the converted error, whereas the monitor below gets the validation's own
      // result.
      me->setError(customValidationError(*failure));
    }
    me->withEventMonitor([&](EventMonitor& m) {
      m.requestDidValidateRequestResponseDataWithResult(me, me->request(), me->response(),
                                                        me->data(), result);
    });
  });
  return self();
}

std::shared_ptr<DataRequest> DataRequest::validate(AcceptableStatusCodes statusCodes) {
  return validate([statusCodes = std::move(statusCodes)](const std::optional<platform::URLRequest>&,
                                                         const platform::HTTPURLResponse& response,
                                                         const SharedBytes&) {
    return asValidationResult(validateStatusCode(statusCodes, response));
  });
}

std::shared_ptr<DataRequest> DataRequest::validate(AcceptableContentTypes contentTypes) {
  return validate([contentTypes = std::move(contentTypes)](
                      const std::optional<platform::URLRequest>&,
                      const platform::HTTPURLResponse& response, const SharedBytes& data) {
    // Tested before resolve(), so the function that produces the list does not run for an empty
    // body, and a reply without a body needs no content type.
    if (!data || data->empty()) return ValidationResult(platform::success());
    return asValidationResult(validateContentType(contentTypes.resolve(), response));
  });
}

std::shared_ptr<DataRequest> DataRequest::validate() {
  std::weak_ptr<DataRequest> weak = self();
  validate(AcceptableStatusCodes::defaultCodes());
  // The list is produced when the check runs, so it follows the "Accept" header of the last URL
  // request rather than the one at the time of this call. The reference is weak because the
  // closure ends up in a validator that the request stores.
  return validate(AcceptableContentTypes([weak]() -> std::vector<std::string> {
    const auto me = weak.lock();
    return acceptableContentTypes(me ? me->request() : std::nullopt);
  }));
}

std::shared_ptr<DataRequest> DataRequest::setHTTPResponseHandler(
    QueuePtr queue, HTTPResponseHandlerFunction handler) {
  // There is one slot: a second call, or a call of setHTTPResponseObserver(), replaces the handler
  // set before.
  dataMutableState_.set(&DataMutableState::httpResponseHandler,
                        HTTPResponseHandler{std::move(queue), std::move(handler)});
  return self();
}

std::shared_ptr<DataRequest> DataRequest::setHTTPResponseObserver(
    QueuePtr queue, std::function<void(const HTTPResponseRef&)> observer) {
  return setHTTPResponseHandler(
      std::move(queue), [observer = std::move(observer)](const HTTPResponseRef& response,
                                                         ResponseDispositionCompletion completion) {
        observer(response);
        // The answer is given only after the observer has returned, so a slow one delays it.
        completion(ResponseDisposition::allow);
      });
}

std::shared_ptr<DataRequest> DataRequest::response(QueuePtr queue,
                                                   Completion<SharedBytes> completion) {
  auto me = self();
  // Strong, unlike in validate(): the closure keeps the request alive until it has delivered.
  appendResponseSerializer([me, queue, completion] {
    using Raw = platform::Result<SharedBytes, PNError>;
    // Read when this handler's turn comes, after the validators, so their errors count. A stored
    // error makes the result a failure, yet the response below still carries the body received.
    const auto stored = me->error();
    Raw result = stored ? Raw(platform::failure(*stored)) : Raw(platform::success(me->data()));
    me->underlyingQueue()->async([me, queue, completion, result = std::move(result)]() mutable {
      auto response = DataResponse<SharedBytes>{
          me->request(),    me->Request::response(), me->data(), me->lastMetrics(), 0,
          std::move(result)};
      me->withEventMonitor([&](EventMonitor& m) { m.requestDidParseResponse(me, response); });
      // A failure goes straight to the caller here; the session is asked about a retry only in
      // deliverSerialized(). This call must stay last: it moves the response that the monitor
      // reads, and it starts the next handler, so without it the ones that follow would not run.
      me->completeResponse(queue, std::move(completion), std::move(response));
    });
  });
  return me;
}

std::shared_ptr<DataRequest> DataRequest::response(Completion<SharedBytes> completion) {
  return response(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DataRequest> DataRequest::responseData(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
    Completion<SharedBytes> completion) {
  // responseSerialized() turns what the serializer throws into a failed result, which can still
  // lead to a retry of the request.
  return responseSerialized(
      std::move(queue),
      std::make_shared<const DataResponseSerializer>(
          std::move(preprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
      std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseData(QueuePtr queue,
                                                       Completion<SharedBytes> completion) {
  return responseSerialized(std::move(queue), std::make_shared<const DataResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseData(Completion<SharedBytes> completion) {
  return responseData(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DataRequest> DataRequest::responseString(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::optional<StringEncoding> encoding, std::set<int> emptyResponseCodes,
    std::set<HTTPMethod> emptyRequestMethods, Completion<std::string> completion) {
  return responseSerialized(std::move(queue),
                            std::make_shared<const StringResponseSerializer>(
                                std::move(preprocessor), encoding, std::move(emptyResponseCodes),
                                std::move(emptyRequestMethods)),
                            std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseString(QueuePtr queue,
                                                         Completion<std::string> completion) {
  return responseSerialized(std::move(queue), std::make_shared<const StringResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseString(Completion<std::string> completion) {
  return responseString(platform::dispatch::Queue::main(), std::move(completion));
}

std::shared_ptr<DataRequest> DataRequest::responseJSON(
    QueuePtr queue, std::shared_ptr<const DataPreprocessor> preprocessor,
    std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods,
    JSONReadingOptions options, Completion<nlohmann::json> completion) {
  // The completion's type has to be the serializer's SerializedObject, so changing the serializer
  // can mean changing the completion too.
  return responseSerialized(std::move(queue),
                            std::make_shared<const JSONResponseSerializer>(
                                std::move(preprocessor), std::move(emptyResponseCodes),
                                std::move(emptyRequestMethods), options),
                            std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseJSON(QueuePtr queue,
                                                       Completion<nlohmann::json> completion) {
  return responseSerialized(std::move(queue), std::make_shared<const JSONResponseSerializer>(),
                            std::move(completion));
}
std::shared_ptr<DataRequest> DataRequest::responseJSON(Completion<nlohmann::json> completion) {
  // The completion is handed to the main queue, so long work on the parsed tree holds that queue
  // up.
  return responseJSON(platform::dispatch::Queue::main(), std::move(completion));
}

}  // namespace pneumatic
