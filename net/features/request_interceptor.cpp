/*
 * Runs request adapters and retriers one after another, each step continuing from the completion
 * of the one before. Adapters hand a changing request along until one fails or the list ends;
 * retriers are asked in turn until one gives an answer other than doNotRetry. Interceptor holds
 * both lists and starts a run with its own shared copy, so a run does not depend on the
 * Interceptor staying alive. Adapter and Retrier wrap plain handlers so that they can stand in
 * those lists.
 */
#include "net/features/request_interceptor.h"

#include <cstddef>

#include "platform/coding/number_text.h"

namespace pneumatic {

namespace {

using Adapters = std::vector<std::shared_ptr<RequestAdapter>>;
using Retriers = std::vector<std::shared_ptr<RequestRetrier>>;

// Each run keeps its own position in the (immutable) list; the list is shared
// by the closures of one run, so adapters see no copies of it.
void adaptChain(
    platform::URLRequest request, std::shared_ptr<const Adapters> adapters, std::size_t next,
    const std::function<void(RequestAdapter&, platform::URLRequest, AdaptCompletion)>& call,
    AdaptCompletion completion) {
  // Also the answer for an empty list: the request goes through unchanged. With two adapters,
  // `next` runs 0, 1, 2, and at 2 the request as both left it is the result.
  if (next >= adapters->size()) {
    completion(platform::success(std::move(request)));
    return;
  }
  // Entries must not be null, since nothing tests them before this use.
  auto& adapter = *(*adapters)[next];
  call(adapter, std::move(request),
       [adapters, next, call, completion](platform::Result<platform::URLRequest> result) {
         // The first failure is the answer of the whole chain; later adapters are not called.
         if (result.isFailure()) {
           completion(std::move(result));
           return;
         }
         // Adapters that answer at once nest these calls, so the stack grows with the length of
         // the list.
         adaptChain(std::move(*result.success()), adapters, next + 1, call, completion);
       });
}

// Asks the retriers from `next` on, giving each the same error. The closure keeps its own copies
// of the request, session and error, as a retrier may answer later than the caller's references
// last.
void retryChain(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                const platform::Error& error, std::shared_ptr<const Retriers> retriers,
                std::size_t next, RetryCompletion completion) {
  if (next >= retriers->size()) {
    completion(RetryResult::doNotRetry());
    return;
  }
  (*retriers)[next]->retry(
      request, session, error,
      [request, session, error, retriers, next, completion](RetryResult result) {
        // Only a plain doNotRetry passes the question on. For answers doNotRetry, retryWithDelay,
        // retry in list order, the second one decides and the third retrier is not asked;
        // doNotRetryWithError likewise ends the chain.
        if (result.kind() == RetryResult::Kind::doNotRetry) {
          retryChain(request, session, error, retriers, next + 1, completion);
        } else {
          completion(std::move(result));
        }
      });
}

// Appends the interceptors behind the plain entries, so those run first. T is one of the two roles
// of an interceptor, and the pointers added share ownership with the caller's list.
template <class T>
std::vector<std::shared_ptr<T>> joined(
    std::vector<std::shared_ptr<T>> plain,
    const std::vector<std::shared_ptr<RequestInterceptor>>& more) {
  for (const auto& interceptor : more) plain.push_back(interceptor);
  return plain;
}

}  // namespace

std::string RetryResult::description() const {
  switch (kind_) {
    case Kind::retry:
      return "retry";
    case Kind::retryWithDelay:
      return "retryWithDelay(" + platform::coding::shortestText(delay_) + ")";
    case Kind::doNotRetry:
      return "doNotRetry";
    case Kind::doNotRetryWithError:
      // This kind must carry an error, as error_ is dereferenced without a test.
      return "doNotRetryWithError(" + error_->description() + ")";
  }
  return "doNotRetry";
}

// The defaults leave the request alone and decline to retry, so a subclass may override just one
// side and stay neutral in the other chain.
void RequestInterceptor::adapt(platform::URLRequest request, const std::shared_ptr<Session>&,
                               AdaptCompletion completion) {
  completion(platform::success(std::move(request)));
}

void RequestInterceptor::retry(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                               const platform::Error&, RetryCompletion completion) {
  completion(RetryResult::doNotRetry());
}

void Adapter::adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
                    AdaptCompletion completion) {
  adaptHandler_(std::move(request), session, std::move(completion));
}

