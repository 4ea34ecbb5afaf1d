// The view model's state, user defaults, start-up and the "App Store" flow.
#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "app/main_queue_driver.h"
#include "app/service_unavailable_error.h"
#include "tests/app/view_model_fakes.h"

namespace pexamo::testing_fakes {
namespace {

using Call = FakeCustomerApi::Call;

// A browser sign-in that the user cancels.
platform::Task<WebAuthenticationResult> cancelledByTheUser(WebAuthenticationSession) {
  throw WebAuthenticationSession::Error::unknown();
  // Never reached, but it makes the function a coroutine. Without it the throw would leave the
  // call itself instead of ending the returned task.
  co_return {};
}

// Only the constructor runs here. The last checks on the fakes show that building a model sends no
// request, reads no keychain item and makes no account service.
TEST_F(ViewModelTest, FirstLaunchDefaultsAndNothingFetched) {
  const auto model = makeViewModel();
  EXPECT_EQ(model->activationFlow(), ActivationFlow::legacy);
  EXPECT_EQ(model->environment(), Environment::production);
  EXPECT_EQ(model->errorDescription(), std::nullopt);
  // The model begins as signed in and loading, before anything has been asked. Tests that expect a
  // signed-out state therefore run reloadAuthenticationState first, or the initial true would
  // still stand.
  EXPECT_TRUE(model->isAuthenticated());
  EXPECT_FALSE(model->isError());
  EXPECT_TRUE(model->isLoading());
  EXPECT_FALSE(model->isRefreshingChildAuthCode());
  EXPECT_FALSE(model->showClientIDInfo());
  EXPECT_FALSE(model->showTroubleshooting());
  EXPECT_EQ(model->vendorAppBundleIdentifier(), QString());
  EXPECT_EQ(model->vendorAppClientIdentifier(), QString());
  EXPECT_EQ(model->urlAction(), URLAction::unlock);
  EXPECT_EQ(model->urlSource(), URLSource::varnelDesktop);
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_TRUE(customerApi->calls.empty());
  EXPECT_EQ(keychain->reads, 0);
  EXPECT_TRUE(services.empty());

  // The Qt properties that the window binds to.
  EXPECT_EQ(model->property("activationFlow").toString(), "legacy");
  EXPECT_EQ(model->property("environment").toString(), "production");
  // A missing error text reads as an invalid QVariant, while a missing link reads as an empty
  // string. The window's bindings see that difference.
  EXPECT_FALSE(model->property("errorDescription").isValid());
  EXPECT_EQ(model->property("urlSource").toString(), "varnelDesktop");
  EXPECT_EQ(model->property("qrCodeURL").toString(), QString());
}

TEST_F(ViewModelTest, SavedDefaultsAreRestoredAndTheFlowComparisonIsExact) {
  const std::pair<const char*, ActivationFlow> cases[] = {
      {"modern", ActivationFlow::modern}, {"Modern", ActivationFlow::legacy},
      {"", ActivationFlow::legacy},       {"legacy", ActivationFlow::legacy},
      {"other", ActivationFlow::legacy},
  };
  // Each round stores one text and builds a fresh model, because the flow is taken from the
  // settings at construction. Only the exact lower-case "modern" selects the modern flow;
  // "Modern", the empty text and unknown words fall back to legacy.
  for (const auto& [text, flow] : cases) {
    storeDefault(kActivationFlowDefaultsKey, text);
    EXPECT_EQ(makeViewModel()->activationFlow(), flow) << text;
  }
  storeDefault(kLastBundleIdentifierDefaultsKey, "com.example.app");
  storeDefault(kLastClientIdentifierDefaultsKey, "123e4567-e89b-12d3-a456-426614174000");
  storeDefault(kEnvironmentDefaultsKey, "staging");
  const auto model = makeViewModel();
  EXPECT_EQ(model->vendorAppBundleIdentifier(), "com.example.app");
  EXPECT_EQ(model->vendorAppClientIdentifier(), "123e4567-e89b-12d3-a456-426614174000");
  // The stored "staging" is not taken up, unlike the two identifiers saved beside it: the model
  // still starts in production.
  EXPECT_EQ(model->environment(), Environment::production);
  EXPECT_TRUE(services.empty());
}

// The keychain is read once and holds nothing, which is enough to settle the state. No request is
// needed to learn that nobody is signed in.
TEST_F(ViewModelTest, StartTaskWithoutTokenShowsTheSignInPane) {
  const auto model = makeViewModel();
  model->startWindowTask();
  settle(*model);
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_EQ(keychain->reads, 1);
  EXPECT_TRUE(customerApi->calls.empty());
}

// Follows one sign-in through its tokens: the browser gives "access-token", the exchange turns it
// into "auth-token", and the session request turns that into "session-token". Only the last is
// stored.
TEST_F(ViewModelTest, SignInStoresTheTokenAndTheNextLaunchFindsIt) {
  {
    const auto model = makeViewModel();
    // Brings the state to signed out, so that the true seen after logIn comes from the sign-in and
    // not from the initial value.
    run(model->reloadAuthenticationState());
    ASSERT_FALSE(model->isAuthenticated());

    run(model->logIn());
    ASSERT_EQ(webAuthenticator->sessions.size(), 1u);
    const auto& session = webAuthenticator->sessions[0];
    EXPECT_EQ(session.oAuthURL, "https://signin.test.invalid/auth-desktop");
    EXPECT_EQ(session.callbackURLScheme, "varnel");
    EXPECT_TRUE(session.prefersEphemeralWebBrowserSession);
    EXPECT_EQ(customerApi->calls,
              (std::vector<Call>{{"exchange", {"access-token"}}, {"session", {"auth-token"}}}));
    EXPECT_EQ(customerApi->sessionFacts, std::vector<SessionTokenFacts>{kTestFacts});
    EXPECT_EQ(keychain->items.at(std::string(kLegacySessionTokenKey)), "session-token");
    EXPECT_TRUE(model->isAuthenticated());
    EXPECT_FALSE(model->isLoading());
  }
  // The first model is destroyed by now, so the token can come only from the keychain that both
  // share.
  const auto relaunched = makeViewModel();
  run(relaunched->reloadAuthenticationState());
  EXPECT_TRUE(relaunched->isAuthenticated());
  EXPECT_FALSE(relaunched->isLoading());
}

// The browser's answer arrives on another thread, yet the model may change its state, and so emit
// its signals, only on the thread that started the sign-in.
TEST_F(ViewModelTest, SignInWaitsOffTheMainThreadAndResumesOnIt) {
  const auto model = makeViewModel();
  Gate<WebAuthenticationResult> browser;
  webAuthenticator->onStart = [&](WebAuthenticationSession) { return browser.wait(); };
  const QThread* const mainThread = QThread::currentThread();
  std::vector<const QThread*> writers;
  QObject::connect(model.get(), &ViewModel::isAuthenticatedChanged,
                   [&] { writers.push_back(QThread::currentThread()); });
  QObject::connect(model.get(), &ViewModel::isLoadingChanged,
                   [&] { writers.push_back(QThread::currentThread()); });

  // logIn runs as far as the browser wait before it returns, so the loading state and the waiting
  // gate can be checked without pumping the queue.
  const auto task = model->logIn();
  EXPECT_TRUE(model->isLoading());
  ASSERT_TRUE(browser.isWaiting());
  // The join ends the other thread before run pumps the main queue. What follows the browser's
  // answer has to be carried over to that queue; had it run where release was called, writers
  // would hold the other thread.
  std::thread([&] { browser.release(WebAuthenticationResult{"acc", "me@example.test"}); }).join();
  run(task);
  EXPECT_EQ(customerApi->calls.front(), (Call{"exchange", {"acc"}}));
  EXPECT_TRUE(model->isAuthenticated());
  // Without a recorded signal the loop below would pass while checking nothing.
  ASSERT_FALSE(writers.empty());
  for (const QThread* writer : writers) EXPECT_EQ(writer, mainThread);
}

// Uses startLogIn, which turns a failure into the alert state. logIn would hand the same exception
// to its caller instead.
TEST_F(ViewModelTest, CancelledSignInStoresNothingAndShowsTheGenericText) {
  const auto model = makeViewModel();
  // A failed sign-in leaves isAuthenticated as it was, so it has to be false beforehand for the
  // check below to hold.
  run(model->reloadAuthenticationState());
  webAuthenticator->onStart = cancelledByTheUser;
  model->startLogIn();
  settle(*model);
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_TRUE(customerApi->calls.empty());
  EXPECT_TRUE(model->isError());
  // The alert gives the generic wording with the error's type and its code, 0. The apostrophe is
  // the typographic one, so a plain ' in the text would fail the comparison.
  EXPECT_EQ(
      model->errorDescription(),
      "The operation couldn\u2019t be completed. (pexamo.WebAuthenticationSession.Error error "
      "0.)");
}

// The exchange succeeds and the session request fails, so the sign-in breaks off halfway. The
// keychain must stay empty: an "auth-token" alone is not worth storing.
TEST_F(ViewModelTest, FailedTokenRequestThrowsUnchangedAndKeepsTheState) {
  const auto model = makeViewModel();
  customerApi->onSession = [](std::string) -> platform::Task<std::string> {
    throw httpFailure("Response status code was unacceptable: 401.", 401);
    co_return {};
  };
  const auto task = model->logIn();
  // run pumps until the task is done and then passes on its exception, here with the type that the
  // API threw.
  EXPECT_THROW(run(task), platform::GenericError);
  EXPECT_FALSE(model->isLoading());
  EXPECT_TRUE(model->isAuthenticated());  // unchanged from its initial value
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_FALSE(model->isError());  // the caller reports, not the operation
}

// Signing out has to undo everything at once: revoke the token at the server, delete the keychain
// item, forget the copy in memory and drop the link.
TEST_F(ViewModelTest, LogOutRevokesForgetsAndClearsTheLink) {
  keychain->items[std::string(kLegacySessionTokenKey)] = "stored-token";
  const auto model = makeViewModel();
  // Reads the stored token into memory, which logOut needs in order to have something to revoke.
  run(model->reloadAuthenticationState());
  ASSERT_TRUE(model->isAuthenticated());
  model->setURLAction(URLAction::diags);
  model->setVendorAppBundleIdentifier("com.example.app");
  // The link must exist before the sign-out, or its absence afterwards would prove nothing.
  model->buildQRCodeURL();
  ASSERT_TRUE(model->qrCodeURL());

  run(model->logOut(ActivationFlow::legacy));
  EXPECT_EQ(customerApi->calls, (std::vector<Call>{{"revoke", {"stored-token"}}}));
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);

