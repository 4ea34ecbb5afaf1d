// What the retry policies answer for a failed request, without a network: the
// default tables of methods and URL-loading errors, the backoff delays, the
// retry limit, subclassing, and the base's precondition. Status codes need a
// real response and are covered against httpbin in the session tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "net/core/pn_error.h"
#include "net/core/request.h"
#include "net/features/retry_policy.h"
#include "platform/urlsession/url_error.h"

namespace pneumatic {
namespace {

using platform::URLErrorCode;

// A request that failed after its URL request with `method` was made, with
// `retryCount` retries behind it; no URL request at all when `method` is none.
std::shared_ptr<Request> failedRequest(std::optional<std::string> method, int retryCount = 0) {
  // The same serial queue fills both queue arguments, and the delegate is an expired weak pointer.
  // That is enough because these tests never start the request; the policies only look at its
  // stored state.
  const auto queue = platform::dispatch::Queue::makeSerial("test.retryPolicy.request");
  const auto request = std::make_shared<Request>(UUID::random(), queue, queue, nullptr, nullptr,
                                                 std::weak_ptr<RequestDelegate>());
  // Sets the state directly instead of sending anything. The retry count drives both the limit and
  // the delay, and the stored URL request supplies the method; with no method the list stays
  // empty, as for a request that failed before its URL request was made.
  request->withMutableState([&](Request::MutableState& s) {
    s.retryCount = retryCount;
    if (method) {
      platform::URLRequest urlRequest(*platform::URL::parse("https://example.invalid/"));
      urlRequest.httpMethod = *method;
      s.requests.push_back(std::move(urlRequest));
    }
  });
  return request;
}

// The answer, which must come before retry() returns.
RetryResult answer(RetryPolicy& policy, const std::shared_ptr<Request>& request,
                   const platform::Error& error) {
  std::optional<RetryResult> result;
  policy.retry(request, nullptr, error, [&](RetryResult r) { result = std::move(r); });
  EXPECT_TRUE(result) << "no answer before retry() returned";
  // If no answer came, this returns plain retry, which no test here expects: they all look for
  // retryWithDelay or doNotRetry. The comparison in the caller then fails too, and nothing reads
  // an empty optional.
  return result.value_or(RetryResult::retry());
}

// Returns the URL error as a general platform::Error, the type the policies take, so they have to
// recognize it again from there.
platform::Error urlError(URLErrorCode code) {
  return platform::URLError(code);
}

TEST(RetryPolicyDecision, TheDefaultsAreTheDocumentedOnes) {
  const RetryPolicy policy;
  EXPECT_EQ(policy.retryLimit(), 2u);
  EXPECT_EQ(policy.exponentialBackoffBase(), 2u);
  EXPECT_EQ(policy.exponentialBackoffScale(), 0.5);
  EXPECT_EQ(policy.retryableHTTPStatusCodes(), (std::set<int>{408, 500, 502, 503, 504}));
  // Only the raw method names are collected, into a sorted set, so the comparison does not depend
  // on the order in which the policy stores its methods.
  std::set<std::string> methods;
  for (const auto& m : policy.retryableHTTPMethods()) methods.insert(m.rawValue);
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "HEAD", "OPTIONS", "PUT", "TRACE"}));
  // The shared defaults are built once.
  EXPECT_EQ(&RetryPolicy::defaultRetryableURLErrorCodes(),
            &RetryPolicy::defaultRetryableURLErrorCodes());
}

