// Server trust decided by the delegate inside the TLS handshake, and default
// handling, against the nginx TLS fixture.
#include <gtest/gtest.h>

#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;
using Disposition = URLSessionAuthChallengeDisposition;

// The nginx fixture and its certificates serve the whole suite, while session and delegate are new
// for each test. Trust is decided once per connection, so a fresh session ensures that a test's
// first request goes through a handshake and its challenge.
class ServerTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = pexamo::test::NginxServer::shared(); }
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  }
  void TearDown() override { session_->invalidateAndCancel(); }

  // Waits for completion and returns the delegate's record. A failed wait is reported but doesn't
  // stop the test, so the record may then be incomplete.
  testing::TaskRecord run(URLRequest r) {
    auto task = session_->dataTask(std::move(r));
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }

  // Evaluates the server's trust against the test CA, as a pinning delegate
  // would; accepts only what passes.
  static RecordingDelegate::ChallengeAnswer evaluateWithTestCA(
      const URLAuthenticationChallenge& c) {
    const auto& space = c.protectionSpace();
    // Only server trust is judged here; any other kind of challenge is left to default handling.
    if (space.authenticationMethod() != AuthenticationMethod::serverTrust) {
      return {Disposition::performDefaultHandling, std::nullopt};
    }
    const auto trust = space.serverTrust();
    const auto ca = SecCertificate::createWithData(nginx_->certificates().caDer());
    // The test CA is not among the system's anchors, so without this line evaluation would fail
    // even for the right host.
    trust->setAnchorCertificates({ca});
    // Binds the evaluation to the host that was asked for. A certificate from the test CA that is
    // issued for another host therefore still fails.
    trust->setPolicies({SecPolicy::ssl(true, space.host())});
    // Cancelling surfaces as -999, which tells the delegate's refusal apart from the -1202 of
    // default handling.
    if (!trust->evaluate()) return {Disposition::cancelAuthenticationChallenge, std::nullopt};
    return {Disposition::useCredential, URLCredential::forTrust(trust)};
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
};

TEST_F(ServerTrustTest, DelegateAcceptsTheServerItTrusts) {
  delegate_->onChallenge = evaluateWithTestCA;
  const auto r = run(request(nginx_->httpsUrl("/headers")));
  EXPECT_FALSE(r.error) << (r.error ? r.error->description() : "");
  EXPECT_EQ(r.status(), 200);
  ASSERT_FALSE(r.events.empty());
  // The challenge comes first because it is raised during the handshake, before any request is
  // sent.
  EXPECT_EQ(r.events.front(), "challenge:ServerTrust");
  ASSERT_EQ(r.challenges.size(), 1u);
  const auto& space = r.challenges[0].protectionSpace();
  EXPECT_EQ(space.host(), "127.0.0.1");
  EXPECT_EQ(space.port(), nginx_->httpsPort());
  EXPECT_EQ(space.protocol(), "https");
  ASSERT_TRUE(space.serverTrust());
  EXPECT_EQ(space.serverTrust()->certificateChain().front()->subjectSummary(), "localhost");
  ASSERT_TRUE(r.metrics);
  EXPECT_TRUE(r.metrics->transactionMetrics.at(0).secureConnectionStartDate);
}

TEST_F(ServerTrustTest, EveryNewConnectionIsEvaluated) {
  delegate_->onChallenge = evaluateWithTestCA;
  for (int i = 0; i < 2; ++i) {
    auto r = request(nginx_->httpsUrl("/headers"));
    // Makes the server close the connection after its answer, so the second round needs another
    // handshake and is challenged again. On a kept connection it would see no challenge.
    r.setValue("close", "Connection");
    const auto record = run(r);
    EXPECT_EQ(record.status(), 200);
    EXPECT_EQ(record.challenges.size(), 1u) << i;
  }
}

TEST_F(ServerTrustTest, DelegateRejectsAndDefaultHandlingFailsUnknownRootsAndWrongHosts) {
  delegate_->onChallenge = evaluateWithTestCA;
  // The certificate comes from the CA the delegate accepts, so the host check alone causes this
  // failure.
  const auto wrongHost = run(request(nginx_->wrongHostHttpsUrl("/headers")));
  EXPECT_EQ(wrongHost.errorCode(), -999);
  EXPECT_FALSE(wrongHost.response);

  delegate_->onChallenge = nullptr;  // default handling: the system's anchors and the host
  // The first URL has the right host but an unknown root; the second is wrong on both counts. Both
  // end with -1202 and no "response" event, since the handshake never finished.
  for (const auto& url : {nginx_->httpsUrl("/headers"), nginx_->wrongHostHttpsUrl("/headers")}) {
    const auto r = run(request(url));
    EXPECT_EQ(r.errorCode(), -1202) << url;
    EXPECT_EQ(r.events, (Events{"challenge:ServerTrust", "metrics", "complete"})) << url;
    EXPECT_NE(r.error->localizedDescription().find("127.0.0.1"), std::string::npos);
  }

  // The same for a session without a delegate.
  auto bare = URLSession::make(URLSessionConfiguration::ephemeral());
  // Held by the handler: should the wait give up, the task still ends later.
  const auto code = std::make_shared<std::atomic<int>>(0);
  auto task = bare->dataTask(
      request(nginx_->httpsUrl("/headers")),
      [code](auto, auto, std::optional<Error> error) { *code = static_cast<int>(*error->code()); });
  task->resume();
  // Zero stands for "not ended yet"; the handler replaces it with the error's code.
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return code->load() != 0; }));
  EXPECT_EQ(code->load(), -1202);
}

