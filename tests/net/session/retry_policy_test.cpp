// Retry policies in the pipeline against real servers: backoff between the
// attempts of a failing GET, no retry of a POST, which HTTP statuses are
// retried, and a lost connection (nginx closing without a reply) against a
// timeout for the connection-lost policy.
#include "net/features/retry_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/urlsession/url_error.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using Clock = std::chrono::steady_clock;

// When each attempt started (its adaptation) and when each failure was
// answered, on a monotonic clock.
class AttemptTimes final {
 public:
  // Adaptation happens once per attempt, so entry n of starts_ belongs to attempt n. The closure
  // holds a bare this, so the object must outlive every request that uses the adapter.
  std::shared_ptr<Adapter> stampingAdapter() {
    return makeAdapter([this](platform::URLRequest request, const std::shared_ptr<Session>&,
                              AdaptCompletion completion) {
      // Stamped before the completion, which lets the attempt go on; the request itself passes
      // unchanged.
      stamp(starts_);
      completion(platform::success(std::move(request)));
    });
  }
  void failed() { stamp(failures_); }
  // Returns a copy made under the lock, so the caller can index it while further stamps are still
  // being added.
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<Clock::time_point> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  // The clock is read before the lock is taken, so waiting for the mutex does not shift the time.
  // The argument must be one of the two vectors this mutex guards.
  void stamp(std::vector<Clock::time_point>& into) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    into.push_back(now);
  }
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
  std::vector<Clock::time_point> failures_;
};

// The default policy, noting when it is asked.
class StampedRetryPolicy final : public RetryPolicy {
 public:
  // Keeps a reference, so the times must be declared before the policy and outlive it. The base
  // keeps its default settings.
  explicit StampedRetryPolicy(AttemptTimes& times) : times_(times) {}
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override {
    // Stamped before the base works out its answer, so the time from here to the next start
    // contains the whole delay.
    times_.failed();
    RetryPolicy::retry(request, session, error, std::move(completion));
  }

 private:
  AttemptTimes& times_;
};

// Adds a second server to the shared session fixture, for the one failure an HTTP status cannot
// express: a connection closed without a reply. The suite shares this server, and the tests reach
// it through nginx_ rather than url().
class RetryPolicyTest : public SessionTest {
 protected:
  // This hides the base's static function of the same name, so the base has to be called by hand,
  // or its own setup would not run.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    // 444: nginx closes the connection without any reply.
    nginx_ = std::make_shared<pexamo::test::NginxServer>(pexamo::test::NginxOptions{
        .extraServerDirectives = "location = /drop { return 444; }", .largeFileSize = 16});
  }
  // Without the reset the static pointer would keep the server until the process exits.
  static void TearDownTestSuite() { nginx_.reset(); }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
};

// Gives nullopt in two cases, when there is no underlying error and when it is not a URL error, so
// comparing the result with a code fails in both instead of reading through null.
std::optional<platform::URLErrorCode> urlErrorCodeOf(const PNError& error) {
  const auto underlying = error.underlyingError();
  if (!underlying) return std::nullopt;
  const auto* urlError = platform::asURLError(*underlying);
  return urlError ? std::optional(urlError->errorCode()) : std::nullopt;
}

TEST_F(RetryPolicyTest, AFailingGetIsSentThreeTimesWithGrowingDelays) {
  AttemptTimes times;
  const auto policy = std::make_shared<StampedRetryPolicy>(times);
  // The adapter stamps the starts, and the policy stamps the failures and decides on the retry.
  // Both sit in one interceptor given to this request alone.
  const auto interceptor =
      makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{times.stampingAdapter()},
                      std::vector<std::shared_ptr<RequestRetrier>>{policy});
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> reply;
  const auto begun = Clock::now();
  auto request = session->request(url("/status/503"), HTTPMethod::get, std::nullopt,
                                  std::make_shared<const URLEncoding>(), std::nullopt, interceptor);
  request->validate()->response([&](const auto& r) { reply = r; });
  // The longer limit leaves room for the two delays, at least 0.5 s and 1 s, on top of three
  // replies.
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }, std::chrono::seconds(30)));

  EXPECT_EQ(request->tasks().size(), 3u);
  // Retries do not count the first send: three tasks are two retries.
  EXPECT_EQ(request->retryCount(), 2);
  ASSERT_TRUE(reply->error());
  EXPECT_EQ(reply->error()->responseCode(), 503);
  const auto starts = times.starts();
  const auto failures = times.failures();
  ASSERT_EQ(starts.size(), 3u);
  // The policy may be asked more often than it starts an attempt, so this is a minimum. Entries 0
  // and 1 must exist for the comparisons below.
  ASSERT_GE(failures.size(), 3u);
  // Lower bounds only: each retry waited at least its delay after the failure.
  EXPECT_GE(starts[1] - failures[0], std::chrono::milliseconds(500));
  // The delay doubles: failure 0 is followed by at least 0.5 s, failure 1 by at least 1 s.
  EXPECT_GE(starts[2] - failures[1], std::chrono::milliseconds(1000));
  // A generous bound that shows nothing hung.
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(20));
  settle(*session);
  EXPECT_EQ(monitor_->count("requestIsRetrying"), 2);
}