TEST(RetryPolicyDecision, OnlyTheTransientURLErrorsAreRetried) {
  // Lists names rather than codes, to be matched against the platform's whole table below. Every
  // code whose name is absent here must be refused, so a new retryable code has to be added in
  // this list as well.
  const std::set<std::string_view> retryable{
      "backgroundSessionInUseByAnotherProcess",
      "backgroundSessionWasDisconnected",
      "badServerResponse",
      "callIsActive",
      "cannotConnectToHost",
      "cannotFindHost",
      "cannotLoadFromNetwork",
      "dataNotAllowed",
      "dnsLookupFailed",
      "downloadDecodingFailedMidStream",
      "downloadDecodingFailedToComplete",
      "internationalRoamingOff",
      "networkConnectionLost",
      "notConnectedToInternet",
      "secureConnectionFailed",
      "serverCertificateHasBadDate",
      "serverCertificateNotYetValid",
      "timedOut",
  };
  RetryPolicy policy;
  const auto request = failedRequest("GET");
  // Counts the table entries found in the list above. A misspelled or removed name would match no
  // entry and raise no failure inside the loop; only the count afterwards shows it.
  int retried = 0;
  for (const auto& info : platform::allURLErrorCodes()) {
    SCOPED_TRACE(std::string(info.name));
    const bool expected = retryable.contains(info.name);
    // The code directly, and wrapped in the library's error as a failed task.
    EXPECT_EQ(policy.shouldRetry(request, urlError(info.code)), expected);
    EXPECT_EQ(policy.shouldRetry(request, PNError::sessionTaskFailed(urlError(info.code))),
              expected);
    // An error rebuilt from the URL-loading domain and code counts as well.
    EXPECT_EQ(
        policy.shouldRetry(request, platform::Error::make(std::string(platform::ErrorDomain::url),
                                                          static_cast<int>(info.code))),
        expected);
    if (expected) ++retried;
  }
  EXPECT_EQ(retried, static_cast<int>(retryable.size())) << "a retryable name is missing";
  // The loop tests behavior one code at a time; comparing sizes also catches a default entry that
  // is not in the platform's table.
  EXPECT_EQ(RetryPolicy::defaultRetryableURLErrorCodes().size(), retryable.size());
}

TEST(RetryPolicyDecision, AnswersForMethodsErrorsAndCounts) {
  const auto timedOut = urlError(URLErrorCode::timedOut);
  const auto other = platform::Error::make("test.other", 3, "not a transport error");
  // One failed request and the expected answer. A value in `delay` means retryWithDelay with that
  // many seconds.
  struct Case {
    const char* name;
    std::optional<std::string> method;
    // Retries already made, not attempts: 0 means that the first attempt has just failed.
    int retryCount;
    platform::Error error;
    std::optional<double> delay;  // none: doNotRetry
  };
  // With the defaults the delay is 0.5 times 2 to the power of the retry count: 0.5 for count 0,
  // 1.0 for count 1 and 0.25 for count -1. Count 2 is no longer below the limit of 2, so it is
  // refused. The other rows vary one thing at a time, the method or the error, with the count at
  // 0.
  const std::vector<Case> cases{
      {"first failure", "GET", 0, timedOut, 0.5},
      {"second failure", "GET", 1, timedOut, 1.0},
      {"third failure: limit reached", "GET", 2, timedOut, std::nullopt},
      {"negative count counts as below the limit", "GET", -1, timedOut, 0.25},
      {"DELETE", "DELETE", 0, timedOut, 0.5},
      {"HEAD", "HEAD", 0, timedOut, 0.5},
      {"OPTIONS", "OPTIONS", 0, timedOut, 0.5},
      {"PUT", "PUT", 0, timedOut, 0.5},
      {"TRACE", "TRACE", 0, timedOut, 0.5},
      {"POST is not idempotent", "POST", 0, timedOut, std::nullopt},
      {"PATCH is not idempotent", "PATCH", 0, timedOut, std::nullopt},
      {"CONNECT", "CONNECT", 0, timedOut, std::nullopt},
      {"methods compare exactly", "get", 0, timedOut, std::nullopt},
      {"no method", "", 0, timedOut, std::nullopt},
      {"no URL request yet", std::nullopt, 0, timedOut, std::nullopt},
      {"a wrapped lost connection", "GET", 0,
       PNError::sessionTaskFailed(urlError(URLErrorCode::networkConnectionLost)), 0.5},
      {"cancelled", "GET", 0, urlError(URLErrorCode::cancelled), std::nullopt},
      {"an untrusted certificate", "GET", 0, urlError(URLErrorCode::serverCertificateUntrusted),
       std::nullopt},
      {"an error of another kind", "GET", 0, other, std::nullopt},
      {"the library's error without a transport error", "GET", 0, PNError::explicitlyCancelled(),
       std::nullopt},
      {"the library's error wrapping another kind", "GET", 0, PNError::sessionTaskFailed(other),
       std::nullopt},
  };
  RetryPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new request, so no count or method carries over from the row before.
    const auto result = answer(policy, failedRequest(c.method, c.retryCount), c.error);
    if (c.delay) {
      ASSERT_EQ(result.kind(), RetryResult::Kind::retryWithDelay) << result.description();
      EXPECT_DOUBLE_EQ(*result.delay(), *c.delay);
    } else {
      EXPECT_EQ(result.kind(), RetryResult::Kind::doNotRetry) << result.description();
    }
  }
}

