// The authentication interceptor in the pipeline against httpbin: requests
// waiting on an expired credential share one refresh and then pass /bearer;
// a rejection (401) of the current credential refreshes once and retries, of
// an older one retries at once; the refresh window ends a series of
// rejections; failed refreshes and a missing credential fail the requests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/net/features/authentication_test_authenticator.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

// Forwards to the authentication interceptor and counts the calls that have
// returned, so a test knows when held requests are really held.
class CountingInterceptor final : public RequestInterceptor {
 public:
  explicit CountingInterceptor(std::shared_ptr<TokenInterceptor> inner)
      : inner_(std::move(inner)) {}

  void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override {
    inner_->adapt(std::move(request), session, std::move(completion));
    ++adapts;
  }
  void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
             const platform::Error& error, RetryCompletion completion) override {
    inner_->retry(request, session, error, std::move(completion));
    ++retries;
  }

  std::atomic<int> adapts = 0;
  std::atomic<int> retries = 0;

 private:
  std::shared_ptr<TokenInterceptor> inner_;
};

using Reply = DataResponse<SharedBytes>;

// The Authorization header each task of the request was sent with.
std::vector<std::optional<std::string>> sentAuthorizations(const Request& request) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : request.performedRequests()) out.push_back(r.value("Authorization"));
  return out;
}

bool isAuthenticationError(const std::optional<platform::Error>& error,
                           AuthenticationError::Kind kind) {
  return error && error->is<AuthenticationError>() &&
         error->as<AuthenticationError>()->kind() == kind;
}

class AuthenticationInterceptorTest : public SessionTest {
 protected:
  // Starts a validated GET and records its reply.
  std::shared_ptr<DataRequest> get(const std::shared_ptr<Session>& session, const std::string& path,
                                   std::optional<Reply>& reply,
                                   std::shared_ptr<RequestInterceptor> own = nullptr) {
    auto request =
        session->request(url(path), HTTPMethod::get, std::nullopt,
                         std::make_shared<const URLEncoding>(), std::nullopt, std::move(own));
    request->validate()->response([&reply](const Reply& r) { reply = r; });
    return request;
  }
};

TEST_F(AuthenticationInterceptorTest, RequestsWaitingOnAnExpiredCredentialShareOneRefresh) {
  TokenAuthenticator authenticator;
  authenticator.desk->setHolding(true);
  const auto auth = TokenInterceptor::make(authenticator, TokenCredential{"stale", true});
  const auto counting = std::make_shared<CountingInterceptor>(auth);
  const auto session = makeSession(SessionOptions{.interceptor = counting});

  constexpr int kRequests = 5;
  std::vector<std::optional<DataResponse<nlohmann::json>>> replies(kRequests);
  for (auto& reply : replies) {
    session->request(url("/bearer"))->validate()->responseJSON([&reply](const auto& r) {
      reply = r;
    });
  }
  ASSERT_TRUE(waitFor([&] { return counting->adapts == kRequests; }));
  // The refresh starts on the interceptor's queue, possibly after the last
  // adapt has returned; one refresh serves every waiting request.
  ASSERT_TRUE(waitFor([&] { return authenticator.desk->held() == 1u; }));
  authenticator.desk->release();
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply->value()) << reply->debugDescription();
    EXPECT_EQ((*reply->value())["authenticated"], true);
    EXPECT_EQ((*reply->value())["token"], "token-1");
  }
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
  EXPECT_EQ(authenticator.desk->refreshedFrom(), std::vector<std::string>{"stale"});
}

