// The "App Store" sign-in while the browser has not come back: the window's
// "Cancel" control, the time limit, a second "Sign In" that replaces the
// first, and a switch to "Varnel Mobile" that abandons it. The token goes to
// the test run's real keyring (under a schema of this test's own), and
// secret-tool is the user's view of what was stored.
#include <unistd.h>

#include <QMetaObject>
#include <QTest>
#include <atomic>
#include <chrono>

#include "app/keychain_client_store.h"
#include "keychain/keychain_client.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/process.h"

namespace pexamo::window_test {
namespace {

// What a cancelled browser sign-in reports.
const QString kUserCancelAlert = QString::fromUtf8(
    "The operation couldn\u2019t be completed. (pexamo.WebAuthenticationSession.Error error 0.)");

class WindowSignIn : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    static std::atomic<int> counter{0};
    schema_ = "org.pexamo.test.window-sign-in-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++);
    keychainStore_ =
        std::make_shared<KeychainClientStore>(std::make_shared<keychain::KeychainClient>(
            std::string(), platform::keychain::Keychain(schema_)));
    browser_->holdPages = true;
  }
  void TearDown() override {
    WindowTest::TearDown();
    (void)pexamo::test::runCommand({"secret-tool", "clear", "xdg:schema", schema_});
    (void)pexamo::test::runCommand(
        {"secret-tool", "clear", "service", "varnel-auth", "access-group", accountAccessGroup()});
  }

  // The token as secret-tool finds it in the keyring; nullopt when there is none.
  std::optional<std::string> storedToken() {
    const auto lookup = pexamo::test::runCommand({"secret-tool", "lookup", "xdg:schema", schema_,
                                                  "account", std::string(kLegacySessionTokenKey)});
    if (lookup.exitCode != 0 || lookup.stdoutText.empty()) return std::nullopt;
    return lookup.stdoutText;
  }

  // Clicks "Sign In" and waits until the sign-in waits for the browser, which
  // holds the page: the left column shows the spinner and "Cancel".
  void startHeldSignIn() {
    click(item("signInButton"));
    ASSERT_TRUE(waitFor([&] { return model().isWaitingForBrowser(); }));
    ASSERT_TRUE(waitFor([&] { return isShown("cancelSignInButton"); }));
    EXPECT_TRUE(model().isLoading());
    EXPECT_TRUE(isShown("loadingIndicator"));
    EXPECT_EQ(browser_->opened().size(), 1u);
  }

  // The end of a cancelled sign-in: the pane back, the alert, nothing stored.
  void expectEndedAsCancelled() {
    ASSERT_TRUE(waitFor([&] { return model().isError(); }));
    settle();
    EXPECT_FALSE(model().isLoading());
    EXPECT_FALSE(model().isWaitingForBrowser());
    EXPECT_FALSE(model().isAuthenticated());
    EXPECT_EQ(model().errorDescription(), kUserCancelAlert);
    EXPECT_TRUE(isShown("signInPane"));
    EXPECT_FALSE(isShown("cancelSignInButton"));
    EXPECT_THAT(visibleTexts(), testing::Contains(kUserCancelAlert));
    EXPECT_EQ(storedToken(), std::nullopt);
    // Nothing went to the customer API: the browser never came back.
    EXPECT_EQ(server_->requests().size(), 0u);
  }

  // The account library's session as secret-tool finds it, in this test's
  // access group; nullopt when there is none.
  std::optional<std::string> storedAccountSession() {
    const auto lookup = pexamo::test::runCommand({"secret-tool", "lookup", "service", "varnel-auth",
                                                  "account", "com.varnel.active-session",
                                                  "access-group", accountAccessGroup()});
    if (lookup.exitCode != 0 || lookup.stdoutText.empty()) return std::nullopt;
    return lookup.stdoutText;
  }

  std::string schema_;
};

TEST_F(WindowSignIn, CancelEndsAWaitingSignInAsCancelled) {
  launch(/*signedIn=*/false);
  startHeldSignIn();
  click(item("cancelSignInButton"));
  expectEndedAsCancelled();
  // A callback arriving after all is nobody's any more: still nothing stored.
  browser_->finishLastPage();
  ASSERT_TRUE(waitFor([&] { return browser_->lastHandoff != -1; }));
  settle();
  EXPECT_FALSE(model().isAuthenticated());
  EXPECT_EQ(storedToken(), std::nullopt);
}

TEST_F(WindowSignIn, TheTimeLimitEndsAWaitingSignInAsCancelled) {
  signInTimeLimit_ = std::chrono::seconds(3);
  launch(/*signedIn=*/false);
  startHeldSignIn();
  // Nothing but the limit ends it.
  ASSERT_TRUE(waitFor([&] { return !model().isLoading(); }, 30000));
  expectEndedAsCancelled();
}

