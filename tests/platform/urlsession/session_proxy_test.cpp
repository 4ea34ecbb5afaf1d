// Requests through HTTP proxies that demand Basic or Digest authentication: plain
// HTTP forwarded in absolute form to httpbin, HTTPS through a CONNECT tunnel
// to nginx. The proxy peer logs each request line it gets with the
// Proxy-Authorization value it carried, so the tests see what reached it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/urlsession/url_error.h"
#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/fixtures.h"
#include "tests/support/loopback_socket.h"

namespace platform {
namespace {

using testing::RecordingDelegate;
using testing::request;
using Events = std::vector<std::string>;
using Disposition = URLSessionAuthChallengeDisposition;
using Answer = RecordingDelegate::ChallengeAnswer;

// Both peers get this pair on their command line and proxyCredential() answers with it.
// kProxyToken is its encoded form and has to change whenever either half does.
constexpr std::string_view kProxyUser = "proxy-user";
constexpr std::string_view kProxyPassword = "proxy-secret";
// base64("proxy-user:proxy-secret")
constexpr std::string_view kProxyToken = "Basic cHJveHktdXNlcjpwcm94eS1zZWNyZXQ=";

// The servers and proxies live for the whole suite, while each test gets its own delegate, session
// and log mark. The Basic proxy's log therefore holds earlier tests' requests too, and tests
// compare newProxyLog() rather than proxyLog().
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    httpbin_ = pexamo::test::HttpbinServer::shared();
    nginx_ = pexamo::test::NginxServer::shared();
    // Comes before the proxies, since both take a log path inside it as an argument.
    logDir_ = std::make_unique<pexamo::test::TempDir>("proxy-log");
    proxy_ = std::make_unique<pexamo::test::PythonServer>(pexamo::test::PythonServerOptions{
        .script = "peers/forwarding_proxy.py",
        .arguments = {"--user", std::string(kProxyUser), "--password", std::string(kProxyPassword),
                      "--realm", "Test Proxy", "--log", (*logDir_ / "requests.log").string()},
        .name = "forwarding-proxy"});
    // Logs to a file of its own, so requests through this proxy don't show up in newProxyLog(),
    // which reads requests.log only.
    digestProxy_ = std::make_unique<pexamo::test::PythonServer>(pexamo::test::PythonServerOptions{
        .script = "peers/forwarding_proxy.py",
        .arguments = {"--user", std::string(kProxyUser), "--password", std::string(kProxyPassword),
                      "--realm", "Digest Proxy", "--scheme", "digest", "--log",
                      (*logDir_ / "digest.log").string()},
        .name = "digest-proxy"});
  }
  // The proxies go before the directory they write their logs to.
  static void TearDownTestSuite() {
    digestProxy_.reset();
    proxy_.reset();
    logDir_.reset();
  }

  // The delegate must exist before makeSession(), which hands it to the session, and the mark is
  // taken before the test sends anything.
  void SetUp() override {
    delegate_ = std::make_shared<RecordingDelegate>();
    logMark_ = proxyLog().size();
    session_ = makeSession(proxies());
  }
  // Covers only the session from SetUp(). A test that calls makeSession() itself invalidates that
  // session itself.
  void TearDown() override { session_->invalidateAndCancel(); }

  // A negative port selects the Basic proxy's, which is known only once the peer runs; any other
  // value is used as given. One host and port serve both schemes, so http and https requests reach
  // the same peer.
  static URLSessionProxyConfiguration proxies(int port = -1) {
    URLSessionProxyConfiguration p;
    p.httpEnable = p.httpsEnable = true;
    p.httpProxy = p.httpsProxy = "127.0.0.1";
    p.httpPort = p.httpsPort = port < 0 ? proxy_->port() : port;
    return p;
  }
  // Also repoints storage_, so after a second call storage_ belongs to the newer session and no
  // longer to session_.
  std::shared_ptr<URLSession> makeSession(std::optional<URLSessionProxyConfiguration> p) {
    auto configuration = URLSessionConfiguration::ephemeral();
    // Without a cache, a repeated GET of the same URL has to go through the proxy again instead of
    // being answered locally.
    configuration.urlCache = nullptr;
    configuration.connectionProxyDictionary = std::move(p);
    // The pointer is kept because tests store credentials after the session is made and expect
    // that session to find them.
    storage_ = configuration.urlCredentialStorage;
    return URLSession::make(configuration, delegate_);
  }