TEST_F(AuthenticationInterceptorTest, ARejectedCurrentCredentialIsRefreshedOnceAndRetried) {
  // httpbin's /bearer rejects a request without a bearer token (the empty
  // credential) and accepts the refreshed one; two rejections at once wait
  // for the same refresh.
  TokenAuthenticator authenticator;
  authenticator.desk->setHolding(true);
  const auto auth = TokenInterceptor::make(authenticator, TokenCredential{""});
  const auto counting = std::make_shared<CountingInterceptor>(auth);
  const auto session = makeSession(SessionOptions{.interceptor = counting});
  std::optional<Reply> first, second;
  const auto firstRequest = get(session, "/bearer", first);
  const auto secondRequest = get(session, "/bearer", second);
  ASSERT_TRUE(waitFor([&] { return counting->retries == 2; }));
  // As above, the refresh may start after the last retry call has returned.
  ASSERT_TRUE(waitFor([&] { return authenticator.desk->held() == 1u; }));
  authenticator.desk->release();
  ASSERT_TRUE(waitFor([&] { return first && second; }));
  for (const auto* request : {firstRequest.get(), secondRequest.get()}) {
    EXPECT_EQ(request->tasks().size(), 2u);
    EXPECT_EQ(sentAuthorizations(*request),
              (std::vector<std::optional<std::string>>{std::nullopt, "Bearer token-1"}));
  }
  EXPECT_FALSE(first->error()) << first->debugDescription();
  EXPECT_FALSE(second->error()) << second->debugDescription();
  EXPECT_EQ(jsonOf(first->data)["token"], "token-1");
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
}

TEST_F(AuthenticationInterceptorTest, TheRefreshWindowEndsASeriesOfRejections) {
  // /status/401 rejects every credential: one refresh and one retry, then the
  // window (one refresh a minute) refuses the second refresh.
  TokenAuthenticator authenticator;
  const auto auth = TokenInterceptor::make(
      authenticator, TokenCredential{"first"},
      TokenInterceptor::RefreshWindow(/*interval=*/60, /*maximumAttempts=*/1));
  const auto session = makeSession(SessionOptions{.interceptor = auth});
  std::optional<Reply> reply;
  const auto request = get(session, "/status/401", reply);
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
  EXPECT_EQ(authenticator.desk->refreshedFrom(), std::vector<std::string>{"first"});
  EXPECT_EQ(sentAuthorizations(*request),
            (std::vector<std::optional<std::string>>{"Bearer first", "Bearer token-1"}));
  ASSERT_TRUE(reply->error());
  ASSERT_TRUE(reply->error()->isRequestRetryError()) << reply->error()->errorDescription();
  EXPECT_TRUE(
      isAuthenticationError(reply->error()->error(), AuthenticationError::Kind::excessiveRefresh));
  ASSERT_TRUE(reply->error()->originalError());
  EXPECT_EQ(reply->error()->originalError()->as<PNError>()->responseCode(), 401);
}

TEST_F(AuthenticationInterceptorTest, ARequestSentWithAnOlderCredentialIsRetriedWithoutRefresh) {
  // The window forbids every refresh, so only a retry without one can happen.
  TokenAuthenticator authenticator;
  const auto auth = TokenInterceptor::make(
      authenticator, TokenCredential{"first"},
      TokenInterceptor::RefreshWindow(/*interval=*/60, /*maximumAttempts=*/0));
  const auto session = makeSession(SessionOptions{.interceptor = auth});
  // Asked before the session's interceptor: replaces the credential while the
  // first attempt's rejection is being judged.
  const auto replaces =
      makeRetrier([auth](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                         const platform::Error&, RetryCompletion done) {
        if (request->retryCount() == 0) auth->setCredential(TokenCredential{"second"});
        done(RetryResult::doNotRetry());
      });
  std::optional<Reply> reply;
  const auto request = get(session, "/status/401", reply, replaces);
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  EXPECT_EQ(authenticator.desk->refreshes(), 0);
  EXPECT_EQ(sentAuthorizations(*request),
            (std::vector<std::optional<std::string>>{"Bearer first", "Bearer second"}));
  // The second rejection concerned the current credential: its refresh was refused.
  ASSERT_TRUE(reply->error());
  ASSERT_TRUE(reply->error()->isRequestRetryError()) << reply->error()->errorDescription();
  EXPECT_TRUE(
      isAuthenticationError(reply->error()->error(), AuthenticationError::Kind::excessiveRefresh));
}

