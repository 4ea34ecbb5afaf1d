// The "Varnel Mobile" flow as the view model drives the account service.
#include "app/service_unavailable_error.h"
#include "tests/app/view_model_fakes.h"

namespace pexamo::testing_fakes {
namespace {

// The upper-case E89B must survive: apart from trimming, the identifier is saved and handed to the
// service exactly as typed.
const char* const kModernClientID = "123e4567-E89B-12d3-a456-426614174000";

class ViewModelModernTest : public ViewModelTest {
 protected:
  // The flow is stored before the model is made, so the model starts in the modern flow instead of
  // being switched to it. Without this default it starts in the legacy one.
  std::unique_ptr<ViewModel> modernModel(bool withAccountServices = true) {
    storeDefault(kActivationFlowDefaultsKey, "modern");
    return makeViewModel(withAccountServices);
  }
};

TEST_F(ViewModelModernTest, OneServiceConfiguredForTheEnvironmentAndReused) {
  const auto model = modernModel();
  EXPECT_TRUE(services.empty());  // nothing is created before it is needed
  run(model->reloadAuthenticationState());
  ASSERT_EQ(services.size(), 1u);
  const auto& configuration = services[0]->configuration;
  // This is the client the service itself is configured with. The identifiers typed in for the app
  // under test travel separately, with the code request, as CodesForTheAppUnderTest shows.
  EXPECT_EQ(configuration.clientInfo, (ClientInfo{"HW-UUID", "00000000-0000-4000-8000-000000000000",
                                                  "com.brumor.marketplace.ios.eu"}));
  EXPECT_EQ(configuration.lockingContainer, dir.path() / "Auth");
  EXPECT_EQ(configuration.keychainAccessGroup, std::nullopt);
  EXPECT_EQ(configuration.baseURL, "https://account.test.invalid");
  EXPECT_EQ(configuration.redirectURL, "https://redirect.test.invalid");
  EXPECT_NE(configuration.urlOpener, nullptr);
  EXPECT_FALSE(model->isAuthenticated());

  // The fake asks for authorization until told otherwise. Going to legacy and back must query the
  // same service again, which makes the model authenticated without a second service.
  services[0]->needsAuthorizationValue = false;
  for (const auto flow : {ActivationFlow::legacy, ActivationFlow::modern}) {
    model->setActivationFlow(flow);
    run(model->activationFlowDidChange());
  }
  EXPECT_EQ(services.size(), 1u);
  EXPECT_TRUE(model->isAuthenticated());
}

TEST_F(ViewModelModernTest, SignInOpensTheBrowserAndTheRedirectCompletesIt) {
  const auto model = modernModel();
  run(model->reloadAuthenticationState());
  // Logging in ends once the browser is open: the model has stopped loading but is not yet
  // authenticated. The redirect arrives later as a separate URL and completes the sign-in.
  run(model->logIn());
  EXPECT_EQ(services[0]->calls.back(), "performBrowserAuth");
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());

  model->startHandleOpenURL("com.brumor.marketplace.ios.eu://auth/callback?code=abc");
  settle(*model);
  EXPECT_EQ(services[0]->calls.back(),
            "handleRedirect com.brumor.marketplace.ios.eu://auth/callback?code=abc");
  EXPECT_TRUE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
  EXPECT_TRUE(webAuthenticator->sessions.empty());
  EXPECT_TRUE(customerApi->calls.empty());
}

TEST_F(ViewModelModernTest, FailedRedirectIsReportedAndLeavesTheSignInPane) {
  const auto model = modernModel();
  run(model->reloadAuthenticationState());
  // Set after the reload, so only the redirect fails. handleOpenURL() reports this through the
  // alert state and returns normally, whereas logOut() throws.
  services[0]->failure = httpFailure("The authorization code was rejected.", 400);
  run(model->handleOpenURL("x://auth/callback?code=bad"));
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->errorDescription(), "The authorization code was rejected.");
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
}

TEST_F(ViewModelModernTest, RedirectWhileAppStoreIsChosenStillGoesToTheService) {
  // No flow is stored, so the model starts in the legacy flow, and the service is first created
  // when the redirect needs it.
  const auto model = makeViewModel();
  run(model->handleOpenURL("x://auth/callback?code=c"));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->calls,
            std::vector<std::string>{"handleRedirect x://auth/callback?code=c"});
  EXPECT_TRUE(model->isAuthenticated());
}

TEST_F(ViewModelModernTest, CodesForTheAppUnderTest) {
  const auto model = modernModel();
  model->setVendorAppBundleIdentifier("com.example.app ");
  // Unlike the legacy flow, this one trims, checks and saves the client identifier as well as the
  // bundle identifier.
  model->setVendorAppClientIdentifier("\t" + QString(kModernClientID));
  model->startChildSessionAuthCodeRefresh();
  settle(*model);
  EXPECT_FALSE(model->isError()) << model->errorDescription().value_or("").toStdString();
  EXPECT_EQ(storedDefault(kLastClientIdentifierDefaultsKey).toString(), kModernClientID);
  EXPECT_EQ(storedDefault(kLastBundleIdentifierDefaultsKey).toString(), "com.example.app");
  ASSERT_EQ(services.size(), 1u);
  const std::vector<ClientInfo> expected{{"HW-UUID", kModernClientID, "com.example.app"}};
  EXPECT_EQ(services[0]->clients, expected);
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/unlock?MOBILE-CODE&activation_type=qr_desktop");
  EXPECT_TRUE(customerApi->calls.empty());
}

TEST_F(ViewModelModernTest, LogOutEndsTheSessionAndClearsTheLink) {
  const auto model = modernModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  model->setURLAction(URLAction::diags);
  ASSERT_TRUE(model->qrCodeURL());
  // Empties the fixture's list so that the count below covers only a service created by the
  // log-out.
  services.clear();
  run(model->logOut(ActivationFlow::modern));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->calls, std::vector<std::string>{"logout"});
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->isAuthenticated());

  services[0]->failure = httpFailure("offline");
  // A fresh link is built so that its removal can be seen again. The log-out error reaches the
  // caller, yet the link is cleared and loading ends all the same.
  model->setURLAction(URLAction::diags);
  EXPECT_THROW(run(model->logOut(ActivationFlow::modern)), platform::GenericError);
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_FALSE(model->isLoading());
}

TEST_F(ViewModelModernTest, WithoutAnAccountServiceTheFlowFailsWithTheGenericText) {
  const auto model = modernModel(/*withAccountServices=*/false);
  model->startWindowTask();
  settle(*model);
  EXPECT_TRUE(model->isError());
  // The error shows as its type name and number, and startWindowTask() puts that text in the alert
  // instead of throwing.
  EXPECT_EQ(model->errorDescription(),
            "The operation couldn\u2019t be completed. (pexamo.ServiceUnavailableError error 2.)");
}

}  // namespace
}  // namespace pexamo::testing_fakes