TEST_F(ServerTrustTest, UndecidedTrustTimesOutAndInvalidationEndsTheWait) {
  // The delegate keeps the completion and never answers. It keeps it in
  // itself, not in this test: a challenge that comes after an early return
  // here still finds it (the session holds the delegate until invalidated).
  struct ParkingDelegate : RecordingDelegate {
    // Guards parked, which the delegate callback fills while the test runs on its own thread.
    std::mutex mutex;
    std::vector<ChallengeCompletion> parked;
    void didReceiveChallenge(URLSession& s, URLSessionTask& t, const URLAuthenticationChallenge& c,
                             ChallengeCompletion completion) override {
      // This override replaces the recorder's own handling, so the event has to be recorded here;
      // the wait for the pending task below depends on it.
      update(t, "challenge", [](auto&) {});
      std::lock_guard lock(mutex);
      parked.push_back(std::move(completion));
      (void)s;
      (void)c;
    }
  };
  auto delegate = std::make_shared<ParkingDelegate>();
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
  auto r = request(nginx_->httpsUrl("/headers"));
  // Bounds the time the handshake waits for an answer. When it runs out, the task reports a failed
  // secure connection, -1200, rather than the general timeout code -1001.
  r.timeoutInterval = 2;
  auto task = session->dataTask(r);
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion(*task));
  EXPECT_EQ(delegate->record(*task).errorCode(), -1200);

  auto pending = session->dataTask(request(nginx_->httpsUrl("/headers")));
  pending->resume();
  // Invalidation must hit a task that is already waiting for its trust decision, so the test first
  // waits for the challenge to be recorded.
  ASSERT_TRUE(delegate->waitFor(
      *pending, [](const testing::TaskRecord& rec) { return !rec.events.empty(); }));
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->waitForCompletion(*pending));
  EXPECT_EQ(delegate->record(*pending).errorCode(), -999);
  // Once invalidation has been reported, both tasks are over and the answers given below are
  // certain to be late.
  ASSERT_TRUE(delegate->waitForInvalidation());
  // A late answer changes nothing.
  std::lock_guard lock(delegate->mutex);
  // Holds the completions of the timed-out task as well as the cancelled one.
  for (auto& completion : delegate->parked) {
    completion(Disposition::performDefaultHandling, std::nullopt);
  }
}

TEST_F(ServerTrustTest, ClientCertificateFromTheDelegate) {
  const auto& files = nginx_->certificates().client();
  const auto certificate = SecCertificate::createWithPEM(pexamo::test::readFile(files.certificate));
  const auto key = secKeyFromPEM(pexamo::test::readFile(files.privateKey));
  const auto identity = SecIdentity::create(certificate, key);
  ASSERT_TRUE(identity);
  // Captured by reference, so the same hook can offer the identity first and withhold it later.
  bool present = true;
  delegate_->onChallenge =
      [&](const URLAuthenticationChallenge& c) -> RecordingDelegate::ChallengeAnswer {
    if (c.protectionSpace().authenticationMethod() == AuthenticationMethod::clientCertificate) {
      if (!present) return {Disposition::performDefaultHandling, std::nullopt};
      return {Disposition::useCredential,
              URLCredential::withIdentity(identity, {}, URLCredentialPersistence::forSession)};
    }
    // The server's trust still has to be accepted: that challenge comes first in the handshake,
    // and the one for the client certificate follows.
    return evaluateWithTestCA(c);
  };
  const auto accepted = run(request(nginx_->clientCertificateHttpsUrl("/headers")));
  EXPECT_FALSE(accepted.error);
  EXPECT_EQ(accepted.status(), 200);
  EXPECT_EQ(accepted.events.front(), "challenge:ServerTrust");
  EXPECT_EQ(accepted.events.at(1), "challenge:ClientCertificate");

  present = false;
  auto fresh = request(nginx_->clientCertificateHttpsUrl("/headers"));
  fresh.setValue("close", "Connection");
  // The old session may still hold the identity, stored for the session, and a connection that was
  // accepted with it. A new session has neither, so the server has to ask again.
  session_->invalidateAndCancel();
  session_ = URLSession::make(URLSessionConfiguration::ephemeral(), delegate_);
  // Default handling goes on without a certificate. The handshake itself succeeds, so the refusal
  // arrives as an HTTP status and not as a task error.
  const auto refused = run(fresh);
  EXPECT_EQ(refused.status(), 400);  // nginx's answer to a missing certificate
}

}  // namespace
}  // namespace platform
