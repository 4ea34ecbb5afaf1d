// The "App Store" flow end to end against the local stand-in of the customer
// API: the desktop sign-in page's redirect, the four requests as they go over
// the wire, and the stand-in itself (used by the sessions that send the
// requests through the HTTP library).
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/browser_web_authenticator.h"
#include "platform/dispatch/dispatch.h"
#include "tests/app/loopback_transport.h"
#include "tests/app/view_model_fakes.h"
#include "tests/support/customer_api_server.h"

namespace pexamo::testing_fakes {
namespace {

using pexamo::test::CustomerApiServer;
using pexamo::test::loopbackHttpRequest;

// "http://127.0.0.1:<port><target>" split into port and target.
std::pair<std::uint16_t, std::string> splitLoopbackURL(const std::string& url) {
  // rfind from position 0 is a prefix test. A mismatch is recorded but doesn't stop the function,
  // since a fatal assertion can't be used where a value is returned.
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  return loopbackURLParts(url);
}

// Plays the default browser: loads the page and follows its redirect back to
// the app the way the desktop would, as a URL the app receives.
class LoopbackBrowser final : public URLOpener {
 public:
  // The page is fetched before this returns; anything but a 302 with a Location header counts as a
  // page that couldn't be opened. The callback is queued on the main queue, not delivered from
  // inside this call, so the queue has to be pumped before the app sees it.
  bool open(const std::string& url) override {
    opened.push_back(url);
    const auto [port, target] = splitLoopbackURL(url);
    const auto reply = loopbackHttpRequest(port, "GET", target);
    const auto location = reply.headers.find("location");
    if (reply.status != 302 || location == reply.headers.end()) return false;
    platform::dispatch::Queue::main()->async(
        [this, callback = location->second] { deliver(QString::fromStdString(callback)); });
    return true;
  }
  // Set after construction, because the model it delivers to needs this browser first. It is read
  // when the queued block runs, not when the block is queued.
  std::function<void(QString)> deliver;
  std::vector<std::string> opened;
};

// A client on a thread of its own whose reply the stand-in holds. However
// the test ends (a failed assertion returns early), the reply is let go and
// the thread joined before the test's locals that it writes are gone.
class HeldClient final {
 public:
  HeldClient(CustomerApiServer& server, std::function<void()> request)
      : server_(server), thread_(std::move(request)) {}
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;
  ~HeldClient() { releaseAndJoin(); }

  // The release has to come first: the thread is blocked on the held reply, so joining before it
  // would never return. The joinable() check lets the destructor run after an explicit call.
  void releaseAndJoin() {
    server_.release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  CustomerApiServer& server_;
  std::thread thread_;
};

class CustomerApiStubTest : public ViewModelTest {
 protected:
  // Builds a model with the real authenticator and request client, so only the browser, the
  // transport and the keychain are test doubles. The lambdas capture the fixture, which outlives
  // the models because these are locals of the tests.
  std::unique_ptr<ViewModel> stubbedModel() {
    ViewModelDependencies d;
    d.settings = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    d.keychain = keychain;
    d.customerApi = std::make_shared<RequestingCustomerApiClient>(
        std::make_shared<LoopbackTransport>(), [this] { return server.baseURL(); });
    d.urlOpener = browser;
    d.webAuthenticator = std::make_shared<BrowserWebAuthenticator>(browser);
    d.endpoints = [this](Environment environment) {
      Endpoints endpoints = testEndpoints(environment);
      endpoints.desktopSignInBaseURL = server.baseURL();
      endpoints.customerApiBaseURL = server.baseURL();
      return endpoints;
    };
    d.sessionTokenFacts = [] { return kTestFacts; };
    auto model = std::make_unique<ViewModel>(std::move(d));
    // A raw pointer to the model: no page may be opened, and no callback may still be queued, once
    // the returned model is gone.
    browser->deliver = [target = model.get()](QString url) { target->startHandleOpenURL(url); };
    return model;
  }

