// Ready-made retriers with exponential backoff.
//
// RetryPolicy retries a failed request when its method is idempotent and
// either its response carried a transient server status or it failed with a
// transient URL-loading error; the n-th retry (n counted from 0) waits
// base^n × scale seconds, up to `retryLimit` retries. ConnectionLostRetryPolicy
// retries only a lost connection. Both adapt nothing.
//
// Every field is fixed at construction, so one policy may serve any number of
// sessions and requests on any threads at once; retry() calls its completion
// on the calling thread before it returns.
#pragma once

#include <memory>
#include <set>

#include "net/core/http_method.h"
#include "net/features/request_interceptor.h"
#include "platform/urlsession/url_error_codes.h"

namespace pneumatic {

class RetryPolicy : public RequestInterceptor {
 public:
  using URLErrorCode = platform::URLErrorCode;

  static constexpr unsigned defaultRetryLimit = 2;
  static constexpr unsigned defaultExponentialBackoffBase = 2;
  static constexpr double defaultExponentialBackoffScale = 0.5;
  // DELETE, GET, HEAD, OPTIONS, PUT, TRACE (exact, case-sensitive names).
  static const std::set<HTTPMethod>& defaultRetryableHTTPMethods();
  // 408, 500, 502, 503, 504.
  static const std::set<int>& defaultRetryableHTTPStatusCodes();
  // The transient URL-loading errors (connection, DNS, TLS set-up, timeouts...).
  static const std::set<URLErrorCode>& defaultRetryableURLErrorCodes();

  // Stops the process when `exponentialBackoffBase` is below 2 (a caller's
  // programming error: the delays would not grow).
  explicit RetryPolicy(
      unsigned retryLimit = defaultRetryLimit,
      unsigned exponentialBackoffBase = defaultExponentialBackoffBase,
      double exponentialBackoffScale = defaultExponentialBackoffScale,
      std::set<HTTPMethod> retryableHTTPMethods = defaultRetryableHTTPMethods(),
      std::set<int> retryableHTTPStatusCodes = defaultRetryableHTTPStatusCodes(),
      std::set<URLErrorCode> retryableURLErrorCodes = defaultRetryableURLErrorCodes());

  unsigned retryLimit() const { return retryLimit_; }
  unsigned exponentialBackoffBase() const { return exponentialBackoffBase_; }
  double exponentialBackoffScale() const { return exponentialBackoffScale_; }
  const std::set<HTTPMethod>& retryableHTTPMethods() const { return retryableHTTPMethods_; }
  const std::set<int>& retryableHTTPStatusCodes() const { return retryableHTTPStatusCodes_; }
  const std::set<URLErrorCode>& retryableURLErrorCodes() const { return retryableURLErrorCodes_; }

  // retryWithDelay(base^retryCount × scale) while retryCount < retryLimit and
  // shouldRetry() agrees; doNotRetry otherwise. Never fails a request itself.
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override;

  // Whether this failure is worth another attempt, whatever the count: the
  // request's current method is retryable, and its HTTP status is retryable
  // or the error (or the error a PNError wraps) is a retryable URL-loading
  // error. A request without a URL request yet is never retried.
  virtual bool shouldRetry(const std::shared_ptr<Request>& request,
                           const platform::Error& error) const;

 private:
  const unsigned retryLimit_;
  const unsigned exponentialBackoffBase_;
  const double exponentialBackoffScale_;
  const std::set<HTTPMethod> retryableHTTPMethods_;
  const std::set<int> retryableHTTPStatusCodes_;
  const std::set<URLErrorCode> retryableURLErrorCodes_;
};

// Retries only requests whose connection was lost (networkConnectionLost),
// whatever their HTTP status.
class ConnectionLostRetryPolicy : public RetryPolicy {
 public:
  explicit ConnectionLostRetryPolicy(
      unsigned retryLimit = defaultRetryLimit,
      unsigned exponentialBackoffBase = defaultExponentialBackoffBase,
      double exponentialBackoffScale = defaultExponentialBackoffScale,
      std::set<HTTPMethod> retryableHTTPMethods = defaultRetryableHTTPMethods());
};

// Factories: each returns a new policy built by the matching constructor.
std::shared_ptr<RetryPolicy> defaultRetryPolicy();
std::shared_ptr<RetryPolicy> makeRetryPolicy(
    unsigned retryLimit = RetryPolicy::defaultRetryLimit,
    unsigned exponentialBackoffBase = RetryPolicy::defaultExponentialBackoffBase,
    double exponentialBackoffScale = RetryPolicy::defaultExponentialBackoffScale,
    std::set<HTTPMethod> retryableHTTPMethods = RetryPolicy::defaultRetryableHTTPMethods(),
    std::set<int> retryableHTTPStatusCodes = RetryPolicy::defaultRetryableHTTPStatusCodes(),
    std::set<RetryPolicy::URLErrorCode> retryableURLErrorCodes =
        RetryPolicy::defaultRetryableURLErrorCodes());
std::shared_ptr<ConnectionLostRetryPolicy> defaultConnectionLostRetryPolicy();
std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy(
    unsigned retryLimit = RetryPolicy::defaultRetryLimit,
    unsigned exponentialBackoffBase = RetryPolicy::defaultExponentialBackoffBase,
    double exponentialBackoffScale = RetryPolicy::defaultExponentialBackoffScale,
    std::set<HTTPMethod> retryableHTTPMethods = RetryPolicy::defaultRetryableHTTPMethods());

}  // namespace pneumatic
