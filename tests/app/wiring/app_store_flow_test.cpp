// The "App Store" flow end to end through the HTTP library's default session
// and the real Secret Service, against the local customer API stand-in, whose
// desktop sign-in page plays the browser's redirect.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/browser_web_authenticator.h"
#include "app/keychain_client_store.h"
#include "app/pneumatic_customer_api_client.h"
#include "app/url_opener.h"
#include "app/view_model.h"
#include "net/core/pn_error.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/customer_api_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace pexamo {
namespace {

using pexamo::test::CustomerApiServer;
using pexamo::test::loopbackHttpRequest;

// Loads the page it is given from the loopback stand-in and delivers the
// redirect's target to the app as a URL the desktop opened with it.
class LoopbackBrowser final : public URLOpener {
 public:
  explicit LoopbackBrowser(std::uint16_t port) : port_(port) {}

  bool open(const std::string& url) override {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    if (url.rfind(prefix, 0) != 0) return false;
    opened.push_back(url);
    const auto reply = loopbackHttpRequest(port_, "GET", url.substr(prefix.size()));
    const auto location = reply.headers.find("location");
    if (reply.status != 302 || location == reply.headers.end()) return false;
    // Queued rather than called here, so open() has returned to its caller before the redirect
    // arrives. The block runs only while a test pumps the main queue.
    platform::dispatch::Queue::main()->async(
        [this, target = location->second] { deliver(QString::fromStdString(target)); });
    return true;
  }

  // Set by makeModel(). It must hold a target before a queued redirect runs, as calling an empty
  // std::function throws.
  std::function<void(QString)> deliver;
  // Filled before the page is requested, so it also holds addresses whose reply was no redirect.
  // Refused addresses are left out.
  std::vector<std::string> opened;

 private:
  std::uint16_t port_;
};

// The server, browser, keychain and settings directory are shared by all models a test makes; only
// the view model is replaced.
class AppStoreFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    // The keyring outlives the process, so a token left by an interrupted run has to go before the
    // model can read it.
    keychain->remove(kLegacySessionTokenKey);
    model = makeModel();
  }
  void TearDown() override {
    // The model goes first, so that it can't use the keychain after the token is removed.
    model.reset();
    keychain->remove(kLegacySessionTokenKey);
  }

  // Each call reads the same settings file and keychain, so a second model stands for another
  // launch of the app.
  std::unique_ptr<ViewModel> makeModel() {
    ViewModelDependencies d;
    d.settings = std::make_unique<QSettings>(
        QString::fromStdString((dir.path() / "settings.ini").string()), QSettings::IniFormat);
    d.keychain = keychain;
    // The client of the app's defaults, only pointed at the stand-in.
    d.customerApi = makePneumaticCustomerApiClient([this] { return server.baseURL(); });
    d.urlOpener = browser;
    d.webAuthenticator = std::make_shared<BrowserWebAuthenticator>(browser);
    d.endpoints = [this](Environment) {
      return Endpoints{.desktopSignInBaseURL = server.baseURL(),
                       .customerApiBaseURL = server.baseURL(),
                       .accountApiBaseURL = "https://account.test.invalid",
                       .redirectBaseURL = "https://redirect.test.invalid",
                       .mobileLinkHost = "link.test.invalid"};
    };
    d.hardwareUUID = [] { return std::string("HW-UUID"); };
    d.sessionTokenFacts = [] {
      return SessionTokenFacts{"HW-UUID", "host", "user", "en_US", "12.0.0"};
    };
    d.accountStorageDirectory = [this] { return dir.path() / "Auth"; };
    auto made = std::make_unique<ViewModel>(std::move(d));
    // Redirects go to the model made last, held by plain pointer: a sign-in has to finish while
    // that model is alive.
    browser->deliver = [target = made.get()](QString url) { target->startHandleOpenURL(url); };
    return made;
  }

  // Pumps the main queue until the task is done, because the coroutines resume there and a
  // blocking wait would stop them. get() then returns the value or rethrows what the task threw,
  // which the tests of failures rely on.
  template <class T>
  T run(const platform::Task<T>& task) {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return task.isDone(); }))
        << "the task did not finish";
    return task.get();
  }
  // For the start... calls, which hand back no task to wait for: waits until the model counts no
  // running tasks.
  void settle() {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model->runningTaskCount() == 0; }))
        << "view tasks did not finish";
  }
  void signIn() {
    run(model->reloadAuthenticationState());
    run(model->logIn());
    ASSERT_TRUE(model->isAuthenticated());
  }

  // Declaration order matters: the browser's initializer reads the server's port, and the model,
  // declared last, is destroyed before what it uses.
  pexamo::test::TempDir dir{"pexamo-wiring"};
  CustomerApiServer server;
  std::shared_ptr<LoopbackBrowser> browser = std::make_shared<LoopbackBrowser>(server.port());
  std::shared_ptr<KeychainClientStore> keychain = std::make_shared<KeychainClientStore>();
  std::unique_ptr<ViewModel> model;
};