TEST_F(RetryPolicyTest, APostIsSentOnce) {
  AttemptTimes times;
  const auto policy = std::make_shared<StampedRetryPolicy>(times);
  // The policy is the session's interceptor itself, without the stamping adapter, so only failures
  // are recorded here.
  const auto session = makeSession(SessionOptions{.interceptor = policy});
  std::optional<DataResponse<SharedBytes>> reply;
  auto request = session->request(url("/status/503"), HTTPMethod::post);
  request->validate()->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  // Shows that the policy was asked and declined. A GET with the same 503 is retried, so the
  // method makes the difference.
  EXPECT_GE(times.failures().size(), 1u);
  EXPECT_EQ(request->tasks().size(), 1u);
  EXPECT_EQ(request->retryCount(), 0);
  ASSERT_TRUE(reply->error());
  EXPECT_EQ(reply->error()->responseCode(), 503);
}

TEST_F(RetryPolicyTest, OnlyTransientServerStatusesAreRetried) {
  // One retry at once, so each request shows its answer by its task count.
  const auto session = makeSession(SessionOptions{.interceptor = makeRetryPolicy(1, 2, 0.0)});
  struct Case {
    int status;
    // Expected number of tasks: 1 for a status that is final, 2 for one that is retried, as the
    // policy grants one retry.
    std::size_t attempts;
    std::shared_ptr<DataRequest> request;
    std::optional<DataResponse<SharedBytes>> reply;
  };
  // Being a 5xx is not enough: 501 and 505 are final, and so is 429, while 408 is retried although
  // it is a 4xx.
  std::vector<Case> cases{{400, 1}, {401, 1}, {404, 1}, {408, 2}, {429, 1}, {500, 2},
                          {501, 1}, {502, 2}, {503, 2}, {504, 2}, {505, 1}};
  for (auto& c : cases) {
    c.request = session->request(url("/status/" + std::to_string(c.status)));
    // The handler holds a reference into the vector, so cases must not grow or be reordered after
    // this loop has begun.
    c.request->validate()->response([&c](const auto& r) { c.reply = r; });
  }
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(cases.begin(), cases.end(), [](const Case& c) { return c.reply; });
  }));
  for (const auto& c : cases) {
    // Names the status in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.request->tasks().size(), c.attempts);
    ASSERT_TRUE(c.reply->error());
    EXPECT_EQ(c.reply->error()->responseCode(), c.status);
  }
}

TEST_F(RetryPolicyTest, TheConnectionLostPolicyRetriesALostConnectionOnly) {
  // Up to two retries with very short delays, so a request that is retried to the end shows three
  // tasks.
  const auto session =
      makeSession(SessionOptions{.interceptor = makeConnectionLostRetryPolicy(2, 2, 0.01)});
  std::optional<DataResponse<SharedBytes>> dropped, unavailable, late;
  // No validate() here: without a reply there is no status to judge, and the error comes from the
  // connection itself.
  auto droppedRequest = session->request(nginx_->httpUrl("/drop"));
  droppedRequest->response([&](const auto& r) { dropped = r; });
  auto unavailableRequest = session->request(url("/status/503"));
  unavailableRequest->validate()->response([&](const auto& r) { unavailable = r; });
  // The server answers after 3 s but the request gives up after 0.3 s, which makes a timeout and
  // not a lost connection.
  auto lateRequest = session->request(url("/delay/3"), HTTPMethod::get, std::nullopt,
                                      std::make_shared<const URLEncoding>(), std::nullopt, nullptr,
                                      [](platform::URLRequest& r) { r.timeoutInterval = 0.3; });
  lateRequest->response([&](const auto& r) { late = r; });
  ASSERT_TRUE(waitFor([&] { return dropped && unavailable && late; }, std::chrono::seconds(20)));

  ASSERT_TRUE(dropped->error());
  EXPECT_EQ(urlErrorCodeOf(*dropped->error()), platform::URLErrorCode::networkConnectionLost)
      << dropped->error()->errorDescription();
  EXPECT_EQ(droppedRequest->tasks().size(), 3u);
  // The 503 that the general policy retries is left alone by this one.
  EXPECT_EQ(unavailableRequest->tasks().size(), 1u);
  ASSERT_TRUE(late->error());
  EXPECT_EQ(urlErrorCodeOf(*late->error()), platform::URLErrorCode::timedOut)
      << late->error()->errorDescription();
  EXPECT_EQ(lateRequest->tasks().size(), 1u);

  // The general policy retries the timeout as well.
  const auto general = makeSession(SessionOptions{.interceptor = makeRetryPolicy(1, 2, 0.01)});
  std::optional<DataResponse<SharedBytes>> again;
  auto againRequest = general->request(url("/delay/3"), HTTPMethod::get, std::nullopt,
                                       std::make_shared<const URLEncoding>(), std::nullopt, nullptr,
                                       [](platform::URLRequest& r) { r.timeoutInterval = 0.3; });
  againRequest->response([&](const auto& r) { again = r; });
  ASSERT_TRUE(waitFor([&] { return again.has_value(); }, std::chrono::seconds(20)));
  // The first attempt and the single retry allowed, both timing out.
  EXPECT_EQ(againRequest->tasks().size(), 2u);
}

}  // namespace
}  // namespace pneumatic::test