TEST(RetryPolicyDecision, DelaysGrowByTheBaseUpToTheLimit) {
  // Limit 4, base 3 and scale 1.0, so the delays are the plain powers of 3: 1, 3, 9 and 27 for
  // counts 0 to 3. Using a base other than the default shows that the argument is really used.
  RetryPolicy policy(4, 3, 1.0);
  const auto timedOut = urlError(URLErrorCode::timedOut);
  const std::vector<double> expected{1, 3, 9, 27};
  for (int count = 0; count < 4; ++count) {
    const auto result = answer(policy, failedRequest("GET", count), timedOut);
    ASSERT_EQ(result.kind(), RetryResult::Kind::retryWithDelay) << count;
    EXPECT_DOUBLE_EQ(*result.delay(), expected[static_cast<std::size_t>(count)]);
  }
  // Count 4 equals the limit, and a retry needs a count strictly below it.
  EXPECT_EQ(answer(policy, failedRequest("GET", 4), timedOut).kind(),
            RetryResult::Kind::doNotRetry);

  // A limit of 0 turns retrying off: even count 0 is not below it, although the method and the
  // error both qualify.
  RetryPolicy never(0);
  EXPECT_EQ(answer(never, failedRequest("GET", 0), timedOut).kind(), RetryResult::Kind::doNotRetry);
}

TEST(RetryPolicyDecision, ConnectionLostPolicyRetriesOnlyALostConnection) {
  // This policy has no status codes and a single URL error, so a timeout, which the general policy
  // retries, is refused below.
  const auto policy = defaultConnectionLostRetryPolicy();
  EXPECT_TRUE(policy->retryableHTTPStatusCodes().empty());
  EXPECT_EQ(policy->retryableURLErrorCodes(),
            (std::set<URLErrorCode>{URLErrorCode::networkConnectionLost}));
  const auto lost =
      answer(*policy, failedRequest("GET"),
             PNError::sessionTaskFailed(urlError(URLErrorCode::networkConnectionLost)));
  ASSERT_EQ(lost.kind(), RetryResult::Kind::retryWithDelay);
  EXPECT_DOUBLE_EQ(*lost.delay(), 0.5);
  EXPECT_EQ(answer(*policy, failedRequest("GET"), urlError(URLErrorCode::timedOut)).kind(),
            RetryResult::Kind::doNotRetry);
  // The error qualifies here but POST is not among the default methods: method and error must both
  // match.
  EXPECT_EQ(
      answer(*policy, failedRequest("POST"), urlError(URLErrorCode::networkConnectionLost)).kind(),
      RetryResult::Kind::doNotRetry);

  // The arguments are the limit, the base, the scale and the methods. The first delay is 0.25
  // times 4 to the power 0, which is 0.25, and a limit of 1 allows just that one retry.
  const auto custom = makeConnectionLostRetryPolicy(1, 4, 0.25, {HTTPMethod::post});
  EXPECT_EQ(custom->retryLimit(), 1u);
  const auto post =
      answer(*custom, failedRequest("POST", 0), urlError(URLErrorCode::networkConnectionLost));
  ASSERT_EQ(post.kind(), RetryResult::Kind::retryWithDelay);
  EXPECT_DOUBLE_EQ(*post.delay(), 0.25);
  EXPECT_EQ(answer(*custom, failedRequest("POST", 1), urlError(URLErrorCode::networkConnectionLost))
                .kind(),
            RetryResult::Kind::doNotRetry);
}

