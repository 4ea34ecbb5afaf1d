// The "Varnel Mobile" flow end to end through the account library, the real
// Secret Service and the app's account storage directory, against the local
// account API stand-in. The test plays the browser: it takes the page handed
// to the opener, loads it from the stand-in and delivers the 302's target to
// the view model's open-URL handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>
#include <QString>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account_storage_directory.h"
#include "app/url_opener.h"
#include "app/varnel_account_service.h"
#include "app/view_model.h"
#include "auth/errors.h"
#include "tests/support/account_api_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace pexamo {
namespace {

using pexamo::test::AccountApiServer;

// Records the pages it is asked to open (from the account library's queue).
class RecordingBrowser final : public URLOpener {
 public:
  // The library calls this on its own queue while the test thread reads the list, hence the lock.
  // The page is recorded before the answer is given, so a refused page is listed too.
  bool open(const std::string& url) override {
    const std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return willOpen;
  }
  // Returns a copy taken under the lock, so a caller can hold on to its elements while a later
  // open() appends.
  std::vector<std::string> opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
  }

  // The answer open() gives. Set it before logIn() starts, because open() reads it on the
  // library's queue.
  bool willOpen = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class VarnelMobileFlowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = AccountApiServer::shared(); }

  // The server is shared by the whole suite, while the tests expect exact request counts such as
  // one /v1/token, so it is reset before each model is built.
  void SetUp() override {
    server_->reset();
    model = makeModel();
  }

  // Each call builds a separate model over the same settings file and browser, so a second call
  // can stand for a relaunch of the app.
  std::unique_ptr<ViewModel> makeModel() {
    ViewModelDependencies d;
    d.settings = std::make_unique<QSettings>(
        QString::fromStdString((dir.path() / "settings.ini").string()), QSettings::IniFormat);
    d.settings->setValue(QString::fromLatin1(kActivationFlowDefaultsKey), QStringLiteral("modern"));
    d.urlOpener = browser;
    // The account API and the redirect base point at the local server. The other hosts end in
    // .invalid, a reserved name that does not resolve, so a stray request cannot reach a real
    // service.
    d.endpoints = [](Environment) {
      return Endpoints{.desktopSignInBaseURL = "https://signin.test.invalid",
                       .customerApiBaseURL = "https://api.test.invalid",
                       .accountApiBaseURL = server_->baseURL(),
                       .redirectBaseURL = server_->baseURL(),
                       .mobileLinkHost = "link.test.invalid"};
    };
    d.hardwareUUID = [] { return std::string("HW-UUID"); };
    d.oauthClientID = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
    // The account service and the storage directory are the app's defaults.
    return std::make_unique<ViewModel>(std::move(d));
  }

  // Pumps the main queue until the task is done, as blocking on it here would keep main-queue work
  // from running. get() then hands over the result or rethrows the task's exception, which the
  // failing-browser test relies on.
  template <class T>
  T run(const platform::Task<T>& task) {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return task.isDone(); }))
        << "the task did not finish";
    return task.get();
  }
  // For the start... methods, which hand back no task to wait for: the model's count of running
  // tasks must fall to zero instead.
  void settle() {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model->runningTaskCount() == 0; }))
        << "view tasks did not finish";
  }

  // Loads the page the library opened and hands its redirect to the window.
  void playBrowser() {
    const auto opened = browser->opened();
    // The recording is not cleared between calls, so this helper fits one sign-in per test.
    ASSERT_EQ(opened.size(), 1u);
    const auto reply = AccountApiServer::fetch("GET", opened.front());
    // The fetch must stop at the redirect itself, because its target is meant for the model and
    // not for an HTTP client.
    ASSERT_EQ(reply.status, 302);
    const auto location = reply.headers.find("location");
    ASSERT_NE(location, reply.headers.end());
    model->startHandleOpenURL(QString::fromStdString(location->second));
    settle();
  }

  static std::shared_ptr<AccountApiServer> server_;
  // Members are destroyed in reverse order, so the model goes first, while the directory with its
  // settings file and the browser still exist. Keep the model last.
  pexamo::test::TempDir dir{"pexamo-wiring"};
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::unique_ptr<ViewModel> model;
};

std::shared_ptr<AccountApiServer> VarnelMobileFlowTest::server_;

