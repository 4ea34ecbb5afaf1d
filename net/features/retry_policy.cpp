/*
 * Decides whether a failed request is sent again and after what wait. retry() checks the request's
 * count against the limit, asks the virtual shouldRetry() about method, response status and error
 * code, then answers through its completion with a delay or a refusal. The connection-lost variant
 * reuses all of this and only narrows the sets it hands to the base constructor. A policy keeps no
 * count of its own: the number of earlier retries is read from the request on each call.
 */
#include "net/features/retry_policy.h"

#include <cmath>
#include <optional>

#include "net/core/fatal.h"
#include "net/core/request.h"
#include "platform/runtime/no_destructor.h"
#include "platform/urlsession/url_error.h"

namespace pneumatic {

namespace {

// The code of a URL-loading error: a typed one, or any error of that domain
// (errors rebuilt from a domain and a code count too).
std::optional<platform::URLErrorCode> urlErrorCode(const platform::Error& error) {
  // The typed form is tried first. Otherwise the domain's numeric code is cast as it stands; a
  // number the policy does not list simply fails the set lookup in shouldRetry().
  if (const auto* typed = platform::asURLError(error)) return typed->errorCode();
  if (error.domain() == platform::ErrorDomain::url) {
    if (const auto code = error.code()) return static_cast<platform::URLErrorCode>(*code);
  }
  return std::nullopt;
}

}  // namespace

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::set<HTTPMethod>& RetryPolicy::defaultRetryableHTTPMethods() {
  // Built on the first call, under the language's thread-safe initialisation of local statics.
  // POST and PATCH are absent: repeating them may apply their effect twice.
  static const platform::NoDestructor<std::set<HTTPMethod>> methods(
      std::set<HTTPMethod>{HTTPMethod::delete_, HTTPMethod::get, HTTPMethod::head,
                           HTTPMethod::options, HTTPMethod::put, HTTPMethod::trace});
  return methods.get();
}

const std::set<int>& RetryPolicy::defaultRetryableHTTPStatusCodes() {
  static const platform::NoDestructor<std::set<int>> codes(std::set<int>{408, 500, 502, 503, 504});
  return codes.get();
}

const std::set<RetryPolicy::URLErrorCode>& RetryPolicy::defaultRetryableURLErrorCodes() {
  using C = URLErrorCode;
  static const platform::NoDestructor<std::set<URLErrorCode>> codes(std::set<URLErrorCode>{
      C::backgroundSessionInUseByAnotherProcess,
      C::backgroundSessionWasDisconnected,
      C::badServerResponse,
      C::callIsActive,
      C::cannotConnectToHost,
      C::cannotFindHost,
      C::cannotLoadFromNetwork,
      C::dataNotAllowed,
      C::dnsLookupFailed,
      C::downloadDecodingFailedMidStream,
      C::downloadDecodingFailedToComplete,
      C::internationalRoamingOff,
      C::networkConnectionLost,
      C::notConnectedToInternet,
      C::secureConnectionFailed,
      C::serverCertificateHasBadDate,
      C::serverCertificateNotYetValid,
      C::timedOut,
  });
  return codes.get();
}

RetryPolicy::RetryPolicy(unsigned retryLimit, unsigned exponentialBackoffBase,
                         double exponentialBackoffScale, std::set<HTTPMethod> retryableHTTPMethods,
                         std::set<int> retryableHTTPStatusCodes,
                         std::set<URLErrorCode> retryableURLErrorCodes)
    : retryLimit_(retryLimit),
      exponentialBackoffBase_(exponentialBackoffBase),
      exponentialBackoffScale_(exponentialBackoffScale),
      retryableHTTPMethods_(std::move(retryableHTTPMethods)),
      retryableHTTPStatusCodes_(std::move(retryableHTTPStatusCodes)),
      retryableURLErrorCodes_(std::move(retryableURLErrorCodes)) {
  // The derived class and the factories also end up in this constructor, so the check covers them
  // too. Base 2 passes; base 1 would give the same delay each time, as 1^n is 1.
  precondition(exponentialBackoffBase_ >= 2, "exponentialBackoffBase must be at least 2");
}

void RetryPolicy::retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                        const platform::Error& error, RetryCompletion completion) {
  // A negative count (never made by the session) counts as below the limit.
  const auto belowLimit = [this](int count) {
    // The sign test must come before the cast: -1 as unsigned is a huge number and would read as
    // over the limit. With a limit of 0, even a count of 0 is refused.
    return count < 0 || static_cast<unsigned>(count) < retryLimit_;
  };
  // The null test guards the retryCount() call, and the limit test spares shouldRetry() once the
  // retries are used up. The return below keeps the completion to one call.
  if (!request || !belowLimit(request->retryCount()) || !shouldRetry(request, error)) {
    completion(RetryResult::doNotRetry());
    return;
  }
  // With the defaults (base 2, scale 0.5), count 0 gives 2^0 × 0.5 = 0.5 s and count 1 gives 2^1 ×
  // 0.5 = 1 s; count 2 was already refused above.
  const double delay = std::pow(static_cast<double>(exponentialBackoffBase_),
                                static_cast<double>(request->retryCount())) *
                       exponentialBackoffScale_;
  completion(RetryResult::retryWithDelay(delay));
}

