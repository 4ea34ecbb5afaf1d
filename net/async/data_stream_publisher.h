// DataStreamPublisher: a DataStreamRequest's chunks as a publisher of one
// DataStreamRequest::Stream value per chunk, then the completion event and
// "finished". The first demand, whatever its size, registers the stream
// handler, resumes the request and lets every value through; later demands
// do nothing. Cancelling the subscription cancels the request. The
// publisher never fails: failures travel inside the values (see result()
// and value()).
//
// Values are delivered on the queue given at creation (the main queue by
// default). Publishers are immutable values, copied freely.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/async/publisher.h"
#include "net/async/request_subscription.h"
#include "net/async/single_response_publisher.h"
#include "net/requests/data_stream_request.h"

namespace pneumatic {

template <class Value, class StreamFailure>
class DataStreamPublisher {
 public:
  using Output = DataStreamRequest::Stream<Value, StreamFailure>;
  using Failure = reactive::Never;
  using StreamHandler = DataStreamRequest::Handler<Value, StreamFailure>;
  // Registers the stream handler on the request and returns the request.
  using Registration = std::function<std::shared_ptr<DataStreamRequest>(StreamHandler)>;

  DataStreamPublisher(std::shared_ptr<DataStreamRequest> request, Registration streamHandler)
      : request_(std::move(request)), streamHandler_(std::move(streamHandler)) {}

  const std::shared_ptr<DataStreamRequest>& request() const { return request_; }

  void receive(reactive::SubscriberRef<Output, Failure> subscriber) const {
    using Inner = reactive::RequestSubscription<Output, DataStreamRequest, StreamHandler>;
    auto inner = std::make_shared<Inner>(
        subscriber, request_, streamHandler_,
        [](typename Inner::Downstream downstream) -> StreamHandler {
          return [downstream](const Output& stream) {
            (void)downstream->receive(stream);
            if (stream.completion()) downstream->receive(reactive::Completion<Failure>::finished());
          };
        },
        [](DataStreamRequest& request) { request.cancel(); });
    subscriber->receive(std::static_pointer_cast<reactive::Subscription>(inner));
  }

  // Each chunk's result, and a failure for a completion that carries an
  // error; a completion without one gives nothing.
  reactive::AnyPublisher<platform::Result<Value, PNError>, reactive::Never> result() const {
    return reactive::eraseToAnyPublisher(reactive::compactMap(
        *this, [](const Output& stream) -> std::optional<platform::Result<Value, PNError>> {
          using R = platform::Result<Value, PNError>;
          if (const auto* chunk = stream.result()) {
            if (chunk->isSuccess()) return R(platform::success(*chunk->success()));
            if constexpr (!std::is_same_v<StreamFailure, DataStreamRequest::Never>) {
              return R(platform::failure(PNError(*chunk->failure())));
            }
          }
          if (const auto* completion = stream.completion()) {
            if (completion->error) return R(platform::failure(*completion->error));
          }
          return std::nullopt;
        }));
  }

  // The chunks' values; a failure ends the publisher with its error.
  reactive::AnyPublisher<Value, PNError> value() const {
    return detail::successValues<Value>(result());
  }

 private:
  std::shared_ptr<DataStreamRequest> request_;
  Registration streamHandler_;
};

// Entry points; none starts the request.

// Each chunk through a data-stream serializer.
template <class Serializer>
DataStreamPublisher<typename std::remove_const_t<Serializer>::SerializedObject, PNError>
publishStream(const std::shared_ptr<DataStreamRequest>& request,
              std::shared_ptr<Serializer> serializer,
              platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  using Publisher =
      DataStreamPublisher<typename std::remove_const_t<Serializer>::SerializedObject, PNError>;
  return Publisher(request, [request, serializer = std::move(serializer),
                             queue = std::move(queue)](typename Publisher::StreamHandler handler) {
    return request->responseStreamSerialized(serializer, queue, std::move(handler));
  });
}

// The chunks unchanged.
inline DataStreamPublisher<Bytes, DataStreamRequest::Never> publishData(
    const std::shared_ptr<DataStreamRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  using Publisher = DataStreamPublisher<Bytes, DataStreamRequest::Never>;
  return Publisher(request, [request, queue = std::move(queue)](Publisher::StreamHandler handler) {
    return request->responseStream(queue, std::move(handler));
  });
}

// The chunks as UTF-8 text.
inline DataStreamPublisher<std::string, DataStreamRequest::Never> publishString(
    const std::shared_ptr<DataStreamRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main()) {
  using Publisher = DataStreamPublisher<std::string, DataStreamRequest::Never>;
  return Publisher(request, [request, queue = std::move(queue)](Publisher::StreamHandler handler) {
    return request->responseStreamString(queue, std::move(handler));
  });
}

// Each chunk decoded as T.
template <class T, class Decoder = platform::coding::JSONDecoder>
DataStreamPublisher<T, PNError> publishDecodable(
    const std::shared_ptr<DataStreamRequest>& request,
    platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main(), Decoder decoder = {},
    std::shared_ptr<const DataPreprocessor> preprocessor =
        std::make_shared<const PassthroughPreprocessor>()) {
  return publishStream(request,
                       std::make_shared<const DecodableStreamSerializer<T>>(
                           std::move(decoder), std::move(preprocessor)),
                       std::move(queue));
}

}  // namespace pneumatic
