// The two policy points every request passes: adapters rewrite (or fail) a
// URL request before it is sent, retriers decide what follows a failure.
//
// RequestAdapter and RequestRetrier are the interfaces; RequestInterceptor
// is both, with pass-through defaults. Adapter and Retrier wrap one closure
// each; Interceptor chains lists of them. Every implementation calls its
// completion exactly once, on any thread; the chains add no queue hop and
// hold no mutable state, so one object may serve many requests at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "net/core/uuid.h"
#include "net/features/retry_result.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

class Request;
class Session;

// What an adapter learns about the request it adapts.
struct RequestAdapterState {
  UUID requestID;
  std::shared_ptr<Session> session;
};

using AdaptCompletion = std::function<void(platform::Result<platform::URLRequest>)>;
using RetryCompletion = std::function<void(RetryResult)>;

class RequestAdapter {
 public:
  virtual ~RequestAdapter() = default;
  virtual void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
                     AdaptCompletion completion) = 0;
  // What the session calls; by default adapt() with the state's session.
  virtual void adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                              AdaptCompletion completion) {
    adapt(std::move(request), state.session, std::move(completion));
  }
};

class RequestRetrier {
 public:
  virtual ~RequestRetrier() = default;
  virtual void retry(const std::shared_ptr<Request>& request,
                     const std::shared_ptr<Session>& session, const platform::Error& error,
                     RetryCompletion completion) = 0;
};

// Both policy points; what the interceptor does not override passes through
// (the request unchanged, doNotRetry).
class RequestInterceptor : public RequestAdapter, public RequestRetrier {
 public:
  void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override;
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override;
};

using AdaptHandler =
    std::function<void(platform::URLRequest, const std::shared_ptr<Session>&, AdaptCompletion)>;
using RetryHandler =
    std::function<void(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                       const platform::Error&, RetryCompletion)>;

// An adapter made of one closure.
class Adapter : public RequestInterceptor {
 public:
  explicit Adapter(AdaptHandler handler) : adaptHandler_(std::move(handler)) {}
  void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override;
  void adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                      AdaptCompletion completion) override;

 private:
  AdaptHandler adaptHandler_;
};

// A retrier made of one closure.
class Retrier : public RequestInterceptor {
 public:
  explicit Retrier(RetryHandler handler) : retryHandler_(std::move(handler)) {}
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override;

 private:
  RetryHandler retryHandler_;
};

// Adapters run in list order, each on the previous one's result, stopping at
// the first failure; retriers are asked in list order until one answers
// anything but doNotRetry.
class Interceptor : public RequestInterceptor {
 public:
  Interceptor(AdaptHandler adaptHandler, RetryHandler retryHandler);
  Interceptor(std::shared_ptr<RequestAdapter> adapter, std::shared_ptr<RequestRetrier> retrier);
  // Interceptors join both lists, after the plain adapters and retriers.
  explicit Interceptor(std::vector<std::shared_ptr<RequestAdapter>> adapters,
                       std::vector<std::shared_ptr<RequestRetrier>> retriers = {},
                       std::vector<std::shared_ptr<RequestInterceptor>> interceptors = {});

  const std::vector<std::shared_ptr<RequestAdapter>>& adapters() const { return adapters_; }
  const std::vector<std::shared_ptr<RequestRetrier>>& retriers() const { return retriers_; }

  void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override;
  void adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                      AdaptCompletion completion) override;
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override;

 private:
  const std::vector<std::shared_ptr<RequestAdapter>> adapters_;
  const std::vector<std::shared_ptr<RequestRetrier>> retriers_;
};

// Factories of the three kinds.
std::shared_ptr<Adapter> makeAdapter(AdaptHandler handler);
std::shared_ptr<Retrier> makeRetrier(RetryHandler handler);
std::shared_ptr<Interceptor> makeInterceptor(AdaptHandler adaptHandler, RetryHandler retryHandler);
std::shared_ptr<Interceptor> makeInterceptor(std::shared_ptr<RequestAdapter> adapter,
                                             std::shared_ptr<RequestRetrier> retrier);
std::shared_ptr<Interceptor> makeInterceptor(
    std::vector<std::shared_ptr<RequestAdapter>> adapters,
    std::vector<std::shared_ptr<RequestRetrier>> retriers = {},
    std::vector<std::shared_ptr<RequestInterceptor>> interceptors = {});

}  // namespace pneumatic
