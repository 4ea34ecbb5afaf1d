// Redirects decided by the delegate, and HTTP Basic and Digest challenges,
// against httpbin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;
using Disposition = URLSessionAuthChallengeDisposition;

// Each test gets its own session and recorder, while the httpbin server is shared by the suite. A
// test steers the session by assigning onRedirect or onChallenge on the delegate before it calls
// run(); a hook stays in force until it is replaced, so the order of assignments and runs within a
// test matters.
class RedirectAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpbin_ = pexamo::test::HttpbinServer::shared(); }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    auto configuration = URLSessionConfiguration::ephemeral();
    // Without a cache every run() has to reach the server, so repeated URLs produce their
    // redirects and challenges anew.
    configuration.urlCache = nullptr;
    session_ = URLSession::make(configuration, delegate_);
  }
  void TearDown() override { session_->invalidateAndCancel(); }

  std::string url(std::string_view path) const { return httpbin_->url(path); }
  // Blocks until the task has completed, then returns what the delegate recorded. The wait is
  // checked with EXPECT because ASSERT needs a function returning void; after a timeout the record
  // holds only what had arrived by then.
  testing::TaskRecord run(URLRequest r) {
    auto task = session_->dataTask(std::move(r));
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }
  // Exceptions are turned off for parsing, so a body that isn't JSON gives a discarded value
  // instead of a parse error.
  static nlohmann::json json(const testing::TaskRecord& r) {
    return nlohmann::json::parse(r.text(), nullptr, false);
  }

  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(RedirectAuthTest, FollowsRedirectsTheDelegateAccepts) {
  const auto r = run(request(url("/redirect/3")));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status(), 200);
  // Three redirects leave a single "redirect" entry here, which is why their number is checked
  // through the redirects list.
  EXPECT_EQ(r.events, (Events{"redirect", "response", "data", "metrics", "complete"}));
  EXPECT_EQ(r.redirects.size(), 3u);
  ASSERT_TRUE(r.metrics);
  EXPECT_EQ(r.metrics->redirectCount, 3);
  // Three 302 answers and the final 200 make four transactions, in the order they ran; index 0 is
  // the first 302.
  ASSERT_EQ(r.metrics->transactionMetrics.size(), 4u);
  EXPECT_EQ(
      std::dynamic_pointer_cast<const HTTPURLResponse>(r.metrics->transactionMetrics[0].response)
          ->statusCode(),
      302);
  EXPECT_EQ(r.response->url().path(), "/get");

  // Sixteen hops is the most a task may follow. With seventeen it ends with -1007, and the
  // delegate has been asked 16 times: the limit applies before the last redirect is offered to it.
  EXPECT_EQ(run(request(url("/redirect/16"))).status(), 200);
  const auto tooMany = run(request(url("/redirect/17")));
  EXPECT_EQ(tooMany.errorCode(), -1007);
  EXPECT_EQ(tooMany.redirects.size(), 16u);
}

TEST_F(RedirectAuthTest, RefusedRedirectMakesTheRedirectFinal) {
  // An empty optional refuses the redirect. The 302 itself then becomes the task's response,
  // without an error, and the single transaction below shows that /get was never fetched.
  delegate_->onRedirect = [](const HTTPURLResponse&, URLRequest) { return std::nullopt; };
  const auto r = run(request(url("/redirect-to?url=/get&status_code=302")));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status(), 302);
  EXPECT_EQ(r.events.front(), "redirect");
  EXPECT_EQ(r.events.at(1), "response");
  EXPECT_EQ(r.metrics->transactionMetrics.size(), 1u);
}

TEST_F(RedirectAuthTest, RewrittenRedirectGoesWhereTheDelegateSays) {
  const std::string rewritten = url("/anything?rewritten=1");
  // The returned request replaces the proposed one entirely. /redirect/2 would take two hops, but
  // the first is rewritten to /anything, which answers directly and echoes the query and header
  // fields checked below.
  delegate_->onRedirect = [&](const HTTPURLResponse&, URLRequest proposed) {
    proposed.url = URL::parse(rewritten);
    proposed.setValue("yes", "X-Rewritten");
    return std::optional(proposed);
  };
  const auto body = json(run(request(url("/redirect/2"))));
  EXPECT_EQ(body["args"]["rewritten"], "1");
  EXPECT_EQ(body["headers"]["X-Rewritten"], "yes");
}