TEST_F(WindowSignIn, ASecondSignInReplacesTheFirstSilently) {
  launch(/*signedIn=*/false);
  startHeldSignIn();
  // "Sign In" once more, as the pane's button does.
  ASSERT_TRUE(QMetaObject::invokeMethod(&model(), "startLogIn"));
  ASSERT_TRUE(waitFor([&] { return browser_->opened().size() == 2; }));
  // The replaced attempt has ended (its task is gone) without a word.
  ASSERT_TRUE(waitFor([&] { return model().runningTaskCount() == 1; }));
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_TRUE(model().isLoading());
  EXPECT_TRUE(model().isWaitingForBrowser());
  EXPECT_TRUE(isShown("loadingIndicator"));
  EXPECT_TRUE(isShown("cancelSignInButton"));
  EXPECT_FALSE(isShown("signInPane"));

  browser_->finishLastPage();
  ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }));
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_FALSE(model().isWaitingForBrowser());
  EXPECT_TRUE(isShown("settingsForm"));
  EXPECT_EQ(browser_->lastHandoff, static_cast<int>(HandoffResult::delivered));
  const auto token = storedToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "session-token-1");
  EXPECT_EQ(server_->requests().size(), 3u);
}

// Switching to "Varnel Mobile" abandons the waiting "App Store" sign-in at
// once and without a word: no "Cancel" under that flow's spinners, nothing
// when the abandoned attempt's time limit passes, nothing stored for it.
TEST_F(WindowSignIn, SwitchingToVarnelMobileEndsAWaitingSignInSilently) {
  accountServer_ = std::make_shared<pexamo::test::AccountApiServer>();
  signInTimeLimit_ = std::chrono::seconds(8);
  launch(/*signedIn=*/false);
  const auto limitPassed = std::chrono::steady_clock::now() + signInTimeLimit_;
  startHeldSignIn();

  click(item("distributor_modern"));
  ASSERT_TRUE(waitFor([&] { return model().activationFlow() == ActivationFlow::modern; }));
  ASSERT_TRUE(waitFor([&] { return !model().isLoading() && isShown("signInPane"); }));
  // The abandoned attempt's task has ended, and the browser waits no more.
  ASSERT_TRUE(waitFor([&] { return model().runningTaskCount() == 0; }));
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_FALSE(model().isWaitingForBrowser());
  EXPECT_FALSE(std::static_pointer_cast<BrowserWebAuthenticator>(webAuthenticator_)->isWaiting());

  // Signing in to "Varnel Mobile" through the browser.
  const auto signInToVarnelMobile = [&] {
    const std::size_t pages = browser_->opened().size();
    click(item("signInButton"));
    ASSERT_TRUE(waitFor([&] { return browser_->opened().size() == pages + 1; }));
    EXPECT_EQ(browser_->opened().back().rfind(accountServer_->baseURL() + "/oauth-authorize?", 0),
              0u);
    browser_->finishLastPage();
    ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }, 20000));
    EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  };
  signInToVarnelMobile();

  // A log-out held at the account API keeps the spinner up past the abandoned
  // attempt's time limit: no "Cancel" under it, and neither the limit nor
  // anything else ends the spinner before the log-out does.
  accountServer_->scriptHeld("/v1/logout", 200, "{}");
  click(item("logOutButton"));
  ASSERT_TRUE(waitFor([&] { return model().isLoading(); }));
  bool cancelShown = false;
  bool spinnerEnded = false;
  bool alertShown = false;
  waitFor(
      [&] {
        cancelShown = cancelShown || isShown("cancelSignInButton");
        spinnerEnded = spinnerEnded || !model().isLoading() || !isShown("loadingIndicator");
        alertShown = alertShown || model().isError();
        return std::chrono::steady_clock::now() > limitPassed + std::chrono::seconds(1);
      },
      30000);
  EXPECT_FALSE(cancelShown);
  EXPECT_FALSE(spinnerEnded);
  EXPECT_FALSE(alertShown) << model().errorDescription().value_or("").toStdString();
  accountServer_->release();
  ASSERT_TRUE(waitFor([&] { return !model().isLoading(); }, 20000));
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_EQ(accountServer_->requests("/v1/logout").size(), 1u);

  signInToVarnelMobile();
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_TRUE(isShown("settingsForm"));
  EXPECT_FALSE(isShown("cancelSignInButton"));
  EXPECT_FALSE(visibleTexts().contains(kUserCancelAlert));

  // The keyring holds the "Varnel Mobile" session only; the customer API
  // never heard of the abandoned attempt.
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_TRUE(storedAccountSession().has_value());
  EXPECT_EQ(server_->requests().size(), 0u);
}

}  // namespace
}  // namespace pexamo::window_test