TEST_F(VarnelMobileFlowTest, BrowserSignInCodeLinkAndLogOut) {
  run(model->reloadAuthenticationState());
  EXPECT_FALSE(model->isAuthenticated());

  // This task ends once the page has been handed to the opener. Loading is over by then, but the
  // session is still missing.
  run(model->logIn());
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated()) << "only the redirect completes the sign-in";
  const auto opened = browser->opened();
  ASSERT_EQ(opened.size(), 1u);
  // rfind with position 0 can match at index 0 and nowhere else, so a result of 0 means "starts
  // with".
  EXPECT_EQ(opened.front().rfind(server_->baseURL() + "/oauth-authorize?", 0), 0u)
      << opened.front();
  EXPECT_NE(opened.front().find("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"), std::string::npos);
  EXPECT_NE(opened.front().find("com.brumor.marketplace.ios.eu"), std::string::npos);

  // Must be set before the page is loaded: the redirect then carries this code, and the token
  // request below can be matched to it.
  server_->setNextCode("code-from-browser");
  playBrowser();
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  EXPECT_TRUE(model->isAuthenticated());
  const auto exchange = server_->requests("/v1/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_NE(exchange[0].body.find("code-from-browser"), std::string::npos);

  // The session lives in the app's private storage directory.
  const auto storage = accountStorageDirectory();
  struct stat info {};
  ASSERT_EQ(::stat(storage.c_str(), &info), 0);
  // The mask drops the file type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A new service (as after a relaunch) finds the stored session.
  {
    // The first model is still alive, but this one shares no session object with it, so being
    // authenticated has to come from storage.
    const auto relaunched = makeModel();
    run(relaunched->reloadAuthenticationState());
    EXPECT_TRUE(relaunched->isAuthenticated());
  }
  run(model->refreshAuthenticationState());
  EXPECT_TRUE(model->isAuthenticated());

  // Both identifiers are needed before the refresh starts: the bundle identifier becomes the
  // scheme of the QR link, the client identifier goes into the request body.
  model->setVendorAppBundleIdentifier("com.example.app");
  model->setVendorAppClientIdentifier("11111111-2222-4333-8444-555555555555");
  model->startChildSessionAuthCodeRefresh();
  settle();
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  const auto code = model->childSessionAuthCode(ActivationFlow::modern);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->rfind("child-", 0), 0u) << *code;
  EXPECT_EQ(model->qrCodeURL(),
            QString::fromStdString("com.example.app://link.test.invalid/unlock?" + *code +
                                   "&activation_type=qr_desktop"));
  const auto vend = server_->requests("/v1/auth_code");
  ASSERT_EQ(vend.size(), 1u);
  EXPECT_EQ(vend[0].headers.at("authorization").rfind("Bearer access-", 0), 0u);
  EXPECT_NE(vend[0].body.find("11111111-2222-4333-8444-555555555555"), std::string::npos);
  EXPECT_NE(vend[0].body.find("\"device_id\":\"HW-UUID\""), std::string::npos) << vend[0].body;

  run(model->logOut(ActivationFlow::modern));
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_EQ(server_->requests("/v1/logout").size(), 1u);
  // Asks again after the log-out, so that a session that merely vanished from the view would show
  // up here.
  run(model->refreshAuthenticationState());
  EXPECT_FALSE(model->isAuthenticated());
}

TEST_F(VarnelMobileFlowTest, RedirectsThatAreNotTheSignInsCallbackAreReported) {
  run(model->reloadAuthenticationState());
  // No sign-in is pending for the first; the others are no callback at all.
  for (const char* url : {"com.brumor.marketplace.ios.eu://auth/callback?code=x",
                          "https://example.test/auth/callback?code=x", "not a url at all"}) {
    // Clears the error of the previous round, so each URL has to raise its own.
    model->setIsError(false);
    model->startHandleOpenURL(QString::fromUtf8(url));
    settle();
    EXPECT_TRUE(model->isError()) << url;
    EXPECT_FALSE(model->isAuthenticated()) << url;
  }
  // Even the well-formed callback with code=x must not be exchanged while no sign-in is pending.
  EXPECT_TRUE(server_->requests("/v1/token").empty());
}

TEST_F(VarnelMobileFlowTest, ABrowserThatCannotOpenFailsTheSignIn) {
  browser->willOpen = false;
  run(model->reloadAuthenticationState());
  try {
    run(model->logIn());
    // Reached when logIn() did not throw. The failure is not fatal, so the state checks after the
    // catch still run.
    ADD_FAILURE() << "the sign-in succeeded without a browser";
  } catch (const varnel::auth::AuthenticationServiceError& error) {
    EXPECT_EQ(error.kind(), varnel::auth::AuthenticationServiceError::Kind::failToOpenBrowser);
  }
  // The loading flag has to be cleared on the error path as well.
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());
}

}  // namespace
}  // namespace pexamo
