// DownloadResponsePublisher: a DownloadRequest's response as a publisher of
// one DownloadResponse, with the same demand, delivery and cancellation rules
// as DataResponsePublisher (data_response_publisher.h). Cancelling the
// subscription cancels the download without asking for resume data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "net/async/publisher.h"
#include "net/async/request_subscription.h"
#include "net/requests/download_request.h"

namespace pneumatic {

template <class Value>
class DownloadResponsePublisher {
 public:
  using Output = DownloadResponse<Value, PNError>;
  using Failure = reactive::Never;
  using Completion = std::function<void(const Output&)>;
  // Registers the completion on the request and returns the request.
  using ResponseHandler = std::function<std::shared_ptr<DownloadRequest>(Completion)>;

  // A download serializer with SerializedObject == Value.
  template <class Serializer>
  DownloadResponsePublisher(std::shared_ptr<DownloadRequest> request,
                            platform::dispatch::QueuePtr queue,
                            std::shared_ptr<Serializer> serializer)
      : request_(std::move(request)),
        responseHandler_([request = request_, queue = std::move(queue),
                          serializer = std::move(serializer)](Completion completion) {
          return request->responseSerialized(queue, serializer, std::move(completion));
        }) {}

  // The raw file URL (Value = std::optional<platform::URL>).
  DownloadResponsePublisher(
      std::shared_ptr<DownloadRequest> request,
      platform::dispatch::QueuePtr queue) requires std::same_as<Value, std::optional<platform::URL>>
      : request_(std::move(request)),
        responseHandler_([request = request_, queue = std::move(queue)](Completion completion) {
          return request->response(queue, std::move(completion));
        }) {}

  // Any handler registration (the file-URL form uses responseURL).
  DownloadResponsePublisher(std::shared_ptr<DownloadRequest> request,
                            ResponseHandler responseHandler)
      : request_(std::move(request)), responseHandler_(std::move(responseHandler)) {}

  const std::shared_ptr<DownloadRequest>& request() const { return request_; }

  void receive(reactive::SubscriberRef<Output, Failure> subscriber) const {
    using Inner = reactive::RequestSubscription<Output, DownloadRequest, Completion>;
    auto inner = std::make_shared<Inner>(
        subscriber, request_, responseHandler_,
        [](typename Inner::Downstream downstream) -> Completion {
          return [downstream](const Output& response) {
            (void)downstream->receive(response);
            downstream->receive(reactive::Completion<Failure>::finished());
          };
        },
        [](DownloadRequest& request) { request.performCancel(nullptr); });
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
  std::shared_ptr<DownloadRequest> request_;
  ResponseHandler responseHandler_;
};

// Entry points; none starts the request.
template <class Serializer>
DownloadResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>
publishResponse(const std::shared_ptr<DownloadRequest>& request,
                std::shared_ptr<Serializer> serializer,
                platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DownloadResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>(
      request, std::move(queue), std::move(serializer));
}

inline DownloadResponsePublisher<platform::URL> publishURL(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  using Publisher = DownloadResponsePublisher<platform::URL>;
  return Publisher(request, Publisher::ResponseHandler(
                                [request, queue = std::move(queue)](Publisher::Completion c) {
                                  return request->responseURL(queue, std::move(c));
                                }));
}

inline DownloadResponsePublisher<Bytes> publishData(
    const std::shared_ptr<DownloadRequest>& request,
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

inline DownloadResponsePublisher<std::string> publishString(
    const std::shared_ptr<DownloadRequest>& request,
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
DownloadResponsePublisher<T> publishDecodable(
    const std::shared_ptr<DownloadRequest>& request,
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

inline DownloadResponsePublisher<std::optional<platform::URL>> publishUnserialized(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DownloadResponsePublisher<std::optional<platform::URL>>(request, std::move(queue));
}

}  // namespace pneumatic