TEST_F(AppStoreFlowTest, SignInCodeLinkAndLogOutOverTheWire) {
  // The space and the plus sign are characters that URL decoding can change; the exchange request
  // below must carry them intact.
  server.setSignInResult("acc ess+1", "dev@example.test");
  signIn();
  EXPECT_EQ(browser->opened, std::vector<std::string>{server.baseURL() + "/auth-desktop"});
  EXPECT_EQ(keychain->getString(kLegacySessionTokenKey), "session-token-1");

  // Another launch finds the token in the keyring and is signed in at once.
  {
    // This launch sends no request of its own, which the total of five below confirms.
    const auto relaunched = makeModel();
    run(relaunched->reloadAuthenticationState());
    EXPECT_TRUE(relaunched->isAuthenticated());
  }

  model->setVendorAppBundleIdentifier("com.example.app");
  model->startChildSessionAuthCodeRefresh();
  settle();
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  EXPECT_EQ(model->childSessionAuthCode(ActivationFlow::legacy), "child-code-1");
  // The bundle identifier becomes the link's scheme, and the child code from the reply opens its
  // query.
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/unlock?child-code-1&activation_type=qr_desktop");

  run(model->logOut(ActivationFlow::legacy));
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_EQ(keychain->getString(kLegacySessionTokenKey), std::nullopt);

  const auto requests = server.requests();
  // Fatal on a mismatch, since the checks below index into the list.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /auth-desktop");

  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /v5/auth_by_access_token");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  // Compared as parsed JSON, so key order and spacing don't matter.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            nlohmann::json::parse(R"({"access_token":"acc ess+1"})"));

  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /v5/token");
  EXPECT_EQ(requests[2].headers.at("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[2].body), nlohmann::json::parse(R"({
      "auth_token": "auth-token-1", "hardware_uuid": "HW-UUID", "host_name": "host",
      "host_user_name": "user", "os_locale": "en_US", "os_version": "12.0.0"})"));

  // No parameters: no body, no query, no JSON content type; only the one header.
  EXPECT_EQ(requests[3].method + " " + requests[3].path, "POST /v5/ios_auth_token");
  EXPECT_EQ(requests[3].headers.at("authorization"), "AuthToken session-token-1");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(requests[3].query, "");
  // The header may be missing altogether; only the JSON type is ruled out.
  const auto type = requests[3].headers.find("content-type");
  if (type != requests[3].headers.end()) {
    EXPECT_NE(type->second, "application/json");
  }

  // The token to revoke travels in the path, so no authorization header is expected.
  EXPECT_EQ(requests[4].method + " " + requests[4].path, "DELETE /v5/token/session-token-1");
  EXPECT_EQ(requests[4].body, "");
  EXPECT_EQ(requests[4].headers.count("authorization"), 0u);
}

// The library's own texts reach the alert unchanged, and never a token.
TEST_F(AppStoreFlowTest, FailuresKeepTheLibrarysErrors) {
  signIn();

  // The body names the token on purpose: the exact text expected below shows that the reply isn't
  // quoted in the alert.
  server.enqueueReply("POST /v5/ios_auth_token", 404, R"({"error":"session-token-1 unknown"})");
  model->setVendorAppBundleIdentifier("com.example.app");
  model->startChildSessionAuthCodeRefresh();
  settle();
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->errorDescription(), "Response status code was unacceptable: 404.");

  // A reply whose content type the request does not accept fails validation.
  server.enqueueReply("POST /v5/ios_auth_token", 200, "session-token-1", "text/plain");
  // Cleared first, so that the flag checked below can only come from the second refresh.
  model->setIsError(false);
  model->startChildSessionAuthCodeRefresh();
  settle();
  EXPECT_TRUE(model->isError());
  ASSERT_TRUE(model->errorDescription());
  EXPECT_FALSE(model->errorDescription()->contains(QStringLiteral("session-token-1")))
      << model->errorDescription()->toStdString();

  // A revocation the server refuses still removes the local copies.
  server.enqueueReply("DELETE /v5/token/*", 500, "{}");
  EXPECT_THROW(run(model->logOut(ActivationFlow::legacy)), pneumatic::PNError);
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(keychain->getString(kLegacySessionTokenKey), std::nullopt);
}

// Through the client directly: a reply lacking "type" is a decoding failure,
// and every operation resumes on the main queue's thread.
TEST_F(AppStoreFlowTest, ClientDecodesStrictlyAndCompletesOnTheMainQueue) {
  const auto client = makePneumaticCustomerApiClient([this] { return server.baseURL(); });
  server.enqueueReply("POST /v5/auth_by_access_token", 200, R"({"data":{"id":"only-id"}})");
  try {
    run(client->requestAccessTokenExchange("acc"));
    ADD_FAILURE() << "a reply without type decoded";
  } catch (const pneumatic::PNError& error) {
    EXPECT_TRUE(error.isResponseSerializationError()) << error.description();
  }

  bool onMain = false;
  // The client and flag are parameters, not captures: a coroutine keeps its parameters in its
  // frame, while captures would die with this temporary lambda.
  const auto task = [](std::shared_ptr<CustomerApiClient> c, bool& flag) -> platform::Task<void> {
    co_await c->revokeSessionToken("t");
    // Read after the co_await, so it tells where the coroutine was resumed, not where it started.
    flag = platform::dispatch::Queue::main()->isCurrent();
  }(client, onMain);
  run(task);
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace pexamo