TEST_F(RedirectAuthTest, MethodAndBodyFollowTheStatus) {
  // Posts "abc" to a redirect with the given status and returns what /anything saw after it. 302
  // and 303 turn the POST into a GET, whereas 307 and 308 must repeat both method and body.
  auto post = [&](int status) {
    auto r = request(url("/redirect-to?url=/anything&status_code=" + std::to_string(status)));
    r.httpMethod = "POST";
    r.httpBody = Bytes{'a', 'b', 'c'};
    r.setValue("text/plain", "Content-Type");
    return json(run(r));
  };
  const auto seeOther = post(303);
  EXPECT_EQ(seeOther["method"], "GET");
  EXPECT_EQ(seeOther["data"], "");
  const auto found = post(302);
  EXPECT_EQ(found["method"], "GET");
  const auto temporary = post(307);
  EXPECT_EQ(temporary["method"], "POST");
  EXPECT_EQ(temporary["data"], "abc");
  const auto permanent = post(308);
  EXPECT_EQ(permanent["method"], "POST");
  EXPECT_EQ(permanent["data"], "abc");
}

TEST_F(RedirectAuthTest, AuthorizationIsDroppedAcrossOrigins) {
  // Same server and port, but named localhost where url() uses 127.0.0.1. The differing host alone
  // makes it another origin.
  const std::string other = "http://localhost:" + std::to_string(httpbin_->port()) + "/headers";
  auto r = request(url("/redirect-to?url=" + other));
  r.setValue("Bearer secret", "Authorization");
  r.setValue("kept", "X-Other");
  const auto crossed = json(run(r));
  EXPECT_FALSE(crossed["headers"].contains("Authorization"));
  // An ordinary field survives the crossing, so only the credentials are held back, not all custom
  // fields.
  EXPECT_EQ(crossed["headers"]["X-Other"], "kept");
  // A relative target stays on the same origin, and there Authorization must be kept.
  auto same = request(url("/redirect-to?url=/headers"));
  same.setValue("Bearer secret", "Authorization");
  EXPECT_EQ(json(run(same))["headers"]["Authorization"], "Bearer secret");
}

TEST_F(RedirectAuthTest, BasicChallengeWithCredentialAndFailureCounts) {
  delegate_->onChallenge =
      [](const URLAuthenticationChallenge&) -> RecordingDelegate::ChallengeAnswer {
    // Persistence none keeps the session from remembering the credential. Otherwise the
    // wrong-password run further down could be answered with this one and never be challenged.
    return {Disposition::useCredential,
            URLCredential::withUser("user", "passwd", URLCredentialPersistence::none)};
  };
  const auto ok = run(request(url("/basic-auth/user/passwd")));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(json(ok)["authenticated"], true);
  // The 401 that caused the challenge is not delivered as a response; it is reachable only through
  // the challenge's failureResponse.
  EXPECT_EQ(ok.events, (Events{"challenge:HTTPBasic", "response", "data", "metrics", "complete"}));
  ASSERT_EQ(ok.challenges.size(), 1u);
  const auto& space = ok.challenges[0].protectionSpace();
  EXPECT_EQ(space.realm(), "Fake Realm");
  EXPECT_EQ(space.host(), "127.0.0.1");
  EXPECT_EQ(space.port(), httpbin_->port());
  EXPECT_EQ(space.protocol(), "http");
  EXPECT_EQ(ok.challenges[0].previousFailureCount(), 0);
  EXPECT_EQ(std::dynamic_pointer_cast<const HTTPURLResponse>(ok.challenges[0].failureResponse())
                ->statusCode(),
            401);

  // A wrong password: asked again with a failure count, then refused.
  delegate_->onChallenge =
      [](const URLAuthenticationChallenge& c) -> RecordingDelegate::ChallengeAnswer {
    // The first challenge has count 0 and gets the wrong password; the second has count 1 and is
    // rejected. Rejecting hands the 401 to the caller as a normal response, so no error is
    // expected.
    if (c.previousFailureCount() > 0) return {Disposition::rejectProtectionSpace, std::nullopt};
    return {Disposition::useCredential,
            URLCredential::withUser("user", "wrong", URLCredentialPersistence::none)};
  };
  const auto refused = run(request(url("/basic-auth/user/passwd")));
  EXPECT_FALSE(refused.error);
  EXPECT_EQ(refused.status(), 401);
  ASSERT_EQ(refused.challenges.size(), 2u);
  EXPECT_EQ(refused.challenges[1].previousFailureCount(), 1);
  // The second challenge proposes the credential that has just failed.
  EXPECT_EQ(refused.challenges[1].proposedCredential()->user(), "user");

  delegate_->onChallenge =
      [](const URLAuthenticationChallenge&) -> RecordingDelegate::ChallengeAnswer {
    // Unlike a rejection, cancelling ends the task with an error, -999, even though the server did
    // answer.
    return {Disposition::cancelAuthenticationChallenge, std::nullopt};
  };
  EXPECT_EQ(run(request(url("/basic-auth/user/passwd"))).errorCode(), -999);
}

