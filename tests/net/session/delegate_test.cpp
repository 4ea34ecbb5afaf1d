// What the session delegate decides: credentials for Basic challenges,
// server trust through the session's manager, redirects and caching through
// the request's handler before the session's.
#include <gtest/gtest.h>

#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;
using TrustKind = PNError::ServerTrustFailureReason::Kind;

class DelegateTest : public SessionTest {
 protected:
  // Hides the base class's static setup, so that one is called explicitly before the nginx server
  // is fetched.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
  }
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
};

// Follows, refuses or notes redirects.
class TestRedirector final : public RedirectHandler {
 public:
  explicit TestRedirector(bool follow) : follow_(follow) {}
  // Each path calls the completion exactly once. Passing the request on follows the redirect;
  // passing nothing makes the redirect response itself the final answer.
  void willRedirect(const std::shared_ptr<platform::URLSessionTask>&, platform::URLRequest request,
                    const std::shared_ptr<const platform::HTTPURLResponse>& response,
                    std::function<void(std::optional<platform::URLRequest>)> completion) override {
    // Counted before the completion is called, so the number is already in place when the final
    // response reaches the test.
    ++asked;
    lastStatus = response->statusCode();
    if (follow_) {
      completion(std::move(request));
    } else {
      completion(std::nullopt);
    }
  }
  std::atomic<int> asked = 0;
  std::atomic<int> lastStatus = 0;

 private:
  bool follow_;
};

// Handing back nothing keeps the response out of the cache. The counter tells a refusal apart from
// never having been asked.
class RefusingCacher final : public CachedResponseHandler {
 public:
  void willCacheResponse(
      const std::shared_ptr<platform::URLSessionDataTask>&, platform::CachedURLResponse,
      std::function<void(std::optional<platform::CachedURLResponse>)> completion) override {
    ++asked;
    completion(std::nullopt);
  }
  std::atomic<int> asked = 0;
};

class AcceptingEvaluator final : public ServerTrustEvaluating {
 public:
  // Returning normally accepts the server; an evaluator refuses by throwing. The host is noted so
  // that the test can check which name was evaluated.
  void evaluate(const platform::SecTrustRef&, std::string_view host) const override {
    hosts.add(std::string(host));
  }
  // Mutable because evaluate() is const.
  mutable Notes hosts;
};

class ThrowingEvaluator final : public ServerTrustEvaluating {
 public:
  void evaluate(const platform::SecTrustRef&, std::string_view) const override {
    // The message matters: the test looks for this exact text in the underlying error.
    throw std::runtime_error("pinned key mismatch");
  }
};

TEST_F(DelegateTest, BasicChallengesUseTheRequestsCredentialAndRejectAfterAFailure) {
  const auto session = makeSession();
  std::optional<DataResponse<nlohmann::json>> good;
  session->request(url("/basic-auth/ada/lovelace"))
      ->authenticate("ada", "lovelace")
      ->validate()
      ->responseJSON([&](const auto& r) { good = r; });
  std::optional<DataResponse<SharedBytes>> wrong;
  // There is no validate() here or on the next request, so the 401 is read straight from the
  // response.
  session->request(url("/basic-auth/ada/lovelace"))
      ->authenticate("ada", "babbage")
      ->response([&](const auto& r) { wrong = r; });
  std::optional<DataResponse<SharedBytes>> none;
  session->request(url("/basic-auth/ada/lovelace"))->response([&](const auto& r) { none = r; });
  ASSERT_TRUE(waitFor([&] { return good && wrong && none; }));
  ASSERT_TRUE(good->value()) << good->debugDescription();
  EXPECT_EQ((*good->value())["user"], "ada");
  EXPECT_EQ(wrong->response->statusCode(), 401);
  EXPECT_EQ(none->response->statusCode(), 401);
  settle(*session);
  // One challenge answered with the credential; the wrong one is challenged
  // again and rejected; without a credential the default handling ends it.
  EXPECT_EQ(monitor_->count("taskDidReceiveChallenge"), 4);
}

