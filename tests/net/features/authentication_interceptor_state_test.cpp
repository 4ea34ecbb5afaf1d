// The interceptor's credential state machine without a network: applying the
// credential, holding adaptations during one refresh, refresh failures, the
// refresh window, and a refreshed credential that still asks for a refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "net/core/request.h"
#include "platform/urlsession/url_error.h"
#include "tests/net/features/authentication_test_authenticator.h"

namespace pneumatic::test {
namespace {

using platform::URLRequest;

URLRequest interceptedRequest(std::string path = "/") {
  return URLRequest(*platform::URL::parse("https://example.invalid" + path));
}

// The outcomes of adaptations, from any thread, in completion order. The
// completions share what they record: after a failed ASSERT an adaptation
// can still complete on the interceptor's queue once the test is gone.
class Outcomes final {
 public:
  struct Outcome {
    std::string name;
    std::optional<URLRequest> request;
    std::optional<platform::Error> error;
    bool onInterceptorQueue = false;
  };

  AdaptCompletion completion(std::string name) {
    return [recorded = recorded_, name](platform::Result<URLRequest> result) {
      const auto current = platform::dispatch::Queue::current();
      Outcome outcome{name, std::nullopt, std::nullopt,
                      current && current->label() == TokenInterceptor::kQueueLabel};
      if (result.isSuccess()) {
        outcome.request = *result.success();
      } else {
        outcome.error = *result.failure();
      }
      std::lock_guard lock(recorded->mutex);
      recorded->outcomes.push_back(std::move(outcome));
      recorded->changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(recorded_->mutex);
    return recorded_->changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return recorded_->outcomes.size() >= count; });
  }
  std::vector<Outcome> get() const {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->outcomes;
  }

 private:
  struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Outcome> outcomes;
  };
  const std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

std::optional<std::string> authorization(const Outcomes::Outcome& outcome) {
  return outcome.request ? outcome.request->value("Authorization") : std::nullopt;
}

bool isAuthenticationError(const std::optional<platform::Error>& error,
                           AuthenticationError::Kind kind) {
  return error && error->is<AuthenticationError>() &&
         error->as<AuthenticationError>()->kind() == kind;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  UptimeSource source() const {
    return [now = now] { return now->load(); };
  }
  void advance(double seconds) { now->store(now->load() + seconds); }
};

TEST(AuthenticationInterceptorState, AValidCredentialIsAppliedAtOnceOnTheCallersThread) {
  TokenAuthenticator authenticator;
  const auto interceptor = TokenInterceptor::make(authenticator, TokenCredential{"abc"});
  Outcomes outcomes;
  interceptor->adaptWithState(interceptedRequest(), RequestAdapterState{UUID::random(), nullptr},
                              outcomes.completion("one"));
  // Completed before adapt returned, without the interceptor's queue.
  const auto got = outcomes.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].onInterceptorQueue);
  EXPECT_EQ(authorization(got[0]), "Bearer abc");
  EXPECT_EQ(authenticator.desk->refreshes(), 0);
  EXPECT_EQ(interceptor->queue()->label(), "org.pneumatic.authentication.inspector");
}

TEST(AuthenticationInterceptorState, WithoutACredentialAdaptationFailsAndRetryDoesNotRetry) {
  const auto interceptor = TokenInterceptor::make(TokenAuthenticator{});
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("one"));
  ASSERT_EQ(outcomes.get().size(), 1u);
  EXPECT_TRUE(
      isAuthenticationError(outcomes.get()[0].error, AuthenticationError::Kind::missingCredential));

  // A request without a response (it never reached a server) is not the
  // interceptor's business, credential or not.
  const auto queue = platform::dispatch::Queue::makeSerial("test.auth.request");
  const auto request = std::make_shared<Request>(UUID::random(), queue, queue, nullptr, nullptr,
                                                 std::weak_ptr<RequestDelegate>());
  request->withMutableState(
      [](Request::MutableState& s) { s.requests.push_back(interceptedRequest()); });
  std::optional<RetryResult> answer;
  interceptor->retry(request, nullptr, platform::URLError(platform::URLErrorCode::timedOut),
                     [&](RetryResult r) { answer = r; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), RetryResult::Kind::doNotRetry);
}