  testing::TaskRecord run(URLRequest r) { return run(*session_, std::move(r)); }
  // Waits on and reads from the current delegate_, so the session must have been made while that
  // delegate was set. A task that does not complete in time marks the test as failed, but its
  // record is still returned.
  testing::TaskRecord run(URLSession& session, URLRequest r) {
    auto task = session.dataTask(std::move(r));
    task->resume();
    EXPECT_TRUE(delegate_->waitForCompletion(*task));
    return delegate_->record(*task);
  }

  // The proxy's log lines ("request line<TAB>Proxy-Authorization or -").
  static std::vector<std::string> proxyLog() {
    // A log that cannot be opened reads as no lines, which gives a mark of 0.
    std::ifstream in(*logDir_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines logged since this test began.
  std::vector<std::string> newProxyLog() const {
    auto lines = proxyLog();
    // Relies on the log only growing: with a mark of 5 and 8 lines now, the last 3 remain.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logMark_));
    return lines;
  }

  // The space a challenge from the Basic proxy must equal. The realm repeats the peer's --realm
  // argument, and the final true makes it a proxy's space and not that of a server at the same
  // address.
  static URLProtectionSpace proxySpace(std::string_view type, int port = -1) {
    return URLProtectionSpace("127.0.0.1", port < 0 ? proxy_->port() : port, std::string(type),
                              "Test Proxy", std::string(AuthenticationMethod::httpBasic), true);
  }
  // Session persistence lets the session remember the credential after it has been used, which one
  // test checks through storage_.
  static URLCredential proxyCredential(std::string_view password = kProxyPassword) {
    return URLCredential::withUser(std::string(kProxyUser), std::string(password),
                                   URLCredentialPersistence::forSession);
  }
  // Answers proxy challenges with `password` and server trust with the test CA.
  static std::function<Answer(const URLAuthenticationChallenge&)> answeringProxy(
      std::string password = std::string(kProxyPassword)) {
    // The password is captured by value because the delegate keeps this function after
    // answeringProxy() has returned. An HTTPS task can ask about both the proxy and the server's
    // certificate, so the two kinds are told apart here.
    return [password](const URLAuthenticationChallenge& c) -> Answer {
      const auto& space = c.protectionSpace();
      if (space.authenticationMethod() == AuthenticationMethod::serverTrust) return trustTestCA(c);
      if (space.isProxy()) return {Disposition::useCredential, proxyCredential(password)};
      return {Disposition::performDefaultHandling, std::nullopt};
    };
  }
  static Answer trustTestCA(const URLAuthenticationChallenge& c) {
    const auto& space = c.protectionSpace();
    const auto trust = space.serverTrust();
    // The test CA signs nginx's certificate, so it has to be set as the anchor, along with the
    // policy for the challenged host, before evaluate() is called. A chain that fails evaluation
    // cancels the task instead of yielding a credential.
    trust->setAnchorCertificates({SecCertificate::createWithData(nginx_->certificates().caDer())});
    trust->setPolicies({SecPolicy::ssl(true, space.host())});
    if (!trust->evaluate()) return {Disposition::cancelAuthenticationChallenge, std::nullopt};
    return {Disposition::useCredential, URLCredential::forTrust(trust)};
  }
  // HTTPS tasks also record the server trust challenge, so the plain size of r.challenges would
  // count more than the proxy's questions.
  static std::vector<URLAuthenticationChallenge> proxyChallenges(const testing::TaskRecord& r) {
    std::vector<URLAuthenticationChallenge> out;
    for (const auto& c : r.challenges) {
      if (c.protectionSpace().isProxy()) out.push_back(c);
    }
    return out;
  }

  static inline std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  static inline std::unique_ptr<pexamo::test::TempDir> logDir_;
  static inline std::unique_ptr<pexamo::test::PythonServer> proxy_;
  static inline std::unique_ptr<pexamo::test::PythonServer> digestProxy_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<URLSession> session_;
  // Credential storage of the session that makeSession() made last.
  std::shared_ptr<URLCredentialStorage> storage_;
  // Number of lines in the Basic proxy's log when the test began.
  std::size_t logMark_ = 0;
};

TEST_F(ProxyTest, ForwardingProxyChallengeIsAnsweredWithTheProxysSpace) {
  delegate_->onChallenge = answeringProxy();
  const std::string target = httpbin_->url("/headers");
  const auto r = run(request(target));
  EXPECT_FALSE(r.error) << r.error->description();
  EXPECT_EQ(r.status(), 200);
  // The answered 407 produces no response event of its own; it is visible only as the challenge's
  // failure response.
  EXPECT_EQ(r.events, (Events{"challenge:HTTPBasic", "response", "data", "metrics", "complete"}));
  ASSERT_EQ(r.challenges.size(), 1u);
  const auto& challenge = r.challenges[0];
  EXPECT_EQ(challenge.protectionSpace(), proxySpace(ProxyType::http));
  EXPECT_TRUE(challenge.protectionSpace().isProxy());
  // Basic sends the password in a form anyone on the wire can decode, so this space must not count
  // as secure. The Digest test expects the opposite.
  EXPECT_FALSE(challenge.protectionSpace().receivesCredentialSecurely());
  EXPECT_EQ(challenge.previousFailureCount(), 0);
  EXPECT_FALSE(challenge.proposedCredential());
  const auto failure =
      std::dynamic_pointer_cast<const HTTPURLResponse>(challenge.failureResponse());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->statusCode(), 407);

  // The request goes out bare first and is repeated with the credential only after the challenge.
  // Both lines carry the full URL, the form used towards a forwarding proxy.
  EXPECT_EQ(newProxyLog(),
            (std::vector<std::string>{"GET " + target + " HTTP/1.1\t-",
                                      "GET " + target + " HTTP/1.1\t" + std::string(kProxyToken)}));
  // httpbin echoes the headers it received, so a field missing here was not passed on to the
  // origin server.
  const auto body = nlohmann::json::parse(r.text(), nullptr, false);
  EXPECT_FALSE(body["headers"].contains("Proxy-Authorization")) << r.text();
}

// The two schemes differ when the credential is refused: over plain HTTP the proxy's 407 becomes
// the task's response with no error, while a tunnel that never opens leaves no response (status 0)
// and an error.
TEST_F(ProxyTest, DigestProxyChallengeIsAnsweredForBothSchemes) {
  struct Case {
    std::string url;
    std::string type;
    int okStatus;
    int refusedStatus;
    int refusedError;
  };
  const std::vector<Case> cases = {
      {httpbin_->url("/get"), std::string(ProxyType::http), 200, 407, 0},
      {nginx_->httpsUrl("/headers"), std::string(ProxyType::https), 200, 0, -1013},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto session = makeSession(proxies(digestProxy_->port()));
    delegate_->onChallenge = answeringProxy();
    const auto ok = run(*session, request(c.url));
    EXPECT_EQ(ok.status(), c.okStatus) << (ok.error ? ok.error->description() : "");
    const auto challenges = proxyChallenges(ok);
    ASSERT_EQ(challenges.size(), 1u);
    const auto& space = challenges[0].protectionSpace();
    EXPECT_EQ(space.authenticationMethod(), AuthenticationMethod::httpDigest);
    EXPECT_EQ(space.realm(), "Digest Proxy");
    EXPECT_EQ(space.protocol(), c.type);
    EXPECT_EQ(space.port(), digestProxy_->port());
    // Digest sends a hash computed from the password, not the password itself.
    EXPECT_TRUE(space.receivesCredentialSecurely());

    // The first proxy challenge gets a wrong password and the next, with a failure count of 1, is
    // rejected. That makes exactly two proxy challenges, even though the same session was answered
    // correctly just before.
    delegate_->onChallenge = [](const URLAuthenticationChallenge& challenge) -> Answer {
      if (!challenge.protectionSpace().isProxy()) return trustTestCA(challenge);
      if (challenge.previousFailureCount() > 0) return {Disposition::rejectProtectionSpace, {}};
      return {Disposition::useCredential, proxyCredential("wrong")};
    };
    const auto refused = run(*session, request(c.url));
    EXPECT_EQ(refused.status(), c.refusedStatus);
    EXPECT_EQ(refused.errorCode(), c.refusedError);
    ASSERT_EQ(proxyChallenges(refused).size(), 2u);
    EXPECT_EQ(proxyChallenges(refused)[1].previousFailureCount(), 1);
    session->invalidateAndCancel();
  }
}

// Each case answers the first challenge with a wrong password and the second with its own
// disposition. Rejecting and default handling both let the 407 through as an ordinary response;
// cancelling ends the task with an error and no response.
TEST_F(ProxyTest, WrongProxyPasswordCountsFailuresAndEndsAsTheDispositionSays) {
  struct Case {
    Disposition second;
    int status;     // of the final response, 0 for none
    int errorCode;  // 0 for none
  };
  const Case cases[] = {
      {Disposition::rejectProtectionSpace, 407, 0},
      {Disposition::performDefaultHandling, 407, 0},
      {Disposition::cancelAuthenticationChallenge, 0, -999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.second));
    delegate_->onChallenge = [&c](const URLAuthenticationChallenge& challenge) -> Answer {
      if (challenge.previousFailureCount() > 0) return {c.second, std::nullopt};
      return {Disposition::useCredential, proxyCredential("wrong")};
    };
    const auto r = run(request(httpbin_->url("/get")));
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.errorCode(), c.errorCode);
    ASSERT_EQ(r.challenges.size(), 2u);
    EXPECT_EQ(r.challenges[1].previousFailureCount(), 1);
    // The second challenge proposes the credential that has just failed, so a delegate can see
    // what was refused.
    ASSERT_TRUE(r.challenges[1].proposedCredential());
    EXPECT_EQ(r.challenges[1].proposedCredential()->password(), "wrong");
  }
}

