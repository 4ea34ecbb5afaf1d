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
#include "net/async/single_response_publisher.h"
#include "net/requests/data_request.h"

namespace pneumatic {

namespace detail {
struct CancelDataRequest {
  void operator()(DataRequest& request) const { request.cancel(); }
};
}  // namespace detail

template <class Value>
class DataResponsePublisher
    : public detail::SingleResponsePublisher<DataRequest, DataResponse<Value, PNError>, Value,
                                             detail::CancelDataRequest> {
  using Base = detail::SingleResponsePublisher<DataRequest, DataResponse<Value, PNError>, Value,
                                               detail::CancelDataRequest>;

 public:
  using typename Base::Completion;
  using typename Base::Failure;
  using typename Base::Output;
  using typename Base::ResponseHandler;

  // A serializer with SerializedObject == Value.
  template <class Serializer>
  DataResponsePublisher(std::shared_ptr<DataRequest> request, platform::dispatch::QueuePtr queue,
                        std::shared_ptr<Serializer> serializer)
      : Base(request, [request, queue = std::move(queue),
                       serializer = std::move(serializer)](Completion completion) {
          return request->responseSerialized(queue, serializer, std::move(completion));
        }) {}

  // The raw outcome (Value = SharedBytes, the body as received).
  DataResponsePublisher(
      std::shared_ptr<DataRequest> request,
      platform::dispatch::QueuePtr queue) requires std::same_as<Value, SharedBytes>
      : Base(request, [request, queue = std::move(queue)](Completion completion) {
        return request->response(queue, std::move(completion));
      }) {}
};

// Entry points; none starts the request.
template <class Serializer>
DataResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject> publishResponse(
    const std::shared_ptr<DataRequest>& request, std::shared_ptr<Serializer> serializer,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DataResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>(
      request, std::move(queue), std::move(serializer));
}

inline DataResponsePublisher<SharedBytes> publishData(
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

inline DataResponsePublisher<SharedBytes> publishUnserialized(
    const std::shared_ptr<DataRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DataResponsePublisher<SharedBytes>(request, std::move(queue));
}

}  // namespace pneumatic