  // Switching away and back still shows the sign-in pane: the token is gone
  // from memory too.
  for (const auto flow : {ActivationFlow::modern, ActivationFlow::legacy}) {
    // The round trip makes the model determine the legacy state anew. A token left in memory would
    // bring isAuthenticated back to true.
    model->setActivationFlow(flow);
    run(model->activationFlowDidChange());
  }
  EXPECT_FALSE(model->isAuthenticated());
  // Still the one revoke from the sign-out: the switch to the other flow and back asked the
  // customer API for nothing.
  EXPECT_EQ(customerApi->calls.size(), 1u);
}

TEST_F(ViewModelTest, LogOutWithoutTokenSendsNothing) {
  const auto model = makeViewModel();
  run(model->logOut(ActivationFlow::legacy));
  EXPECT_TRUE(customerApi->calls.empty());
  // A token never read is looked for only after the item is deleted: the
  // keychain gives none then, and nothing is sent either.
  keychain->items[std::string(kLegacySessionTokenKey)] = "never-read";
  // This model never reloads its state, so it knows nothing of the item in the keychain when
  // logOut starts. That sets it apart from the sign-out test above, where the token was read first
  // and therefore revoked.
  const auto fresh = makeViewModel();
  run(fresh->logOut(ActivationFlow::legacy));
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_TRUE(customerApi->calls.empty());
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
}

TEST_F(ViewModelTest, FailedRevokeStillDeletesLocalCopiesAndNeverShowsTheToken) {
  // The slash and the space make the percent-encoded form differ from the raw one, so a redaction
  // that looked for the raw token alone would miss the copy in the URL.
  keychain->items[std::string(kLegacySessionTokenKey)] = "s3cr3t/tok en";
  const auto model = makeViewModel();
  run(model->reloadAuthenticationState());
  customerApi->onRevoke = [](std::string token) -> platform::Task<void> {
    // An error text that quotes the request, token and all.
    throw httpFailure("DELETE https://api.test.invalid/v5/token/" +
                      percentEncodePathSegment(token) + " failed for " + token);
    // Not reached; it makes the lambda a coroutine, so the failure arrives through the task, as a
    // failed request would.
    co_return;
  };
  model->startLogOut();
  settle(*model);
  // The revoke failed, but the local token is gone all the same: a server that cannot be reached
  // does not keep the user signed in here.
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());
  ASSERT_TRUE(model->isError());
  const QString shown = *model->errorDescription();
  // This part of the token is the same raw or encoded, so one search covers both copies in the
  // message. The exact text below then shows that each became <redacted> and the rest was left
  // alone.
  EXPECT_FALSE(shown.contains("s3cr3t")) << shown.toStdString();
  EXPECT_EQ(shown.toStdString(),
            "DELETE https://api.test.invalid/v5/token/<redacted> failed for <redacted>");
}