  CustomerApiServer server;
  std::shared_ptr<LoopbackBrowser> browser = std::make_shared<LoopbackBrowser>();
};

TEST_F(CustomerApiStubTest, AppStoreFlowOverTheWire) {
  // The blank and the plus are easily confused in a query string. They must come through the
  // redirect unchanged and reach the exchange request as "acc ess+1".
  server.setSignInResult("acc ess+1", "dev@example.test");
  const auto model = stubbedModel();
  run(model->reloadAuthenticationState());
  run(model->logIn());
  EXPECT_EQ(browser->opened, std::vector<std::string>{server.baseURL() + "/auth-desktop"});
  EXPECT_TRUE(model->isAuthenticated());
  // The stored token is the id from the second reply, not the auth token from the first, which
  // serves only to obtain it.
  EXPECT_EQ(keychain->items.at(std::string(kLegacySessionTokenKey)), "session-token-1");

  model->setVendorAppBundleIdentifier("com.example.app");
  model->startChildSessionAuthCodeRefresh();
  // The refresh hands back no task to run, so the model has to settle before the link is read.
  settle(*model);
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/unlock?child-code-1&activation_type=qr_desktop");

  run(model->logOut(ActivationFlow::legacy));
  EXPECT_FALSE(model->isAuthenticated());

  const auto requests = server.requests();
  // Five and not four, because the browser's page load is recorded too. The indexes below rely on
  // this order: page, exchange, session token, child code, revocation.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /auth-desktop");

  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /v5/auth_by_access_token");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            nlohmann::json::parse(R"({"access_token":"acc ess+1"})"));

  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /v5/token");
  // Comparing parsed JSON leaves key order free. "auth-token-1" is the id from the previous reply;
  // the other five values come from kTestFacts.
  EXPECT_EQ(nlohmann::json::parse(requests[2].body), nlohmann::json::parse(R"({
      "auth_token": "auth-token-1", "hardware_uuid": "HW-UUID", "host_name": "host",
      "host_user_name": "user", "os_locale": "en_US", "os_version": "12.0.0"})"));

  EXPECT_EQ(requests[3].method + " " + requests[3].path, "POST /v5/ios_auth_token");
  EXPECT_EQ(requests[3].headers.at("authorization"), "AuthToken session-token-1");
  EXPECT_EQ(requests[3].body, "");
  // With no body to describe, no content type may be sent either.
  EXPECT_EQ(requests[3].headers.count("content-type"), 0u);

  EXPECT_EQ(requests[4].method + " " + requests[4].path, "DELETE /v5/token/session-token-1");
  EXPECT_EQ(requests[4].body, "");
}

TEST_F(CustomerApiStubTest, TokensThatAreNoPathSegmentStayOneSegment) {
  // The scripted id becomes the session token, and signing out then puts it into the DELETE path.
  // Unencoded, its slash would add a segment, "?" would start a query and "#" would cut off the
  // rest.
  server.enqueueReply("POST /v5/token", 200,
                      R"({"data":{"id":"a/b?c#d e%","type":"session_token"}})");
  const auto model = stubbedModel();
  run(model->logIn());
  run(model->logOut(ActivationFlow::legacy));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().path, "/v5/token/a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(requests.back().query, "");
}

TEST_F(CustomerApiStubTest, ServerFailuresReachTheAlert) {
  // Each script serves one request. The first sign-in stops at the 503 and never asks for a
  // session token, so the second script stays queued for the second sign-in, whose exchange gets
  // the default reply.
  server.enqueueReply("POST /v5/auth_by_access_token", 503, R"({"error":"down"})");
  server.enqueueReply("POST /v5/token", 200, R"({"data":{"id":"only-id"}})");
  const auto model = stubbedModel();
  run(model->reloadAuthenticationState());
  model->startLogIn();
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model->isError(); }));
  // The error flag can be up while the sign-in is still finishing; isLoading() is dependable only
  // after settling.
  settle(*model);
  EXPECT_EQ(model->errorDescription(), "Response status code was unacceptable: 503.");
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());

  // A reply without "type" does not decode, although "type" is not used.
  model->setIsError(false);
  // The flag was cleared first because the wait below polls it and would otherwise end at once on
  // the first failure.
  model->startLogIn();
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model->isError(); }));
  settle(*model);
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_FALSE(model->isAuthenticated());
}

TEST(CustomerApiStub, DefaultsScriptsAndRecords) {
  CustomerApiServer server;
  auto reply = loopbackHttpRequest(server.port(), "POST", "/v5/ios_auth_token");
  EXPECT_EQ(reply.status, 401);
  reply = loopbackHttpRequest(server.port(), "POST", "/v5/ios_auth_token", "",
                              {{"Authorization", "AuthToken "}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(platform::coding::JSONDecoder().decode<TokenResponse>(reply.body),
            (TokenResponse{{"child-code-1", "ios_auth_token"}}));

  // The star stands for whatever token ends the path. The script is spent on the first DELETE, so
  // the second gets the default 204.
  server.enqueueReply("DELETE /v5/token/*", 500, "boom", "text/plain");
  EXPECT_EQ(loopbackHttpRequest(server.port(), "DELETE", "/v5/token/x").status, 500);
  EXPECT_EQ(loopbackHttpRequest(server.port(), "DELETE", "/v5/token/x").status, 204);
  EXPECT_EQ(loopbackHttpRequest(server.port(), "GET", "/v5/unknown").status, 404);
  // The refused, the failed and the unknown request count as well: two POSTs, two DELETEs and one
  // GET.
  EXPECT_EQ(server.requests().size(), 5u);

  server.reset();
  EXPECT_TRUE(server.requests().empty());
  reply = loopbackHttpRequest(server.port(), "GET", "/auth-desktop");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.headers.at("location"),
            "varnel://auth?access_token=access-token-1&user_email=developer%40example.test");
}

// A held reply is recorded on arrival and sent on release; other requests,
// to the same route too, are answered meanwhile.
TEST(CustomerApiStub, HeldRepliesWaitForTheirRelease) {
  CustomerApiServer server;
  server.enqueueHeldReply("POST /v5/token", 200,
                          R"({"data":{"id":"held","type":"session_token"}})");
  std::optional<pexamo::test::HttpReply> held;
  std::atomic<bool> answered{false};
  // Must stay below held and answered: locals are destroyed in reverse order, so the thread is
  // joined while both still exist.
  HeldClient client(server, [&] {
    held = loopbackHttpRequest(server.port(), "POST", "/v5/token");
    answered = true;
  });
  // Waiting for the arrival makes sure the client thread has taken the held reply. Otherwise the
  // request below could take it and block this thread, which is the one that has to release it.
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return server.requests().size() == 1; }));
  const auto other = loopbackHttpRequest(server.port(), "POST", "/v5/token");
  EXPECT_EQ(platform::coding::JSONDecoder().decode<TokenResponse>(other.body).data.id,
            "session-token-1");
  // answered is atomic because the client thread may still be running here; held needs no such
  // care, being read only after the join.
  EXPECT_FALSE(answered);
  client.releaseAndJoin();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(platform::coding::JSONDecoder().decode<TokenResponse>(held->body).data.id, "held");
}

}  // namespace
}  // namespace pexamo::testing_fakes
