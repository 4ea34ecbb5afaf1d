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
#include "net/async/single_response_publisher.h"
#include "net/requests/download_request.h"

namespace pneumatic {

namespace detail {
// Without asking the platform for resume data.
struct CancelDownloadRequest {
  // This stateless functor is passed as a type argument to SingleResponsePublisher, so the kind of
  // cancel is fixed at compile time. downloadTask() in download_task.h cancels with the same call;
  // change both together to keep publishers and tasks alike.
  void operator()(DownloadRequest& request) const { request.performCancel(nullptr); }
};
}  // namespace detail

// Everything but the handler registration comes from the base; the constructors differ only in
// which request method they wrap. Two of them take two arguments, so the type of the second one, a
// queue or a handler, decides which is meant.
template <class Value>
class DownloadResponsePublisher
    : public detail::SingleResponsePublisher<DownloadRequest, DownloadResponse<Value, PNError>,
                                             Value, detail::CancelDownloadRequest> {
  using Base = detail::SingleResponsePublisher<DownloadRequest, DownloadResponse<Value, PNError>,
                                               Value, detail::CancelDownloadRequest>;

 public:
  using typename Base::Completion;
  using typename Base::Failure;
  using typename Base::Output;
  using typename Base::ResponseHandler;

  // A download serializer with SerializedObject == Value.
  template <class Serializer>
  DownloadResponsePublisher(std::shared_ptr<DownloadRequest> request,
                            platform::dispatch::QueuePtr queue,
                            std::shared_ptr<Serializer> serializer)
      : Base(request, [request, queue = std::move(queue),
                       serializer = std::move(serializer)](Completion completion) {
          // Building the lambda registers nothing; that happens when it is invoked with a
          // completion. The request is copied into both the base argument and the capture, because
          // the evaluation order of the two arguments is not fixed and a move could leave the
          // other one null.
          return request->responseSerialized(queue, serializer, std::move(completion));
        }) {}

  // The raw file URL (Value = std::optional<platform::URL>).
  DownloadResponsePublisher(
      std::shared_ptr<DownloadRequest> request,
      platform::dispatch::QueuePtr queue) requires std::same_as<Value, std::optional<platform::URL>>
      : Base(request, [request, queue = std::move(queue)](Completion completion) {
        // No serializer is involved, so the completion must accept a response whose value is an
        // optional URL. The requires clause removes this constructor for every other Value.
        return request->response(queue, std::move(completion));
      }) {}

  // Any handler registration (the file-URL form uses responseURL).
  DownloadResponsePublisher(std::shared_ptr<DownloadRequest> request,
                            ResponseHandler responseHandler)
      : Base(std::move(request), std::move(responseHandler)) {}
};

// Entry points; none starts the request.
template <class Serializer>
DownloadResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>
publishResponse(const std::shared_ptr<DownloadRequest>& request,
                std::shared_ptr<Serializer> serializer,
                platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  // The constructor takes the queue before the serializer, the reverse of this function's
  // parameters. For a shared_ptr<const DataResponseSerializer>, Serializer is deduced as a const
  // type, and remove_const_t strips that before SerializedObject is read.
  return DownloadResponsePublisher<typename std::remove_const_t<Serializer>::SerializedObject>(
      request, std::move(queue), std::move(serializer));
}

// The value here is a plain URL, while publishUnserialized() yields an optional one. The
// constructor taking only a queue is limited to the optional form, so this goes through the
// handler constructor.
inline DownloadResponsePublisher<platform::URL> publishURL(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  using Publisher = DownloadResponsePublisher<platform::URL>;
  return Publisher(request, Publisher::ResponseHandler(
                                [request, queue = std::move(queue)](Publisher::Completion c) {
                                  // The captured queue is passed as a copy and stays valid if the
                                  // handler runs again; the completion belongs to this one call
                                  // and can be moved.
                                  return request->responseURL(queue, std::move(c));
                                }));
}

// The queue comes second here but last in publishResponse(). Defaults can only be left out from
// the right, so a caller with its own emptyResponseCodes must also pass a queue and a
// preprocessor.
inline DownloadResponsePublisher<SharedBytes> publishData(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(),
    std::shared_ptr<const DataPreprocessor> preprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  // The declared return type compiles only while the serializer's SerializedObject is SharedBytes.
  return publishResponse(
      request,
      std::make_shared<const DataResponseSerializer>(
          std::move(preprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
      std::move(queue));
}

// An encoding of nullopt is handed on unchanged, so StringResponseSerializer decides what a
// missing encoding means.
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

// T appears in no parameter and cannot be deduced, so callers name it, as in
// publishDecodable<Reply>(request). Decoder is deduced when one is passed and is JSONDecoder
// otherwise.
template <class T, class Decoder = platform::coding::JSONDecoder>
DownloadResponsePublisher<T> publishDecodable(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(),
    std::shared_ptr<const DataPreprocessor> preprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    Decoder decoder = {},
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  // The serializer type is named by T alone, so its constructor has to accept whatever Decoder is,
  // and the decoder's type does not show in the publisher's type.
  return publishResponse(request,
                         std::make_shared<const DecodableResponseSerializer<T>>(
                             std::move(preprocessor), std::move(decoder),
                             std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                         std::move(queue));
}

// The value may be nullopt, so subscribers must check it before using the URL.
inline DownloadResponsePublisher<std::optional<platform::URL>> publishUnserialized(
    const std::shared_ptr<DownloadRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  return DownloadResponsePublisher<std::optional<platform::URL>>(request, std::move(queue));
}

}  // namespace pneumatic