// The stored credentials differ from the challenged space in one respect at a time: port, proxy
// type, or being a server's space. Only the exact match may be used; a near match must leave the
// 407 standing.
TEST_F(ProxyTest, DefaultHandlingTakesOnlyThisProxysStoredCredential) {
  struct Case {
    std::string name;
    URLProtectionSpace storedFor;
    int status;
  };
  const std::vector<Case> cases = {
      {"this proxy", proxySpace(ProxyType::http), 200},
      {"another proxy port", proxySpace(ProxyType::http, proxy_->port() + 1), 407},
      {"the proxy's https type", proxySpace(ProxyType::https), 407},
      {"a server at the proxy's address",
       URLProtectionSpace("127.0.0.1", proxy_->port(), "http", "Test Proxy",
                          std::string(AuthenticationMethod::httpBasic)),
       407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede makeSession(), which binds the session to whatever delegate_ holds at that
    // moment.
    delegate_ = std::make_shared<RecordingDelegate>();  // default handling throughout
    auto session = makeSession(proxies());
    storage_->setDefaultCredential(proxyCredential(), c.storedFor);
    const auto r = run(*session, request(httpbin_->url("/get")));
    EXPECT_EQ(r.status(), c.status);
    ASSERT_FALSE(r.challenges.empty());
    // The challenge is raised even when storage has a match. The stored credential arrives as the
    // proposal, which default handling then uses.
    EXPECT_EQ(r.challenges[0].proposedCredential().has_value(), c.status == 200);
    session->invalidateAndCancel();
  }
}

// The proxy asks first, because the request cannot reach httpbin until the proxy accepts it. That
// gives three logged requests: bare, with the proxy's credential, and again with the server's
// credential added after httpbin's own challenge.
TEST_F(ProxyTest, ProxyAndServerCredentialsEachAnswerTheirOwnChallenge) {
  delegate_->onChallenge = [](const URLAuthenticationChallenge& c) -> Answer {
    // Ends the task after one failed answer, so a credential sent to the wrong party cannot cause
    // endless retries.
    if (c.previousFailureCount() > 0) return {Disposition::cancelAuthenticationChallenge, {}};
    if (c.protectionSpace().isProxy()) return {Disposition::useCredential, proxyCredential()};
    return {Disposition::useCredential,
            URLCredential::withUser("user", "passwd", URLCredentialPersistence::forSession)};
  };
  const auto r = run(request(httpbin_->url("/basic-auth/user/passwd")));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(r.text(), nullptr, false)["authenticated"], true);
  ASSERT_EQ(r.challenges.size(), 2u);
  EXPECT_TRUE(r.challenges[0].protectionSpace().isProxy());
  EXPECT_FALSE(r.challenges[1].protectionSpace().isProxy());
  EXPECT_EQ(r.challenges[1].protectionSpace().port(), httpbin_->port());
  // Every request after the first carried the proxy's credential, never the server's.
  const auto log = newProxyLog();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].substr(log[i].find('\t') + 1), kProxyToken) << log[i];
  }
  // A credential the session remembered answers the next task at once.
  EXPECT_EQ(storage_->credentials(proxySpace(ProxyType::http)).count(std::string(kProxyUser)), 1u);
}

