// An interceptor that keeps one credential for every request it sees.
//
// Adapting a request writes the current credential into it. When the
// credential needs a refresh, or a request fails because the server rejected
// the credential it was sent with, one refresh starts through the
// Authenticator; meanwhile every adaptation and every such retry is held, and
// when the refresh ends they continue with the new credential or fail with
// the refresh's error. A refresh window, when set, bounds how many refreshes
// may start within an interval; the excess fails with excessiveRefresh.
//
// The credential's format belongs to the Authenticator: how it is written into
// a request, how it is refreshed, how a rejection is recognised. Its four
// operations are called on const objects from any thread, possibly at once.
//
// Made only through make() (the refresh keeps the interceptor alive until it
// ends). Any thread may call any operation. The state is guarded by one lock;
// no authenticator call and no completion ever runs under it. Refreshes and
// the completions of held requests run on the interceptor's serial queue
// "org.pneumatic.authentication.inspector"; an adaptation that needs no
// refresh completes on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "net/core/protected.h"
#include "net/core/request.h"
#include "net/features/authentication_error.h"
#include "net/features/request_interceptor.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/result.h"
#include "platform/system/hardware.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

// A credential: a copyable value that tells whether it must be refreshed
// before it is used (it expires soon, say).
template <class C>
concept AuthenticationCredential = std::copy_constructible<C> && requires(const C& credential) {
  { credential.needsRefresh() } -> std::convertible_to<bool>;
};

// What an AuthenticationInterceptor needs to know of a credential type:
//   applyCredential(credential, request&)   writes it into the request;
//   refreshCredential(credential, session, completion)
//                                           obtains a new one; calls the
//                                           completion once, on any thread;
//   isAuthenticationFailure(request, response, error)
//                                           the server rejected the credential;
//   isRequestAuthenticated(request, credential)
//                                           the request went out with exactly it.
template <class A>
concept Authenticator = AuthenticationCredential<typename A::Credential> &&
    requires(const A& authenticator, const typename A::Credential& credential,
             platform::URLRequest& mutableRequest, const platform::URLRequest& request,
             const std::shared_ptr<Session>& session,
             std::function<void(platform::Result<typename A::Credential>)> completion,
             const platform::HTTPURLResponse& response, const platform::Error& error) {
  authenticator.applyCredential(credential, mutableRequest);
  authenticator.refreshCredential(credential, session, completion);
  { authenticator.isAuthenticationFailure(request, response, error) } -> std::convertible_to<bool>;
  { authenticator.isRequestAuthenticated(request, credential) } -> std::convertible_to<bool>;
};

// Seconds on a monotonic clock; the system uptime unless a caller supplies one.
using UptimeSource = std::function<double()>;

inline double systemUptimeSeconds() {
  return std::chrono::duration<double>(platform::system::systemUptime()).count();
}

