// DataResponsePublisher: a DataRequest's response as a publisher of one
// DataResponse. Subscribing alone does nothing; the subscriber's first demand
// registers the response handler, resumes the request and later delivers
// the response once, followed by "finished". Cancelling the subscription
// cancels the request. The publisher never fails: HTTP and serialization
// failures travel inside the response's result (see result() and value()).
//
// Publishers are immutable values, copied freely; each subscription holds the
// request until it is released. Responses are delivered on the queue given
// at creation (the main queue by default).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "net/async/publisher.h"
#include "net/async/request_subscription.h"
#include "net/requests/data_request.h"

namespace pneumatic {

template <class Value>
class DataResponsePublisher {
 public:
  using Output = DataResponse<Value, PNError>;
  using Failure = reactive::Never;
  using Completion = std::function<void(const Output&)>;
  // Registers the completion on the request and returns the request.
  using ResponseHandler = std::function<std::shared_ptr<DataRequest>(Completion)>;

  // A serializer with SerializedObject == Value.
  template <class Serializer>
  DataResponsePublisher(std::shared_ptr<DataRequest> request, platform::dispatch::QueuePtr queue,
                        std::shared_ptr<Serializer> serializer)
      : request_(std::move(request)),
        responseHandler_([request = request_, queue = std::move(queue),
                          serializer = std::move(serializer)](Completion completion) {
          return request->responseSerialized(queue, serializer, std::move(completion));
        }) {}

  // The raw body (Value = std::optional<Bytes>).
  DataResponsePublisher(
      std::shared_ptr<DataRequest> request,
      platform::dispatch::QueuePtr queue) requires std::same_as<Value, std::optional<Bytes>>
      : request_(std::move(request)),
        responseHandler_([request = request_, queue = std::move(queue)](Completion completion) {
          return request->response(queue, std::move(completion));
        }) {}

  const std::shared_ptr<DataRequest>& request() const { return request_; }

  void receive(reactive::SubscriberRef<Output, Failure> subscriber) const {
    using Inner = reactive::RequestSubscription<Output, DataRequest, Completion>;
    auto inner = std::make_shared<Inner>(
        subscriber, request_, responseHandler_,
        [](typename Inner::Downstream downstream) -> Completion {
          return [downstream](const Output& response) {
            (void)downstream->receive(response);
            downstream->receive(reactive::Completion<Failure>::finished());
          };
        },
        [](DataRequest& request) { request.cancel(); });
    subscriber->receive(std::static_pointer_cast<reactive::Subscription>(inner));
  }

  // The response's result; never fails.
  reactive::AnyPublisher<platform::Result<Value, PNError>, reactive::Never> result() const {
    return reactive::eraseToAnyPublisher(
        reactive::map(*this, [](const Output& response) { return response.result; }));
  }

  // The success value; a failed response ends the publisher with its error.
  reactive::AnyPublisher<Value, PNError> value() const {
    return reactive::eraseToAnyPublisher(
        reactive::flatMap(reactive::setFailureType<PNError>(result()),
                          [](const platform::Result<Value, PNError>& result) {
                            return reactive::ResultPublisher<Value, PNError>(result);
                          }));
  }

 private:
  std::shared_ptr<DataRequest> request_;
  ResponseHandler responseHandler_;
};

// Entry points; none starts the request.
template <class Serializer>
DataResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject> publishResponse(
    const std::shared_ptr<DataRequest>& request, std::shared_ptr<Serializer> serializer,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DataResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>(
      request, std::move(queue), std::move(serializer));
}

inline DataResponsePublisher<Bytes> publishData(
    const std::shared_ptr<DataRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(),
    std::shared_ptr<const DataPreprocessor> preprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return publishResponse(
      request,
      std::make_shared<const DataResponseSerializer>(
          std::move(preprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
      std::move(queue));
}

inline DataResponsePublisher<std::string> publishString(
    const std::shared_ptr<DataRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(),
    std::shared_ptr<const DataPreprocessor> preprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::optional<StringEncoding> encoding = std::nullopt,
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return publishResponse(request,
                         std::make_shared<const StringResponseSerializer>(
                             std::move(preprocessor), encoding, std::move(emptyResponseCodes),
                             std::move(emptyRequestMethods)),
                         std::move(queue));
}

template <class T, class Decoder = platform::coding::JSONDecoder>
DataResponsePublisher<T> publishDecodable(
    const std::shared_ptr<DataRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(),
    std::shared_ptr<const DataPreprocessor> preprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    Decoder decoder = {},
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return publishResponse(request,
                         std::make_shared<const DecodableResponseSerializer<T>>(
                             std::move(preprocessor), std::move(decoder),
                             std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                         std::move(queue));
}

inline DataResponsePublisher<std::optional<Bytes>> publishUnserialized(
    const std::shared_ptr<DataRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DataResponsePublisher<std::optional<Bytes>>(request, std::move(queue));
}

}  // namespace pneumatic