TEST(AuthenticationInterceptorState, AdaptationsDuringOneRefreshWaitAndContinueInArrivalOrder) {
  TokenAuthenticator authenticator;
  authenticator.desk->setHolding(true);
  authenticator.desk->expectQueue(TokenInterceptor::kQueueLabel);
  const auto interceptor =
      TokenInterceptor::make(authenticator, TokenCredential{"old", /*expired=*/true});
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest("/1"), nullptr, outcomes.completion("1"));
  ASSERT_TRUE(authenticator.desk->waitHeld(1));
  EXPECT_TRUE(interceptor->isRefreshing());
  interceptor->adapt(interceptedRequest("/2"), nullptr, outcomes.completion("2"));
  interceptor->adapt(interceptedRequest("/3"), nullptr, outcomes.completion("3"));
  EXPECT_TRUE(outcomes.get().empty());

  authenticator.desk->release();
  ASSERT_TRUE(outcomes.waitFor(3));
  const auto got = outcomes.get();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, std::to_string(i + 1));
    EXPECT_EQ(authorization(got[i]), "Bearer token-1");
    EXPECT_EQ(got[i].request->url->path(), "/" + std::to_string(i + 1));
    EXPECT_TRUE(got[i].onInterceptorQueue);
  }
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
  EXPECT_EQ(authenticator.desk->refreshedFrom(), std::vector<std::string>{"old"});
  EXPECT_TRUE(authenticator.desk->allOnQueue());
  EXPECT_FALSE(interceptor->isRefreshing());
  EXPECT_EQ(interceptor->credential(), (TokenCredential{"token-1", false}));
}

TEST(AuthenticationInterceptorState, AFailedRefreshFailsTheHeldAdaptationsAndKeepsTheCredential) {
  TokenAuthenticator authenticator;
  const auto failure = platform::Error::make("test.refresh", 7, "refresh refused");
  authenticator.desk->setFailure(failure);
  authenticator.desk->setHolding(true);
  const auto interceptor =
      TokenInterceptor::make(authenticator, TokenCredential{"old", /*expired=*/true});
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("1"));
  ASSERT_TRUE(authenticator.desk->waitHeld(1));
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("2"));
  authenticator.desk->release();
  ASSERT_TRUE(outcomes.waitFor(2));
  for (const auto& outcome : outcomes.get()) {
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->isIdentical(failure)) << *outcome.error;
    EXPECT_TRUE(outcome.onInterceptorQueue);
  }
  EXPECT_FALSE(interceptor->isRefreshing());
  EXPECT_EQ(interceptor->credential(), (TokenCredential{"old", true}));

  // Idle again: the next adaptation tries another refresh.
  authenticator.desk->setHolding(false);
  authenticator.desk->setFailure(std::nullopt);
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("3"));
  ASSERT_TRUE(outcomes.waitFor(3));
  EXPECT_EQ(authorization(outcomes.get()[2]), "Bearer token-2");
  EXPECT_EQ(authenticator.desk->refreshes(), 2);
}

TEST(AuthenticationInterceptorState, TheRefreshWindowRefusesTheExcessUntilOldRefreshesAge) {
  TokenAuthenticator authenticator;
  // Refreshed credentials still ask for a refresh, so each replayed adaptation
  // starts another one: only the window stops the series.
  authenticator.desk->setRefreshedExpired(true);
  ManualClock clock;
  const auto interceptor = TokenInterceptor::make(
      authenticator, TokenCredential{"old", true},
      TokenInterceptor::RefreshWindow(/*interval=*/60, /*maximumAttempts=*/2), clock.source());
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("1"));
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_TRUE(
      isAuthenticationError(outcomes.get()[0].error, AuthenticationError::Kind::excessiveRefresh));
  EXPECT_EQ(authenticator.desk->refreshes(), 2);
  EXPECT_EQ(authenticator.desk->refreshedFrom(), (std::vector<std::string>{"old", "token-1"}));
  EXPECT_FALSE(interceptor->isRefreshing());

  // Still within the minute: refused without asking the authenticator.
  clock.advance(59);
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("2"));
  ASSERT_TRUE(outcomes.waitFor(2));
  EXPECT_TRUE(
      isAuthenticationError(outcomes.get()[1].error, AuthenticationError::Kind::excessiveRefresh));
  EXPECT_EQ(authenticator.desk->refreshes(), 2);

  // Both timestamps older than the interval: refreshes are allowed again.
  authenticator.desk->setRefreshedExpired(false);
  clock.advance(2);
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("3"));
  ASSERT_TRUE(outcomes.waitFor(3));
  EXPECT_EQ(authorization(outcomes.get()[2]), "Bearer token-3");
  EXPECT_EQ(authenticator.desk->refreshes(), 3);
}

// A window is always stated in full: there is no default one.
static_assert(!std::is_default_constructible_v<TokenInterceptor::RefreshWindow>);

TEST(AuthenticationInterceptorState, AWindowWithoutAttemptsRefusesEveryRefresh) {
  for (const int attempts : {0, -1}) {
    SCOPED_TRACE(attempts);
    TokenAuthenticator authenticator;
    const auto interceptor = TokenInterceptor::make(
        authenticator, TokenCredential{"old", true},
        TokenInterceptor::RefreshWindow(/*interval=*/30, /*maximumAttempts=*/attempts));
    Outcomes outcomes;
    interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("1"));
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_TRUE(isAuthenticationError(outcomes.get()[0].error,
                                      AuthenticationError::Kind::excessiveRefresh));
    EXPECT_TRUE(outcomes.get()[0].onInterceptorQueue);
    EXPECT_EQ(authenticator.desk->refreshes(), 0);
  }
}