// A TokenAuthenticator that runs a test's action once, the first time it is
// asked whether a request went out with the current credential: the moment
// between the interceptor's reading of the credential and its decision.
class FirstJudgement final {
 public:
  void set(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
  }
  void run() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = std::exchange(action_, nullptr);
    }
    if (action) action();
  }

 private:
  std::mutex mutex_;
  std::function<void()> action_;
};

struct JudgingAuthenticator : TokenAuthenticator {
  std::shared_ptr<FirstJudgement> firstJudgement = std::make_shared<FirstJudgement>();
  bool isRequestAuthenticated(const platform::URLRequest& request,
                              const TokenCredential& credential) const {
    firstJudgement->run();
    return TokenAuthenticator::isRequestAuthenticated(request, credential);
  }
};

TEST_F(AuthenticationInterceptorTest, ARefreshThatEndsWhileARejectionIsJudgedIsNotRepeated) {
  // httpbin's /bearer rejects a request without a token (the empty
  // credential). Another rejected request, judged while the first one is,
  // refreshes the credential to completion; the first one then went out
  // with a replaced credential and is retried with the new one, without a
  // second refresh from the credential that was just replaced.
  JudgingAuthenticator authenticator;
  const auto auth =
      AuthenticationInterceptor<JudgingAuthenticator>::make(authenticator, TokenCredential{""});

  std::optional<Reply> otherReply;
  const auto plain = makeSession();
  const auto other = get(plain, "/bearer", otherReply);
  ASSERT_TRUE(waitFor([&] { return otherReply.has_value(); }));
  ASSERT_TRUE(other->response());
  ASSERT_EQ(other->response()->statusCode(), 401);

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<RetryResult> otherAnswer;
  authenticator.firstJudgement->set([&, weak = std::weak_ptr(auth)] {
    const auto interceptor = weak.lock();
    if (!interceptor) return;
    interceptor->retry(other, nullptr, platform::Error(*otherReply->error()),
                       [&](RetryResult result) {
                         std::lock_guard lock(mutex);
                         otherAnswer = std::move(result);
                         changed.notify_all();
                       });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return otherAnswer.has_value(); });
  });

  const auto session = makeSession(SessionOptions{.interceptor = auth});
  std::optional<Reply> reply;
  const auto request = get(session, "/bearer", reply);
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(otherAnswer);
    EXPECT_EQ(otherAnswer->kind(), RetryResult::Kind::retry);
  }
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
  EXPECT_EQ(authenticator.desk->refreshedFrom(), std::vector<std::string>{""});
  EXPECT_EQ(sentAuthorizations(*request),
            (std::vector<std::optional<std::string>>{std::nullopt, "Bearer token-1"}));
  EXPECT_FALSE(reply->error()) << reply->debugDescription();
  EXPECT_EQ(auth->credential(), (TokenCredential{"token-1"}));
}