TEST_F(RedirectAuthTest, DigestChallenge) {
  delegate_->onChallenge =
      [](const URLAuthenticationChallenge& c) -> RecordingDelegate::ChallengeAnswer {
    // A second challenge would mean that the computed digest was refused; cancelling then turns it
    // into an error instead of offering the same password again.
    if (c.previousFailureCount() > 0)
      return {Disposition::cancelAuthenticationChallenge, std::nullopt};
    return {Disposition::useCredential,
            URLCredential::withUser("user", "passwd", URLCredentialPersistence::none)};
  };
  const auto ok = run(request(url("/digest-auth/auth/user/passwd")));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(json(ok)["authenticated"], true);
  ASSERT_EQ(ok.challenges.size(), 1u);
  EXPECT_EQ(ok.challenges[0].protectionSpace().authenticationMethod(),
            AuthenticationMethod::httpDigest);
}

TEST_F(RedirectAuthTest, DefaultHandlingUsesTheStoresDefaultCredentialOnce) {
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.urlCache = nullptr;
  // Host, port, protocol, realm and method have to match what the server's challenge reports, or
  // the stored credential is not found.
  const URLProtectionSpace space("127.0.0.1", httpbin_->port(), "http", "Fake Realm",
                                 std::string(AuthenticationMethod::httpBasic));
  configuration.urlCredentialStorage->setDefaultCredential(
      URLCredential::withUser("user", "passwd", URLCredentialPersistence::forSession), space);
  // The fixture's session has a different credential store, so this test makes its own. No
  // onChallenge is set, which leaves the challenge to default handling.
  auto session = URLSession::make(configuration, delegate_);
  auto task = session->dataTask(request(url("/basic-auth/user/passwd")));
  task->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*task));
  EXPECT_EQ(delegate_->record(*task).status(), 200);
  EXPECT_EQ(delegate_->record(*task).challenges.at(0).proposedCredential()->user(), "user");

  // A stored credential that fails is not tried a second time.
  configuration.urlCredentialStorage->setDefaultCredential(
      URLCredential::withUser("user", "stale", URLCredentialPersistence::forSession), space);
  // The session was made before the password was replaced, yet it sees the new one, since the
  // store is shared by pointer.
  auto stale = session->dataTask(request(url("/basic-auth/user/passwd")));
  stale->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(*stale));
  EXPECT_EQ(delegate_->record(*stale).status(), 401);
  // The first challenge is answered with the stale password; the second finds it already failed,
  // and the 401 is delivered.
  EXPECT_EQ(delegate_->record(*stale).challenges.size(), 2u);
  // TearDown invalidates only the fixture's session.
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace platform
