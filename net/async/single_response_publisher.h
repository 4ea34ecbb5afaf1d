// The parts that the request publishers share: SingleResponsePublisher, a
// request's one response as a publisher (the common body of
// DataResponsePublisher and DownloadResponsePublisher), and successValues(),
// which turns a publisher of results into one of values that fails with the
// first failed result.
//
// SingleResponsePublisher: subscribing alone does nothing; the subscriber's
// first demand registers the response handler, resumes the request and
// later delivers the response once, followed by "finished". Cancelling the
// subscription cancels the request through CancelRequest. The publisher
// never fails: failures travel inside the response's result. Publishers are
// immutable values, copied freely; each subscription holds the request until
// it is released.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/async/publisher.h"
#include "net/async/request_subscription.h"
#include "net/core/pn_error.h"

namespace pneumatic::detail {

// The success values of a publisher of results; a failed result ends the
// publisher with its error.
template <class Value, class Upstream>
reactive::AnyPublisher<Value, PNError> successValues(Upstream results) {
  return reactive::eraseToAnyPublisher(
      reactive::flatMap(reactive::setFailureType<PNError>(std::move(results)),
                        [](const platform::Result<Value, PNError>& result) {
                          return reactive::ResultPublisher<Value, PNError>(result);
                        }));
}

// RequestT: the request class; ResponseT: its response with Value inside;
// CancelRequest: a default-constructible callable that cancels a RequestT.
template <class RequestT, class ResponseT, class Value, class CancelRequest>
class SingleResponsePublisher {
 public:
  using Output = ResponseT;
  using Failure = reactive::Never;
  using Completion = std::function<void(const Output&)>;
  // Registers the completion on the request and returns the request.
  using ResponseHandler = std::function<std::shared_ptr<RequestT>(Completion)>;

  const std::shared_ptr<RequestT>& request() const { return request_; }

  void receive(reactive::SubscriberRef<Output, Failure> subscriber) const {
    using Inner = reactive::RequestSubscription<Output, RequestT, Completion>;
    auto inner = std::make_shared<Inner>(
        subscriber, request_, responseHandler_,
        [](typename Inner::Downstream downstream) -> Completion {
          return [downstream](const Output& response) {
            (void)downstream->receive(response);
            downstream->receive(reactive::Completion<Failure>::finished());
          };
        },
        [](RequestT& request) { CancelRequest{}(request); });
    subscriber->receive(std::static_pointer_cast<reactive::Subscription>(inner));
  }

  // The response's result; never fails.
  reactive::AnyPublisher<platform::Result<Value, PNError>, reactive::Never> result() const {
    return reactive::eraseToAnyPublisher(
        reactive::map(*this, [](const Output& response) { return response.result; }));
  }

  // The success value; a failed response ends the publisher with its error.
  reactive::AnyPublisher<Value, PNError> value() const { return successValues<Value>(result()); }

 protected:
  SingleResponsePublisher(std::shared_ptr<RequestT> request, ResponseHandler responseHandler)
      : request_(std::move(request)), responseHandler_(std::move(responseHandler)) {}

 private:
  std::shared_ptr<RequestT> request_;
  ResponseHandler responseHandler_;
};

}  // namespace pneumatic::detail