// Starts with a legacy token in the keychain and a modern service that needs authorization, so the
// two flows give opposite answers and a mix-up would show.
TEST_F(ViewModelTest, FlowSwitchSavesTheFlowAndAsksOnlyThatFlow) {
  keychain->items[std::string(kLegacySessionTokenKey)] = "stored-token";
  const auto model = makeViewModel();
  std::vector<bool> loading;
  QObject::connect(model.get(), &ViewModel::isLoadingChanged,
                   [&] { loading.push_back(model->isLoading()); });
  run(model->reloadAuthenticationState());
  model->setActivationFlow(ActivationFlow::modern);
  run(model->activationFlowDidChange());
  // The model starts as loading. The first reload ends that (false), and the flow change starts a
  // new check (true) and finishes it (false).
  EXPECT_EQ(loading, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(storedDefault(kActivationFlowDefaultsKey).toString(), "modern");
  ASSERT_EQ(services.size(), 1u);
  // The modern flow asks its own service just once and does not touch the customer API.
  EXPECT_EQ(services[0]->calls, std::vector<std::string>{"needsAuthorization"});
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_TRUE(customerApi->calls.empty());

  // Switches through the text form of the flow this time, which must end in the same saved value
  // and the same state as the typed setter.
  model->setActivationFlowRawValue("legacy");
  run(model->activationFlowDidChange());
  EXPECT_EQ(storedDefault(kActivationFlowDefaultsKey).toString(), "legacy");
  // The legacy token was never removed, so coming back finds the user signed in without a new
  // sign-in.
  EXPECT_TRUE(model->isAuthenticated());
  EXPECT_TRUE(customerApi->calls.empty());
}

// A browser that comes back only after the switch to "Varnel Mobile" (an
// authenticator that cannot end its wait): the abandoned "App Store" sign-in
// goes no further. It sends nothing, stores no token and leaves the window
// showing the other flow's state, undisturbed; back on "App Store" the
// developer is still signed out.
TEST_F(ViewModelTest, ASignInWhoseBrowserReturnsAfterAFlowSwitchGoesNoFurther) {
  // Here the start value of isAuthenticated would mislead: it is true until the first reload finds
  // no token.
  const auto model = makeViewModel();
  run(model->reloadAuthenticationState());
  Gate<WebAuthenticationResult> browser;
  webAuthenticator->onStart = [&](WebAuthenticationSession) { return browser.wait(); };
  model->startLogIn();
  ASSERT_TRUE(browser.isWaiting());
  EXPECT_TRUE(model->isWaitingForBrowser());

  model->setActivationFlow(ActivationFlow::modern);
  run(model->activationFlowDidChange());
  // The switch ends the browser wait in the window's state at once, although the gate is still
  // closed and the old task still runs.
  EXPECT_FALSE(model->isWaitingForBrowser());
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());

  // Connected only after the switch has settled, so that what is recorded can come only from the
  // late browser answer.
  std::vector<bool> loading;
  QObject::connect(model.get(), &ViewModel::isLoadingChanged,
                   [&] { loading.push_back(model->isLoading()); });
  const auto watch = QObject::connect(model.get(), &ViewModel::isAuthenticatedChanged,
                                      [&] { ADD_FAILURE() << "isAuthenticated changed"; });
  browser.release(WebAuthenticationResult{"acc", "me@example.test"});
  // The abandoned task counts as running until it ends, so this waits for it to take the answer
  // and give up.
  settle(*model);
  EXPECT_TRUE(loading.empty());
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  EXPECT_FALSE(model->isWaitingForBrowser());
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_TRUE(customerApi->calls.empty());

  // The switch below may rightly change the state, which this watcher would report as a failure.
  QObject::disconnect(watch);

  model->setActivationFlow(ActivationFlow::legacy);
  run(model->activationFlowDidChange());
  // Had the late sign-in stored its token, this reload would have found it and shown the user as
  // signed in.
  EXPECT_FALSE(model->isAuthenticated());
}