TEST_F(ProxyTest, ProxyCredentialIsNotCarriedAcrossARedirectToAnotherOrigin) {
  delegate_->onChallenge = answeringProxy();
  // This is the same httpbin under another host name, which is enough to make it a different
  // origin from 127.0.0.1.
  const std::string other = "http://localhost:" + std::to_string(httpbin_->port()) + "/get";
  const auto r = run(request(httpbin_->url("/redirect-to?url=" + other)));
  EXPECT_EQ(r.status(), 200);
  const auto challenges = proxyChallenges(r);
  ASSERT_EQ(challenges.size(), 2u);
  // The challenge after the redirect starts a new count; the credential accepted before it is not
  // treated as a failure.
  EXPECT_EQ(challenges[1].previousFailureCount(), 0);
  const auto log = newProxyLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "GET " + other + " HTTP/1.1\t-");
  EXPECT_EQ(log[3], "GET " + other + " HTTP/1.1\t" + std::string(kProxyToken));
}

TEST_F(ProxyTest, TunnelChallengeIsAnsweredAndNothingOfItReachesTheServer) {
  delegate_->onChallenge = answeringProxy();
  auto r = request(nginx_->httpsUrl("/headers"));
  // A field of the caller's own does not get through either.
  r.setValue("Basic c3RvbGVuOnNlY3JldA==", "Proxy-Authorization");
  const auto record = run(r);
  EXPECT_FALSE(record.error) << record.error->description();
  EXPECT_EQ(record.status(), 200);
  const auto challenges = proxyChallenges(record);
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].protectionSpace(), proxySpace(ProxyType::https));
  EXPECT_EQ(std::dynamic_pointer_cast<const HTTPURLResponse>(challenges[0].failureResponse())
                ->statusCode(),
            407);
  std::string received = record.text();
  // Header names may arrive in any case, so the echo is lowered before searching. The cast to
  // unsigned char is needed because tolower() is undefined for negative values.
  for (auto& ch : received) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(received.find("proxy-authorization"), std::string::npos) << record.text();
  // Shows that the echo really contains the request; without this, the absence of the field above
  // would prove nothing.
  EXPECT_NE(received.find("get /headers"), std::string::npos) << record.text();

  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(nginx_->httpsPort()) + " HTTP/1.1\t";
  // The dash on the first CONNECT also shows that the caller's own field was dropped and not sent
  // to the proxy.
  EXPECT_EQ(newProxyLog(),
            (std::vector<std::string>{connect + "-", connect + std::string(kProxyToken)}));
}