TEST_F(DelegateTest, ServerTrustGoesThroughTheSessionsManager) {
  // Kept in a variable of its own so that the hosts it saw can be read after the request.
  const auto accepting = std::make_shared<AcceptingEvaluator>();
  SessionOptions accept;
  // The map key has to equal the host in nginx's HTTPS address, as the evaluator is looked up by
  // host.
  accept.serverTrustManager = std::make_shared<ServerTrustManager>(
      true, std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>>{
                {"127.0.0.1", accepting}});
  const auto trusting = makeSession(accept);
  std::optional<DataResponse<SharedBytes>> trusted;
  trusting->request(nginx_->httpsUrl("/headers"))->validate()->response([&](const auto& r) {
    trusted = r;
  });

  SessionOptions strict;
  // With `true` a host without an evaluator is refused. The map is empty, so the request must fail
  // with noRequiredEvaluator.
  strict.serverTrustManager = std::make_shared<ServerTrustManager>(
      true, std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>>{});
  const auto requiring = makeSession(strict);
  std::optional<DataResponse<SharedBytes>> unevaluated;
  requiring->request(nginx_->httpsUrl("/headers"))->response([&](const auto& r) {
    unevaluated = r;
  });

  SessionOptions failing;
  // `false` only drops the demand that every host has an evaluator. One that is listed still runs,
  // and its throw still fails the request.
  failing.serverTrustManager = std::make_shared<ServerTrustManager>(
      false, std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>>{
                 {"127.0.0.1", std::make_shared<ThrowingEvaluator>()}});
  const auto throwing = makeSession(failing);
  std::optional<DataResponse<SharedBytes>> refused;
  throwing->request(nginx_->httpsUrl("/headers"))->response([&](const auto& r) { refused = r; });

  ASSERT_TRUE(waitFor([&] { return trusted && unevaluated && refused; }));
  EXPECT_FALSE(trusted->error()) << trusted->debugDescription();
  EXPECT_EQ(accepting->hosts.get(), (std::vector<std::string>{"127.0.0.1"}));

  ASSERT_TRUE(unevaluated->error());
  ASSERT_TRUE(unevaluated->error()->serverTrustReason()) << unevaluated->debugDescription();
  // The kinds keep the two failures apart: here no evaluator was found, while in the third session
  // one ran and threw.
  EXPECT_EQ(unevaluated->error()->serverTrustReason()->kind, TrustKind::noRequiredEvaluator);
  EXPECT_EQ(unevaluated->error()->serverTrustReason()->host, "127.0.0.1");

  ASSERT_TRUE(refused->error());
  ASSERT_TRUE(refused->error()->serverTrustReason()) << refused->debugDescription();
  EXPECT_EQ(refused->error()->serverTrustReason()->kind, TrustKind::customEvaluationFailed);
  EXPECT_EQ(refused->error()->underlyingError()->description(), "pinned key mismatch");
  // The monitor's events may trail the response, so the session is settled before the monitor is
  // asked.
  settle(*throwing);
  EXPECT_TRUE(monitor_->has("requestDidFailTaskEarlyWithError"));
}

TEST_F(DelegateTest, TheRequestsRedirectHandlerWinsOverTheSessions) {
  // The two handlers decide in opposite ways, so the final status shows which one was used: 302
  // means the request's own, 200 the session's.
  const auto sessionHandler = std::make_shared<TestRedirector>(true);
  SessionOptions options;
  options.redirectHandler = sessionHandler;
  const auto session = makeSession(options);
  const auto own = std::make_shared<TestRedirector>(false);
  std::optional<DataResponse<SharedBytes>> stopped;
  session->request(url("/redirect-to?url=/get&status_code=302"))
      ->redirect(own)
      ->response([&](const auto& r) { stopped = r; });
  std::optional<DataResponse<SharedBytes>> followed;
  session->request(url("/redirect-to?url=/get&status_code=302"))->response([&](const auto& r) {
    followed = r;
  });
  ASSERT_TRUE(waitFor([&] { return stopped && followed; }));
  EXPECT_EQ(stopped->response->statusCode(), 302);
  EXPECT_EQ(own->asked.load(), 1);
  EXPECT_EQ(own->lastStatus.load(), 302);
  EXPECT_EQ(followed->response->statusCode(), 200);
  // Two redirects took place but only one reached the session's handler, so the request's own
  // replaces it and does not run in addition to it.
  EXPECT_EQ(sessionHandler->asked.load(), 1);
}

TEST_F(DelegateTest, TheCachedResponseHandlerDecidesWhatIsStored) {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  const auto cache = std::make_shared<platform::URLCache>();
  // A cache made for this test starts empty, so the usage read at the end can come only from this
  // request.
  configuration.urlCache = cache;
  const auto cacher = std::make_shared<RefusingCacher>();
  SessionOptions options;
  options.cachedResponseHandler = cacher;
  // The session is built with Session::make to pass the custom configuration, so the fixture's
  // monitor is added by hand.
  options.eventMonitors.push_back(monitor_);
  const auto session = Session::make(configuration, options);
  std::optional<DataResponse<SharedBytes>> reply;
  // httpbin marks this reply as cacheable for 60 seconds, so there is something to store and the
  // handler gets asked.
  session->request(url("/cache/60"))->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  settle(*session);
  // Checked along with the usage: an empty cache proves a refusal only if the handler was really
  // asked.
  EXPECT_EQ(cacher->asked.load(), 1);
  EXPECT_EQ(cache->currentMemoryUsage(), 0u);
}

}  // namespace
}  // namespace pneumatic::test