// An "App Store" attempt whose browser has come back but whose token exchange
// is still under way when the developer presses "Sign In" again or changes
// the flow. Whichever step it was held at, when its answer finally comes it
// goes no further: only the newest attempt of the chosen flow stores a token,
// and the stale one neither overwrites it nor touches the window's state.
struct StaleSignInCase {
  const char* name;
  // The step of the first attempt that is held: "exchange" or "session".
  std::string heldStep;
  // What the user does while the first attempt is held: press "Sign In" again, change the flow, or
  // change it and come back.
  enum class Then { signInAgain, switchFlow, switchFlowAndBack } then;

  // googletest finds this by its name and prints the row's name in messages, rather than the bytes
  // of the struct.
  friend void PrintTo(const StaleSignInCase& row, std::ostream* out) { *out << row.name; }
};

class StaleSignInTest : public ViewModelTest,
                        public testing::WithParamInterface<StaleSignInCase> {};

TEST_P(StaleSignInTest, OnlyTheNewestAttemptOfTheChosenFlowStoresItsToken) {
  const StaleSignInCase& row = GetParam();
  const auto model = makeViewModel();
  run(model->reloadAuthenticationState());
  ASSERT_FALSE(model->isAuthenticated());

  // The first request of the held step waits; every later one answers at once.
  Gate<std::string> held;
  int exchanges = 0;
  int sessions = 0;
  customerApi->onExchange = [&](std::string access) -> platform::Task<std::string> {
    // The counter moves only in rows that hold this step, since && stops at the first false. The
    // first request gets the gate's task and later ones the ready reply, so a second attempt can
    // overtake the first.
    if (row.heldStep == "exchange" && exchanges++ == 0) return held.wait();
    return FakeCustomerApi::reply("auth-for-" + access);
  };
  customerApi->onSession = [&](std::string auth) -> platform::Task<std::string> {
    if (row.heldStep == "session" && sessions++ == 0) return held.wait();
    return FakeCustomerApi::reply("session-for-" + auth);
  };
  int attempts = 0;
  webAuthenticator->onStart = [&](WebAuthenticationSession) {
    // Numbers the attempts so that a token shows which one it came from: the second starts from
    // "access-2" and ends as "session-for-auth-for-access-2".
    ++attempts;
    return FakeWebAuthenticator::reply({"access-" + std::to_string(attempts), "dev@example.test"});
  };

  model->startLogIn();
  // The browser replies at once, so the attempt moves on by itself to the held request. Pumping
  // lets it get there; the checks below then show it loading but no longer waiting for the
  // browser.
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return held.isWaiting(); }));
  EXPECT_TRUE(model->isLoading());
  EXPECT_FALSE(model->isWaitingForBrowser());

  switch (row.then) {
    case StaleSignInCase::Then::signInAgain:
      // This second attempt is answered at every step, so it finishes and stores its token while
      // the first is still held.
      model->startLogIn();
      break;
    case StaleSignInCase::Then::switchFlow:
    case StaleSignInCase::Then::switchFlowAndBack:
      model->setActivationFlow(ActivationFlow::modern);
      run(model->activationFlowDidChange());
      // Back on the flow that the attempt began in, so comparing the current flow with the one at
      // the start would not reveal it as stale. The switch in between has to count as well.
      if (row.then == StaleSignInCase::Then::switchFlowAndBack) {
        model->setActivationFlow(ActivationFlow::legacy);
        run(model->activationFlowDidChange());
      }
      break;
  }
  // Waits for one task and not for none: the held attempt stays alive until its gate opens, so
  // settle would not finish here.
  ASSERT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model->runningTaskCount() == 1; }));
  // Taken once all other work is done, as the state that the stale answer must leave alone.
  const bool authenticated = model->isAuthenticated();
  const bool loading = model->isLoading();
  const std::size_t callsBefore = customerApi->calls.size();

  // The stale attempt's answer comes last.
  std::vector<std::string> changes;
  for (const auto signal : {&ViewModel::isAuthenticatedChanged, &ViewModel::isLoadingChanged,
                            &ViewModel::isErrorChanged, &ViewModel::isWaitingForBrowserChanged}) {
    // Only whether something was recorded matters, so all four signals append the same word.
    QObject::connect(model.get(), signal, [&] { changes.push_back("changed"); });
  }
  // A value that no reply handler produces. If the held attempt went on with it, the keychain, the
  // call count or a signal below would show it.
  held.release(std::string("stale-token"));
  settle(*model);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(model->isAuthenticated(), authenticated);
  EXPECT_EQ(model->isLoading(), loading);
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  // Nothing more was asked of the customer API for it.
  EXPECT_EQ(customerApi->calls.size(), callsBefore);

  const auto stored = keychain->items.find(std::string(kLegacySessionTokenKey));
  if (row.then == StaleSignInCase::Then::signInAgain) {
    ASSERT_NE(stored, keychain->items.end());
    // The suffix 2 proves that the token is from the second attempt. The stale one would have left
    // "stale-token", or a token made from it.
    EXPECT_EQ(stored->second, "session-for-auth-for-access-2");
    EXPECT_TRUE(model->isAuthenticated());
    EXPECT_FALSE(model->isLoading());
  } else {
    EXPECT_EQ(stored, keychain->items.end());
    EXPECT_FALSE(model->isAuthenticated());
  }
  // What the view model holds in memory agrees with the keychain.
  const auto relaunched = makeViewModel();
  // A new model knows only the keychain, so its answer can be compared with what the first one
  // showed.
  run(relaunched->reloadAuthenticationState());
  EXPECT_EQ(relaunched->isAuthenticated(), row.then == StaleSignInCase::Then::signInAgain);
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleSignInTest,
                         testing::Values(StaleSignInCase{"ExchangeHeldThenSignInAgain", "exchange",
                                                         StaleSignInCase::Then::signInAgain},
                                         StaleSignInCase{"SessionHeldThenSignInAgain", "session",
                                                         StaleSignInCase::Then::signInAgain},
                                         StaleSignInCase{"ExchangeHeldThenSwitch", "exchange",
                                                         StaleSignInCase::Then::switchFlow},
                                         StaleSignInCase{"SessionHeldThenSwitch", "session",
                                                         StaleSignInCase::Then::switchFlow},
                                         StaleSignInCase{"SessionHeldThenSwitchAndBack", "session",
                                                         StaleSignInCase::Then::switchFlowAndBack}),
                         [](const testing::TestParamInfo<StaleSignInCase>& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names, so the rows are named without spaces.
                           return info.param.name;
                         });