// Unlike a forwarded request, where rejecting leaves the 407 as the response, a refused tunnel
// never passes the proxy's reply on as the server's: all three dispositions end in an error.
TEST_F(ProxyTest, UnansweredTunnelChallengeFailsWithoutAResponse) {
  struct Case {
    Disposition disposition;
    int errorCode;
  };
  for (const auto& c : {Case{Disposition::rejectProtectionSpace, -1013},
                        Case{Disposition::performDefaultHandling, -1013},
                        Case{Disposition::cancelAuthenticationChallenge, -999}}) {
    SCOPED_TRACE(static_cast<int>(c.disposition));
    delegate_->onChallenge = [&c](const URLAuthenticationChallenge& challenge) -> Answer {
      if (!challenge.protectionSpace().isProxy()) return trustTestCA(challenge);
      return {c.disposition, std::nullopt};
    };
    const auto r = run(request(nginx_->httpsUrl("/headers")));
    EXPECT_EQ(r.errorCode(), c.errorCode);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.events.front(), "challenge:HTTPBasic");
  }
}

TEST_F(ProxyTest, SchemeWithoutAnEnabledProxyGoesDirect) {
  // The proxy's host and port stay filled in for http, so the enable flag alone has to turn it
  // off.
  URLSessionProxyConfiguration httpsOnly = proxies();
  httpsOnly.httpEnable = false;
  auto session = makeSession(httpsOnly);
  auto r = request(httpbin_->url("/headers"));
  r.setValue("Basic c3RvbGVuOnNlY3JldA==", "Proxy-Authorization");
  const auto record = run(*session, r);
  EXPECT_EQ(record.status(), 200);
  EXPECT_TRUE(record.challenges.empty());
  const auto body = nlohmann::json::parse(record.text(), nullptr, false);
  EXPECT_FALSE(body["headers"].contains("Proxy-Authorization")) << record.text();
  // An empty log shows that the request went straight to httpbin.
  EXPECT_TRUE(newProxyLog().empty());
  session->invalidateAndCancel();
}

