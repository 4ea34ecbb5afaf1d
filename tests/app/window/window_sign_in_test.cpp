// The "App Store" sign-in while the browser has not come back: the window's
// "Cancel" control, the time limit, a second "Sign In" that replaces the
// first, and a switch to "Varnel Mobile" that abandons it; then what the
// browser or the customer API sends back for an attempt that nobody waits for
// any more. The token goes to the test run's real keyring (under a schema of
// this test's own), and secret-tool is the user's view of what was stored.
#include <unistd.h>

#include <QMetaObject>
#include <QTest>
#include <algorithm>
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
    // A test that stopped early must not leave a sign-in or a log-out
    // waiting on a held reply while the window waits for its tasks: one
    // still waiting when the window goes would resume into its destroyed
    // view model.
    if (server_) server_->release();
    if (accountServer_) accountServer_->release();
    // (The account library's items go in WindowTest::TearDown.)
    WindowTest::TearDown();
    (void)pexamo::test::runCommand({"secret-tool", "clear", "xdg:schema", schema_});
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

  // The requests that reached the customer API's own routes (the sign-in
  // page, which the browser loads from the same stand-in, aside).
  // The calls to the customer API (its routes are under /v5/). The stub's
  // port is a loopback port like any other, and other requests have reached
  // it while the suite ran (seen once: "POST /ocsp" and
  // "GET /intermediate.crl", which nothing of the application sends; the
  // revocation tests' clients do, to servers of their own on loopback ports).
  std::vector<std::string> customerApiRequests() {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) {
      if (request.path.rfind("/v5/", 0) == 0) out.push_back(request.method + " " + request.path);
    }
    return out;
  }
  bool customerApiReceived(const std::string& route) {
    const auto requests = customerApiRequests();
    return std::find(requests.begin(), requests.end(), route) != requests.end();
  }

  // Picks a distributor with its segment and waits until its state shows.
  void chooseDistributor(const QString& rawValue) {
    click(item("distributor_" + rawValue));
    ASSERT_TRUE(waitFor([&] { return model().activationFlowRawValue() == rawValue; }));
    ASSERT_TRUE(waitFor([&] { return !model().isLoading() && isShown("signInPane"); }));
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

// The browser finishes an "App Store" sign-in page after nobody waits for it
// any more. Its redirect comes back the way every URL does, and is dropped:
// no alert (the "Varnel Mobile" library never sees it), nothing stored, no
// token exchanged, and the window stays as it was.
enum class LeftBy { switchingToVarnelMobile, switchingThereAndBack, cancel };

void PrintTo(LeftBy leftBy, std::ostream* out) {
  switch (leftBy) {
    case LeftBy::switchingToVarnelMobile:
      *out << "AfterSwitchingToVarnelMobile";
      return;
    case LeftBy::switchingThereAndBack:
      *out << "AfterSwitchingThereAndBack";
      return;
    case LeftBy::cancel:
      *out << "AfterCancel";
      return;
  }
}

class WindowLateCallback : public WindowSignIn, public testing::WithParamInterface<LeftBy> {};

TEST_P(WindowLateCallback, IsDroppedWithoutAWord) {
  accountServer_ = std::make_shared<pexamo::test::AccountApiServer>();
  launch(/*signedIn=*/false);
  startHeldSignIn();
  switch (GetParam()) {
    case LeftBy::switchingToVarnelMobile:
      chooseDistributor("modern");
      break;
    case LeftBy::switchingThereAndBack:
      chooseDistributor("modern");
      chooseDistributor("legacy");
      break;
    case LeftBy::cancel:
      click(item("cancelSignInButton"));
      ASSERT_TRUE(waitFor([&] { return isShown("errorAlertOk"); }));
      click(item("errorAlertOk"));
      ASSERT_TRUE(waitFor([&] { return !isShown("errorAlertTitle"); }));
      break;
  }
  settle();
  ASSERT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  const auto description = model().errorDescription();
  const QString flow = model().activationFlowRawValue();
  const auto before = visibleTexts();

  browser_->finishLastPage();
  ASSERT_TRUE(waitFor([&] { return browser_->lastHandoff != -1; }));
  EXPECT_EQ(browser_->lastHandoff, static_cast<int>(HandoffResult::delivered));
  // Anything the URL set off would have started by now; give it time to show.
  QTest::qWait(500);
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_EQ(model().errorDescription(), description);
  EXPECT_FALSE(isShown("errorAlertTitle"));
  EXPECT_EQ(model().activationFlowRawValue(), flow);
  EXPECT_FALSE(model().isAuthenticated());
  EXPECT_FALSE(model().isLoading());
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_EQ(visibleTexts(), before);
  EXPECT_EQ(storedToken(), std::nullopt);
  EXPECT_EQ(storedAccountSession(), std::nullopt);
  EXPECT_THAT(customerApiRequests(), testing::IsEmpty());
  EXPECT_THAT(accountServer_->requests(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowLateCallback,
                         testing::Values(LeftBy::switchingToVarnelMobile,
                                         LeftBy::switchingThereAndBack, LeftBy::cancel),
                         [](const testing::TestParamInfo<LeftBy>& info) {
                           return testing::PrintToString(info.param);
                         });

// The browser has come back and the attempt's token exchange is held at the
// customer API when the developer changes the flow or signs in once more.
// When the held answer comes, only the newest attempt of the chosen flow has
// written the keyring: the stale one stores nothing, overwrites nothing and
// sends nothing further.
struct HeldExchangeCase {
  const char* name;
  std::string heldRoute;  // the first attempt's request that waits
  std::string heldReply;
  bool signInAgain;  // else: switch to "Varnel Mobile"

  friend void PrintTo(const HeldExchangeCase& row, std::ostream* out) { *out << row.name; }
};

class WindowHeldExchange : public WindowSignIn,
                           public testing::WithParamInterface<HeldExchangeCase> {};

TEST_P(WindowHeldExchange, OnlyTheNewestAttemptOfTheChosenFlowStoresItsToken) {
  const HeldExchangeCase& row = GetParam();
  accountServer_ = std::make_shared<pexamo::test::AccountApiServer>();
  customerApiOverHttpLibrary_ = true;
  launch(/*signedIn=*/false);
  server_->enqueueHeldReply(row.heldRoute, 200, row.heldReply);
  startHeldSignIn();
  browser_->finishLastPage();
  ASSERT_TRUE(waitFor([&] { return customerApiReceived(row.heldRoute); }));
  EXPECT_TRUE(model().isLoading());
  EXPECT_FALSE(model().isWaitingForBrowser());

  if (row.signInAgain) {
    // "Sign In" once more, as the pane's button does; this attempt goes
    // through while the first one's answer is still held.
    ASSERT_TRUE(QMetaObject::invokeMethod(&model(), "startLogIn"));
    ASSERT_TRUE(waitFor([&] { return browser_->opened().size() == 2; }));
    browser_->finishLastPage();
    ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }));
    ASSERT_EQ(storedToken(), "session-token-1");
  } else {
    chooseDistributor("modern");
  }
  // Only the held attempt is left.
  ASSERT_TRUE(waitFor([&] { return model().runningTaskCount() == 1; }));
  const std::size_t requestsBefore = customerApiRequests().size();
  const bool authenticated = model().isAuthenticated();

  server_->release();
  ASSERT_TRUE(waitFor([&] { return model().runningTaskCount() == 0; }, 20000));
  // The stale attempt's next request, had there been one, would be on its way.
  QTest::qWait(500);
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_EQ(model().isAuthenticated(), authenticated);
  EXPECT_FALSE(model().isLoading());
  EXPECT_EQ(customerApiRequests().size(), requestsBefore);
  if (row.signInAgain) {
    EXPECT_EQ(storedToken(), "session-token-1");
    EXPECT_TRUE(isShown("settingsForm"));
  } else {
    EXPECT_EQ(storedToken(), std::nullopt);
    EXPECT_EQ(model().activationFlow(), ActivationFlow::modern);
    EXPECT_TRUE(isShown("signInPane"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowHeldExchange,
    testing::Values(
        HeldExchangeCase{"AccessTokenExchangeThenSwitch", "POST /v5/auth_by_access_token",
                         R"({"data":{"id":"stale-auth-token","type":"auth_token"}})", false},
        HeldExchangeCase{"SessionTokenThenSwitch", "POST /v5/token",
                         R"({"data":{"id":"stale-session-token","type":"session_token"}})", false},
        HeldExchangeCase{"AccessTokenExchangeThenSignInAgain", "POST /v5/auth_by_access_token",
                         R"({"data":{"id":"stale-auth-token","type":"auth_token"}})", true},
        HeldExchangeCase{"SessionTokenThenSignInAgain", "POST /v5/token",
                         R"({"data":{"id":"stale-session-token","type":"session_token"}})", true}),
    [](const testing::TestParamInfo<HeldExchangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pexamo::window_test