TEST(AuthenticationInterceptorState, WithoutAWindowARefreshedCredentialIsUsedEvenIfItAsksForMore) {
  TokenAuthenticator authenticator;
  authenticator.desk->setRefreshedExpired(true);
  const auto interceptor = TokenInterceptor::make(authenticator, TokenCredential{"old", true});
  Outcomes outcomes;
  // Each adaptation finds an expired credential and refreshes once; the
  // refreshed one serves the requests that waited for it, and nothing ever
  // refuses a refresh.
  for (int i = 1; i <= 4; ++i) {
    interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion(std::to_string(i)));
    ASSERT_TRUE(outcomes.waitFor(static_cast<std::size_t>(i)));
    EXPECT_EQ(authorization(outcomes.get().back()), "Bearer token-" + std::to_string(i));
    EXPECT_EQ(authenticator.desk->refreshes(), i);
  }
  EXPECT_EQ(interceptor->credential(), (TokenCredential{"token-4", true}));
}

TEST(AuthenticationInterceptorState, SettingTheCredentialLeavesARefreshAndItsWaitersAlone) {
  TokenAuthenticator authenticator;
  authenticator.desk->setHolding(true);
  const auto interceptor = TokenInterceptor::make(authenticator, TokenCredential{"old", true});
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("1"));
  ASSERT_TRUE(authenticator.desk->waitHeld(1));
  interceptor->setCredential(TokenCredential{"set-by-hand"});
  EXPECT_TRUE(interceptor->isRefreshing());
  // Held like the first, although the credential now needs no refresh.
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("2"));
  EXPECT_TRUE(outcomes.get().empty());
  authenticator.desk->release();
  ASSERT_TRUE(outcomes.waitFor(2));
  for (const auto& outcome : outcomes.get()) {
    EXPECT_EQ(authorization(outcome), "Bearer token-1");
  }
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
}

TEST(AuthenticationInterceptorState, ConcurrentAdaptationsStartOneRefresh) {
  TokenAuthenticator authenticator;
  authenticator.desk->setHolding(true);
  const auto interceptor = TokenInterceptor::make(authenticator, TokenCredential{"old", true});
  Outcomes outcomes;
  constexpr int kThreads = 8;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion(std::to_string(i)));
      });
    }
  }
  ASSERT_TRUE(authenticator.desk->waitHeld(1));
  authenticator.desk->release();
  ASSERT_TRUE(outcomes.waitFor(kThreads));
  for (const auto& outcome : outcomes.get()) EXPECT_EQ(authorization(outcome), "Bearer token-1");
  EXPECT_EQ(authenticator.desk->refreshes(), 1);
}

TEST(AuthenticationInterceptorState, AnAuthenticatorThatAnswersTwiceEndsOnlyItsOwnRefresh) {
  // The second answer is ignored: it would replace the refreshed credential,
  // or end a refresh started after the first.
  struct TwiceAuthenticator {
    using Credential = TokenCredential;
    std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::function<void()>> pending = std::make_shared<std::function<void()>>();
    void applyCredential(const TokenCredential& c, URLRequest& r) const {
      r.setValue("Bearer " + c.token, "Authorization");
    }
    void refreshCredential(const TokenCredential&, const std::shared_ptr<Session>&,
                           std::function<void(platform::Result<TokenCredential>)> done) const {
      const int n = ++*refreshes;
      done(platform::success(TokenCredential{"first-" + std::to_string(n), false}));
      done(platform::success(TokenCredential{"second-" + std::to_string(n), false}));
    }
    bool isAuthenticationFailure(const URLRequest&, const platform::HTTPURLResponse&,
                                 const platform::Error&) const {
      return false;
    }
    bool isRequestAuthenticated(const URLRequest&, const TokenCredential&) const { return true; }
  };
  const auto interceptor = AuthenticationInterceptor<TwiceAuthenticator>::make(
      TwiceAuthenticator{}, TokenCredential{"old", true});
  Outcomes outcomes;
  interceptor->adapt(interceptedRequest(), nullptr, outcomes.completion("1"));
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_EQ(authorization(outcomes.get()[0]), "Bearer first-1");
  EXPECT_EQ(interceptor->credential(), (TokenCredential{"first-1", false}));
}

TEST(AuthenticationErrorValue, KindsCompareHashAndDescribeThemselves) {
  const auto missing = AuthenticationError::missingCredential();
  const auto excessive = AuthenticationError::excessiveRefresh();
  EXPECT_EQ(missing, AuthenticationError::missingCredential());
  EXPECT_NE(missing, excessive);
  const std::unordered_set<AuthenticationError> set{missing, excessive, missing};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(missing.description(), "missingCredential");
  EXPECT_EQ(excessive.description(), "excessiveRefresh");
  // As "any error", equal kinds are equal errors.
  EXPECT_EQ(platform::Error(missing), platform::Error(AuthenticationError::missingCredential()));
  EXPECT_FALSE(platform::Error(missing) == platform::Error(excessive));
}

}  // namespace
}  // namespace pneumatic::test
