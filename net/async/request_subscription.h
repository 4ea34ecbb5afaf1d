// The subscription that every request publisher hands its subscriber: the
// first demand registers the publisher's handler on the request, with a
// delivery closure that holds the subscriber, and resumes the request;
// cancel() cancels the request.
//
// The subscriber is taken out of its box in one locked step, so two demands
// arriving at the same moment still register the handler (and deliver)
// once. Later demands, and demands after cancel(), do nothing. Any thread may
// call request() and cancel().
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "net/async/publisher.h"
#include "net/core/protected.h"

namespace pneumatic::reactive {

// RequestT: the request class. Deliver: what the handler closure takes (a
// completion or a stream handler), made from the subscriber by `makeDelivery`.
template <class Output, class RequestT, class Deliver>
class RequestSubscription final : public Subscription {
 public:
  using Downstream = SubscriberRef<Output, Never>;
  // Registers the delivery on the request and returns the request.
  using Handler = std::function<std::shared_ptr<RequestT>(Deliver)>;
  using MakeDelivery = std::function<Deliver(Downstream)>;
  using CancelRequest = std::function<void(RequestT&)>;

  RequestSubscription(Downstream downstream, std::shared_ptr<RequestT> request, Handler handler,
                      MakeDelivery makeDelivery, CancelRequest cancelRequest)
      : downstream_(std::move(downstream)),
        request_(std::move(request)),
        handler_(std::move(handler)),
        makeDelivery_(std::move(makeDelivery)),
        cancelRequest_(std::move(cancelRequest)) {}

  void request(Demand demand) override {
    if (demand.isNone()) return;
    Downstream downstream =
        downstream_.write([](Downstream& d) { return std::exchange(d, nullptr); });
    if (!downstream) return;
    handler_(makeDelivery_(std::move(downstream)));
    request_->resume();
  }

  void cancel() override {
    cancelRequest_(*request_);
    Downstream released =
        downstream_.write([](Downstream& d) { return std::exchange(d, nullptr); });
  }

 private:
  Protected<Downstream> downstream_;
  const std::shared_ptr<RequestT> request_;
  const Handler handler_;
  const MakeDelivery makeDelivery_;
  const CancelRequest cancelRequest_;
};

}  // namespace pneumatic::reactive