// A desktop sign-in callback that no sign-in waits for (none was started, it
// was cancelled, or the flow changed) is dropped: it does not reach the
// "Varnel Mobile" library, raises no alert and changes nothing.
TEST_F(ViewModelTest, ACallbackNoSignInWaitsForIsDroppedSilently) {
  const auto model = makeViewModel();
  run(model->reloadAuthenticationState());
  // Run in three situations, each time against the state found on entry, so it can be repeated
  // without a new model.
  const auto deliverLateCallbacks = [&] {
    const int before = model->runningTaskCount();
    std::vector<std::string> changes;
    std::vector<QMetaObject::Connection> watches;
    for (const auto signal : {&ViewModel::isAuthenticatedChanged, &ViewModel::isLoadingChanged,
                              &ViewModel::isErrorChanged, &ViewModel::errorDescriptionChanged}) {
      watches.push_back(
          QObject::connect(model.get(), signal, [&] { changes.push_back("changed"); }));
    }
    // A well-formed callback, the same with its scheme in capitals, since URL schemes ignore case,
    // and one with a broken percent escape. All three must be recognised as desktop callbacks and
    // dropped.
    for (const QString& url : {QStringLiteral("varnel://auth?access_token=A&user_email=B"),
                               QStringLiteral("VARNEL://auth?access_token=A&user_email=B"),
                               QStringLiteral("varnel:not%zz a url")}) {
      model->startHandleOpenURL(url);
      // The count is compared right after the call, before the queue is pumped: a dropped callback
      // does not even start a task.
      EXPECT_EQ(model->runningTaskCount(), before) << url.toStdString();
    }
    settle(*model);
    // The handlers refer to the local changes vector, so a signal after this lambda returned would
    // write to a destroyed object.
    for (const auto& watch : watches) QObject::disconnect(watch);
    EXPECT_TRUE(changes.empty());
    for (const auto& service : services) {
      for (const auto& call : service->calls)
        EXPECT_EQ(call.rfind("handleRedirect", 0), std::string::npos);
    }
    EXPECT_TRUE(customerApi->calls.empty());
    EXPECT_TRUE(keychain->items.empty());
  };

  {
    SCOPED_TRACE("no sign-in started");
    deliverLateCallbacks();
    EXPECT_FALSE(model->isError());
  }
  {
    SCOPED_TRACE("after a cancelled sign-in");
    webAuthenticator->onStart = cancelledByTheUser;
    model->startLogIn();
    settle(*model);
    ASSERT_TRUE(model->isError());
    // Closes the alert from the cancelled sign-in, so that a true afterwards could come only from
    // a late callback. The text stays in place and must not change either.
    model->setIsError(false);
    const auto alert = model->errorDescription();
    deliverLateCallbacks();
    EXPECT_FALSE(model->isError());
    EXPECT_EQ(model->errorDescription(), alert);
  }
  {
    SCOPED_TRACE("on \"Varnel Mobile\"");
    model->setActivationFlow(ActivationFlow::modern);
    run(model->activationFlowDidChange());
    // The switch made the one service that the loop in the lambda now has to inspect; in the first
    // two rounds the list was empty.
    ASSERT_EQ(services.size(), 1u);
    deliverLateCallbacks();
    EXPECT_FALSE(model->isError());
  }
  // The other flow's redirect still reaches its library.
  model->startHandleOpenURL("com.brumor.marketplace.ios.eu://auth/callback?code=abc");
  settle(*model);
  // The scheme is not the desktop one, so the URL goes to the service, complete with its query.
  // back is the right entry because needsAuthorization was recorded earlier, during the switch.
  EXPECT_EQ(services[0]->calls.back(),
            "handleRedirect com.brumor.marketplace.ios.eu://auth/callback?code=abc");
}