void Adapter::adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                             AdaptCompletion completion) {
  // The handler takes a session, not a state, so the session is the only part of the state it
  // receives.
  adaptHandler_(std::move(request), state.session, std::move(completion));
}

void Retrier::retry(const std::shared_ptr<Request>& request,
                    const std::shared_ptr<Session>& session, const platform::Error& error,
                    RetryCompletion completion) {
  retryHandler_(request, session, error, std::move(completion));
}

Interceptor::Interceptor(AdaptHandler adaptHandler, RetryHandler retryHandler)
    : adapters_{std::make_shared<Adapter>(std::move(adaptHandler))},
      retriers_{std::make_shared<Retrier>(std::move(retryHandler))} {}

// Each object becomes a list of one. Both must be non-null, because the chains dereference their
// entries.
Interceptor::Interceptor(std::shared_ptr<RequestAdapter> adapter,
                         std::shared_ptr<RequestRetrier> retrier)
    : adapters_{std::move(adapter)}, retriers_{std::move(retrier)} {}

// An interceptor lands in both lists: adapters {A}, retriers {R} and interceptors {I} give {A, I}
// and {R, I}. `interceptors` is read twice and therefore not moved.
Interceptor::Interceptor(std::vector<std::shared_ptr<RequestAdapter>> adapters,
                         std::vector<std::shared_ptr<RequestRetrier>> retriers,
                         std::vector<std::shared_ptr<RequestInterceptor>> interceptors)
    : adapters_(joined(std::move(adapters), interceptors)),
      retriers_(joined(std::move(retriers), interceptors)) {}

void Interceptor::adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
                        AdaptCompletion completion) {
  adaptChain(
      std::move(request), std::make_shared<const Adapters>(adapters_), 0,
      [session](RequestAdapter& adapter, platform::URLRequest r, AdaptCompletion c) {
        adapter.adapt(std::move(r), session, std::move(c));
      },
      std::move(completion));
}

void Interceptor::adaptWithState(platform::URLRequest request, const RequestAdapterState& state,
                                 AdaptCompletion completion) {
  adaptChain(
      std::move(request), std::make_shared<const Adapters>(adapters_), 0,
      [state](RequestAdapter& adapter, platform::URLRequest r, AdaptCompletion c) {
        adapter.adaptWithState(std::move(r), state, std::move(c));
      },
      std::move(completion));
}

void Interceptor::retry(const std::shared_ptr<Request>& request,
                        const std::shared_ptr<Session>& session, const platform::Error& error,
                        RetryCompletion completion) {
  // Starts at the first retrier; with an empty list the completion gets doNotRetry at once.
  retryChain(request, session, error, std::make_shared<const Retriers>(retriers_), 0,
             std::move(completion));
}

std::shared_ptr<Adapter> makeAdapter(AdaptHandler handler) {
  return std::make_shared<Adapter>(std::move(handler));
}
std::shared_ptr<Retrier> makeRetrier(RetryHandler handler) {
  return std::make_shared<Retrier>(std::move(handler));
}
std::shared_ptr<Interceptor> makeInterceptor(AdaptHandler adaptHandler, RetryHandler retryHandler) {
  return std::make_shared<Interceptor>(std::move(adaptHandler), std::move(retryHandler));
}
std::shared_ptr<Interceptor> makeInterceptor(std::shared_ptr<RequestAdapter> adapter,
                                             std::shared_ptr<RequestRetrier> retrier) {
  return std::make_shared<Interceptor>(std::move(adapter), std::move(retrier));
}
// For objects that play both roles, use `interceptors`: they then run after the plain entries in
// each chain.
std::shared_ptr<Interceptor> makeInterceptor(
    std::vector<std::shared_ptr<RequestAdapter>> adapters,
    std::vector<std::shared_ptr<RequestRetrier>> retriers,
    std::vector<std::shared_ptr<RequestInterceptor>> interceptors) {
  return std::make_shared<Interceptor>(std::move(adapters), std::move(retriers),
                                       std::move(interceptors));
}

}  // namespace pneumatic