TEST_F(ProxyTest, ProxyThatCannotBeUsedFailsTheTask) {
  // A bound socket that does not listen: connections to it are refused.
  pexamo::test::LoopbackSocket closed;
  sockaddr_in address = pexamo::test::loopbackAddress(0);
  // Binding to port 0 lets the system pick a free port, and getsockname() reads back which one.
  // The socket stays open for the whole test, so nothing else can take the port and start
  // accepting.
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int closedPort = ntohs(address.sin_port);

  auto badHost = proxies();
  // Begins with the real proxy's address and keeps its port, so code that cut the name at the
  // slash would reach the proxy and leave a line in its log.
  badHost.httpProxy = badHost.httpsProxy = "127.0.0.1/evil@";
  auto noPort = proxies();
  noPort.httpPort = noPort.httpsPort = 0;
  struct Case {
    std::string name;
    URLSessionProxyConfiguration proxies;
    std::string url;
    int errorCode;
  };
  const std::vector<Case> cases = {
      {"refused, http", proxies(closedPort), httpbin_->url("/get"), -1004},
      {"refused, https", proxies(closedPort), nginx_->httpsUrl("/headers"), -1004},
      {"host that is no host", badHost, httpbin_->url("/get"), -1004},
      {"no port", noPort, nginx_->httpsUrl("/headers"), -1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = makeSession(c.proxies);
    const auto r = run(*session, request(c.url));
    EXPECT_EQ(r.errorCode(), c.errorCode);
    EXPECT_FALSE(r.response);
    session->invalidateAndCancel();
  }
  // Has to be checked before the tunnel request below, which does reach the proxy.
  EXPECT_TRUE(newProxyLog().empty());

  // The proxy refuses to open a tunnel to a host outside loopback.
  delegate_->onChallenge = answeringProxy();
  // This goes through session_ and the working proxy. The one challenge is answered, and the
  // refusal that follows must be reported like a failed connection, not as another authentication
  // failure.
  const auto refused = run(request("https://example.invalid/"));
  EXPECT_EQ(refused.errorCode(), -1004);
  EXPECT_EQ(proxyChallenges(refused).size(), 1u);
}

}  // namespace
}  // namespace platform