TEST_F(ViewModelTest, FailedStateRefreshIsReportedAndKeepsTheSpinner) {
  // Set before the model is made, so the failure is in place when the start-up task asks the
  // service for the first time.
  prepareService = [](FakeAccountService& service) {
    service.failure = httpFailure("The account service is unreachable.");
  };
  storeDefault(kActivationFlowDefaultsKey, "modern");
  const auto model = makeViewModel();
  model->startWindowTask();
  settle(*model);
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->errorDescription(), "The account service is unreachable.");
  EXPECT_EQ(model->property("errorDescription").toString(), "The account service is unreachable.");
  // Neither value was settled, because the check failed before it had an answer: both are still
  // what the constructor gave them.
  EXPECT_TRUE(model->isLoading());
  EXPECT_TRUE(model->isAuthenticated());
}

TEST_F(ViewModelTest, ViewTasksRunOnQtsEventLoopToo) {
  // The app pumps the main queue from Qt's event loop.
  int argc = 0;
  // This test needs a real Qt event loop, since the usual helpers pump the main queue themselves
  // and would hide a missing connection between the two.
  QCoreApplication app(argc, nullptr);
  // From here on, work posted to the main queue runs inside exec, with no call to the pumping
  // helpers.
  bindMainQueueToQt(app);
  const auto model = makeViewModel();
  Gate<WebAuthenticationResult> browser;
  webAuthenticator->onStart = [&](WebAuthenticationSession) { return browser.wait(); };
  model->startLogIn();
  // Releases from another thread, so the answer has to wake an event loop that may be idle. It
  // first spins until the gate has a waiter, which release requires.
  std::thread releaser([&] {
    while (!browser.isWaiting()) std::this_thread::yield();
    browser.release(WebAuthenticationResult{"acc", "me@example.test"});
  });
  // Ends the loop when the sign-in is over. The count changes on start as well, so the handler
  // quits only at zero.
  QObject::connect(model.get(), &ViewModel::runningTaskCountChanged, &app, [&] {
    if (model->runningTaskCount() == 0) app.quit();
  });
  // Limits the wait to ten seconds: if the sign-in never finishes, exec returns 1 and the check
  // below fails, instead of the test hanging.
  QTimer::singleShot(10000, &app, [&] { app.exit(1); });
  EXPECT_EQ(app.exec(), 0);
  // A std::thread destroyed while joinable terminates the process, so it must be joined before it
  // leaves the scope.
  releaser.join();
  EXPECT_TRUE(model->isAuthenticated());
  // Undone while app still exists, since the binding was made to this local object and later tests
  // pump the main queue themselves.
  unbindMainQueueFromQt();
}

}  // namespace
}  // namespace pexamo::testing_fakes