bool RetryPolicy::shouldRetry(const std::shared_ptr<Request>& request,
                              const platform::Error& error) const {
  if (!request) return false;
  const auto urlRequest = request->request();
  if (!urlRequest || urlRequest->httpMethod.empty()) return false;
  // A method outside the set settles the matter before status or error is looked at: by default a
  // POST answered with 503 is not retried.
  if (!retryableHTTPMethods_.contains(HTTPMethod(urlRequest->httpMethod))) return false;

  // A listed status is enough by itself, whatever the error says. An unlisted one is no refusal,
  // since the error code below can still allow the retry.
  if (const auto response = request->response();
      response && retryableHTTPStatusCodes_.contains(response->statusCode())) {
    return true;
  }

  auto code = urlErrorCode(error);
  // Unwraps one level, and only when the error itself gave no code: a PNError around a timedOut
  // error is judged as timedOut.
  if (!code && error.is<PNError>()) {
    if (const auto underlying = error.as<PNError>()->underlyingError()) {
      code = urlErrorCode(*underlying);
    }
  }
  return code && retryableURLErrorCodes_.contains(*code);
}

// The empty status set makes the status test in shouldRetry() fail for every response, which
// leaves the lost connection as the sole trigger. The method test still applies.
ConnectionLostRetryPolicy::ConnectionLostRetryPolicy(unsigned retryLimit,
                                                     unsigned exponentialBackoffBase,
                                                     double exponentialBackoffScale,
                                                     std::set<HTTPMethod> retryableHTTPMethods)
    : RetryPolicy(retryLimit, exponentialBackoffBase, exponentialBackoffScale,
                  std::move(retryableHTTPMethods), {},
                  {platform::URLErrorCode::networkConnectionLost}) {}

std::shared_ptr<RetryPolicy> defaultRetryPolicy() {
  return std::make_shared<RetryPolicy>();
}

std::shared_ptr<RetryPolicy> makeRetryPolicy(
    unsigned retryLimit, unsigned exponentialBackoffBase, double exponentialBackoffScale,
    std::set<HTTPMethod> retryableHTTPMethods, std::set<int> retryableHTTPStatusCodes,
    std::set<RetryPolicy::URLErrorCode> retryableURLErrorCodes) {
  return std::make_shared<RetryPolicy>(
      retryLimit, exponentialBackoffBase, exponentialBackoffScale, std::move(retryableHTTPMethods),
      std::move(retryableHTTPStatusCodes), std::move(retryableURLErrorCodes));
}

std::shared_ptr<ConnectionLostRetryPolicy> defaultConnectionLostRetryPolicy() {
  return std::make_shared<ConnectionLostRetryPolicy>();
}

std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy(
    unsigned retryLimit, unsigned exponentialBackoffBase, double exponentialBackoffScale,
    std::set<HTTPMethod> retryableHTTPMethods) {
  return std::make_shared<ConnectionLostRetryPolicy>(
      retryLimit, exponentialBackoffBase, exponentialBackoffScale, std::move(retryableHTTPMethods));
}

}  // namespace pneumatic