TEST(RetryPolicyDecision, FactoriesBuildWhatTheyAreGiven) {
  // The limit, base, scale, methods and status codes all differ from the defaults, and the URL
  // errors are cut down to one, so an argument that was dropped or swapped on the way would show
  // up below.
  const auto policy =
      makeRetryPolicy(5, 3, 0.1, {HTTPMethod::post}, {429}, {URLErrorCode::cannotFindHost});
  EXPECT_EQ(policy->retryLimit(), 5u);
  EXPECT_EQ(policy->exponentialBackoffBase(), 3u);
  EXPECT_EQ(policy->exponentialBackoffScale(), 0.1);
  EXPECT_EQ(policy->retryableHTTPStatusCodes(), std::set<int>{429});
  // The first check matches both the method and the error. The next two change one of them each,
  // to values the default policy would accept, and must be refused.
  EXPECT_TRUE(policy->shouldRetry(failedRequest("POST"), urlError(URLErrorCode::cannotFindHost)));
  EXPECT_FALSE(policy->shouldRetry(failedRequest("GET"), urlError(URLErrorCode::cannotFindHost)));
  EXPECT_FALSE(policy->shouldRetry(failedRequest("POST"), urlError(URLErrorCode::timedOut)));
  // Each call gives a separate policy object, so callers do not share one instance.
  EXPECT_NE(defaultRetryPolicy(), defaultRetryPolicy());
}

TEST(RetryPolicyDecision, ASubclassDecisionTakesPartAndAdaptationPassesThrough) {
  // Approves every request and error. Since retry() asks this override, a POST with an unrelated
  // error, refused by the base on both counts, now gets a delay.
  class Always final : public RetryPolicy {
   public:
    using RetryPolicy::RetryPolicy;
    bool shouldRetry(const std::shared_ptr<Request>&, const platform::Error&) const override {
      return true;
    }
  };
  Always policy(1);
  const auto result = answer(policy, failedRequest("POST"), platform::Error::make("test.other", 1));
  EXPECT_EQ(result.kind(), RetryResult::Kind::retryWithDelay);
  // The limit still holds.
  EXPECT_EQ(answer(policy, failedRequest("POST", 1), platform::Error::make("test.other", 1)).kind(),
            RetryResult::Kind::doNotRetry);

  // A retry policy is also an adapter; as such it must hand the request on with its header intact.
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/x"));
  request.setValue("kept", "X-Test");
  std::optional<platform::Result<platform::URLRequest>> adapted;
  policy.adapt(request, nullptr, [&](auto r) { adapted = std::move(r); });
  ASSERT_TRUE(adapted && adapted->isSuccess());
  EXPECT_EQ(adapted->success()->value("X-Test"), "kept");
}

TEST(RetryPolicyDeathTest, ABaseBelowTwoStopsTheProgram) {
  // In this style GoogleTest runs the test program anew for the dying statement instead of just
  // continuing in a forked child, which matters when earlier tests have left threads running in
  // the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RetryPolicy(2, 1), "exponentialBackoffBase must be at least 2");
  // The derived policy must enforce the same minimum; both 1 and 0 are below it.
  EXPECT_DEATH(ConnectionLostRetryPolicy(2, 0), "exponentialBackoffBase must be at least 2");
}

}  // namespace
}  // namespace pneumatic