TEST_F(AuthenticationInterceptorTest, AFailedRefreshFailsEveryWaitingRequestWithItsError) {
  const auto failure = platform::Error::make("test.refresh", 42, "the token service said no");
  TokenAuthenticator authenticator;
  authenticator.desk->setFailure(failure);
  authenticator.desk->setHolding(true);
  const auto expired = TokenInterceptor::make(authenticator, TokenCredential{"stale", true});
  const auto counting = std::make_shared<CountingInterceptor>(expired);
  const auto session = makeSession(SessionOptions{.interceptor = counting});
  std::vector<std::optional<Reply>> adapted(3);
  std::vector<std::shared_ptr<DataRequest>> requests;
  for (auto& reply : adapted) requests.push_back(get(session, "/bearer", reply));
  ASSERT_TRUE(waitFor([&] { return counting->adapts == 3; }));
  // The refresh is held on the interceptor's queue a moment after the adapt
  // that asked for it has returned; a release before that would find nothing.
  ASSERT_TRUE(waitFor([&] { return authenticator.desk->held() == 1u; }));
  authenticator.desk->release();
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(adapted.begin(), adapted.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (std::size_t i = 0; i < adapted.size(); ++i) {
    const auto& error = adapted[i]->error();
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->isRequestAdaptationError()) << error->errorDescription();
    EXPECT_EQ(error->underlyingError(), failure);
    EXPECT_TRUE(requests[i]->tasks().empty());
  }
  EXPECT_EQ(authenticator.desk->refreshes(), 1);

  // A rejection waiting for a refresh that fails ends with the same error.
  authenticator.desk->setHolding(false);
  const auto rejected = makeSession(
      SessionOptions{.interceptor = TokenInterceptor::make(authenticator, TokenCredential{""})});
  std::optional<Reply> retried;
  const auto request = get(rejected, "/bearer", retried);
  ASSERT_TRUE(waitFor([&] { return retried.has_value(); }));
  ASSERT_TRUE(retried->error());
  ASSERT_TRUE(retried->error()->isRequestRetryError()) << retried->error()->errorDescription();
  EXPECT_EQ(retried->error()->error(), failure);
  EXPECT_EQ(request->tasks().size(), 1u);
  EXPECT_EQ(authenticator.desk->refreshes(), 2);
}

TEST_F(AuthenticationInterceptorTest, WithoutACredentialRequestsFailAsMissingCredential) {
  TokenAuthenticator authenticator;
  const auto none = TokenInterceptor::make(authenticator);
  const auto session = makeSession(SessionOptions{.interceptor = none});
  std::optional<Reply> unadapted;
  const auto first = get(session, "/bearer", unadapted);
  ASSERT_TRUE(waitFor([&] { return unadapted.has_value(); }));
  ASSERT_TRUE(unadapted->error());
  ASSERT_TRUE(unadapted->error()->isRequestAdaptationError());
  EXPECT_TRUE(isAuthenticationError(unadapted->error()->underlyingError(),
                                    AuthenticationError::Kind::missingCredential));
  EXPECT_TRUE(first->tasks().empty());

  // The credential disappears while a rejection is judged.
  const auto auth = TokenInterceptor::make(authenticator, TokenCredential{""});
  const auto withCredential = makeSession(SessionOptions{.interceptor = auth});
  const auto clears =
      makeRetrier([auth](const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                         const platform::Error&, RetryCompletion done) {
        auth->setCredential(std::nullopt);
        done(RetryResult::doNotRetry());
      });
  std::optional<Reply> rejected;
  const auto second = get(withCredential, "/bearer", rejected, clears);
  ASSERT_TRUE(waitFor([&] { return rejected.has_value(); }));
  ASSERT_TRUE(rejected->error());
  ASSERT_TRUE(rejected->error()->isRequestRetryError()) << rejected->error()->errorDescription();
  EXPECT_TRUE(isAuthenticationError(rejected->error()->error(),
                                    AuthenticationError::Kind::missingCredential));
  EXPECT_EQ(second->tasks().size(), 1u);
  EXPECT_EQ(authenticator.desk->refreshes(), 0);
}

TEST_F(AuthenticationInterceptorTest, AFailureThatIsNotARejectionIsLeftToOtherRetriers) {
  TokenAuthenticator authenticator;
  const auto auth = TokenInterceptor::make(authenticator, TokenCredential{"valid"});
  const auto session = makeSession(SessionOptions{.interceptor = auth});
  std::optional<Reply> reply;
  const auto request = get(session, "/status/403", reply);
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  EXPECT_EQ(reply->error()->responseCode(), 403);
  EXPECT_EQ(request->tasks().size(), 1u);
  EXPECT_EQ(authenticator.desk->refreshes(), 0);
}

}  // namespace
}  // namespace pneumatic::test