template <Authenticator A>
class AuthenticationInterceptor final
    : public RequestInterceptor,
      public std::enable_shared_from_this<AuthenticationInterceptor<A>> {
  struct Passkey {};

 public:
  using Credential = typename A::Credential;
  using RefreshResult = platform::Result<Credential>;

  // At most `maximumAttempts` refreshes may start within any `interval`
  // seconds; 0 or less forbids every refresh. There is no default window: a
  // creator that wants one states both values.
  struct RefreshWindow {
    RefreshWindow(double interval, int maximumAttempts)
        : interval(interval), maximumAttempts(maximumAttempts) {}
    double interval;
    int maximumAttempts;
  };

  static constexpr const char* kQueueLabel = "org.pneumatic.authentication.inspector";

  static std::shared_ptr<AuthenticationInterceptor> make(
      A authenticator, std::optional<Credential> credential = std::nullopt,
      std::optional<RefreshWindow> refreshWindow = std::nullopt, UptimeSource uptime = {}) {
    return std::make_shared<AuthenticationInterceptor>(Passkey{}, std::move(authenticator),
                                                       std::move(credential),
                                                       std::move(refreshWindow), std::move(uptime));
  }

  AuthenticationInterceptor(Passkey, A authenticator, std::optional<Credential> credential,
                            std::optional<RefreshWindow> refreshWindow, UptimeSource uptime)
      : authenticator_(std::move(authenticator)),
        queue_(platform::dispatch::Queue::makeSerial(kQueueLabel)),
        uptime_(uptime ? std::move(uptime) : UptimeSource(&systemUptimeSeconds)),
        mutableState_(initialState(std::move(credential), std::move(refreshWindow))) {}

  const A& authenticator() const { return authenticator_; }
  const platform::dispatch::QueuePtr& queue() const { return queue_; }

  std::optional<Credential> credential() const {
    return mutableState_.read([](const MutableState& s) { return s.credential; });
  }
  // Replaces the credential only: a refresh under way goes on, and held
  // requests stay held.
  void setCredential(std::optional<Credential> credential) {
    mutableState_.write([&](MutableState& s) {
      s.credential = std::move(credential);
      ++s.credentialGeneration;
    });
  }
  bool isRefreshing() const {
    return mutableState_.read([](const MutableState& s) { return s.isRefreshing; });
  }

  void adapt(platform::URLRequest urlRequest, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override {
    struct Deferred {};
    using Decision = std::variant<Credential, AuthenticationError, Deferred>;
    const Decision decision = mutableState_.write([&](MutableState& s) -> Decision {
      if (s.isRefreshing) {
        s.adaptOperations.push_back({urlRequest, session, completion});
        return Deferred{};
      }
      if (!s.credential) return AuthenticationError::missingCredential();
      if (!s.credential->needsRefresh()) return *s.credential;
      s.adaptOperations.push_back({urlRequest, session, completion});
      refresh(s, *s.credential, session);
      return Deferred{};
    });

    if (const auto* credential = std::get_if<Credential>(&decision)) {
      apply(*credential, std::move(urlRequest), completion);
    } else if (const auto* error = std::get_if<AuthenticationError>(&decision)) {
      completion(platform::failure(platform::Error(*error)));
    }
  }

  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override {
    const auto urlRequest = request ? request->request() : std::nullopt;
    const auto response = request ? request->response() : nullptr;
    if (!urlRequest || !response) {
      completion(RetryResult::doNotRetry());
      return;
    }
    if (!authenticator_.isAuthenticationFailure(*urlRequest, *response, error)) {
      completion(RetryResult::doNotRetry());
      return;
    }
    // The request is judged against the credential of one moment, outside
    // the lock; the decision to wait for a refresh is taken under the lock
    // only while that credential is still the current one. Otherwise a
    // refresh that ended in between would be followed by a second one,
    // started from the credential it just replaced.
    for (;;) {
      // Named, not bound: clang 14 lambdas cannot capture structured bindings.
      const auto read = mutableState_.read(
          [](const MutableState& s) { return std::pair(s.credential, s.credentialGeneration); });
      const auto& current = read.first;
      const auto& generation = read.second;
      if (!current) {
        completion(RetryResult::doNotRetryWithError(AuthenticationError::missingCredential()));
        return;
      }
      // Sent with a credential that has been replaced since: adapting it
      // again is enough.
      if (!authenticator_.isRequestAuthenticated(*urlRequest, *current)) {
        completion(RetryResult::retry());
        return;
      }
      const bool held = mutableState_.write([&](MutableState& s) {
        if (s.credentialGeneration != generation) return false;
        s.requestsToRetry.push_back(std::move(completion));
        if (!s.isRefreshing) refresh(s, *current, session);
        return true;
      });
      if (held) return;
    }
  }

 private:
  struct AdaptOperation {
    platform::URLRequest urlRequest;
    std::shared_ptr<Session> session;
    AdaptCompletion completion;
  };

  struct MutableState {
    std::optional<Credential> credential;
    bool isRefreshing = false;
    std::vector<double> refreshTimestamps;
    std::optional<RefreshWindow> refreshWindow;
    std::vector<AdaptOperation> adaptOperations;
    std::vector<RetryCompletion> requestsToRetry;
    // Counts the replacements of `credential`, so that a decision prepared
    // outside the lock can tell whether the credential changed meanwhile.
    std::uint64_t credentialGeneration = 0;
  };

  static MutableState initialState(std::optional<Credential> credential,
                                   std::optional<RefreshWindow> refreshWindow) {
    MutableState state;
    state.credential = std::move(credential);
    state.refreshWindow = std::move(refreshWindow);
    return state;
  }

  void apply(const Credential& credential, platform::URLRequest urlRequest,
             const AdaptCompletion& completion) const {
    authenticator_.applyCredential(credential, urlRequest);
    completion(platform::success(std::move(urlRequest)));
  }

  // Lock held.
  bool isRefreshExcessive(const MutableState& s) const {
    if (!s.refreshWindow) return false;
    const double now = uptime_();
    const double since = now - s.refreshWindow->interval;
    long recent = 0;
    for (const double t : s.refreshTimestamps) {
      if (since <= t) ++recent;
    }
    return recent >= s.refreshWindow->maximumAttempts;
  }

  // Lock held.
  void refresh(MutableState& s, const Credential& credential,
               const std::shared_ptr<Session>& session) {
    if (isRefreshExcessive(s)) {
      handleRefreshFailure(s, AuthenticationError::excessiveRefresh());
      return;
    }
    s.refreshTimestamps.push_back(uptime_());
    s.isRefreshing = true;
    queue_->async([self = this->shared_from_this(), credential, session] {
      // An authenticator that answers twice must not end a later refresh.
      auto answered = std::make_shared<std::atomic<bool>>(false);
      self->authenticator_.refreshCredential(credential, session,
                                             [self, answered](RefreshResult result) {
                                               if (answered->exchange(true)) return;
                                               self->handleRefreshResult(std::move(result));
                                             });
    });
  }

  void handleRefreshResult(RefreshResult result) {
    mutableState_.write([&](MutableState& s) {
      if (auto* credential = result.success()) {
        handleRefreshSuccess(s, std::move(*credential));
      } else {
        handleRefreshFailure(s, *result.failure());
      }
    });
  }

  // Lock held.
  void handleRefreshSuccess(MutableState& s, Credential credential) {
    s.credential = credential;
    ++s.credentialGeneration;
    auto adaptOperations = std::exchange(s.adaptOperations, {});
    auto requestsToRetry = std::exchange(s.requestsToRetry, {});
    s.isRefreshing = false;
    // Without a window nothing would bound a refreshed credential that still
    // asks for a refresh: each replay would start another one. The requests
    // that waited for this refresh take its result as it is.
    const bool applyAsReturned = !s.refreshWindow && credential.needsRefresh();
    queue_->async([self = this->shared_from_this(), credential = std::move(credential),
                   adaptOperations = std::move(adaptOperations),
                   requestsToRetry = std::move(requestsToRetry), applyAsReturned]() mutable {
      for (auto& operation : adaptOperations) {
        if (applyAsReturned) {
          self->apply(credential, std::move(operation.urlRequest), operation.completion);
        } else {
          self->adapt(std::move(operation.urlRequest), operation.session,
                      std::move(operation.completion));
        }
      }
      for (auto& completion : requestsToRetry) completion(RetryResult::retry());
    });
  }

  // Lock held.
  void handleRefreshFailure(MutableState& s, platform::Error error) {
    auto adaptOperations = std::exchange(s.adaptOperations, {});
    auto requestsToRetry = std::exchange(s.requestsToRetry, {});
    s.isRefreshing = false;
    queue_->async([error = std::move(error), adaptOperations = std::move(adaptOperations),
                   requestsToRetry = std::move(requestsToRetry)] {
      for (const auto& operation : adaptOperations) operation.completion(platform::failure(error));
      for (const auto& completion : requestsToRetry) {
        completion(RetryResult::doNotRetryWithError(error));
      }
    });
  }

  const A authenticator_;
  const platform::dispatch::QueuePtr queue_;
  const UptimeSource uptime_;
  Protected<MutableState> mutableState_;
};

}  // namespace pneumatic
