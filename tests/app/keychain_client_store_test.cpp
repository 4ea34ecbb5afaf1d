// The "App Store" token in the real keyring (the test run's gnome-keyring),
// under a schema of this test's own so that parallel tests never meet.
#include "app/keychain_client_store.h"

#include <unistd.h>

#include "keychain/keychain_client.h"
#include "tests/app/view_model_fakes.h"

namespace pexamo::testing_fakes {
namespace {

std::shared_ptr<keychain::KeychainClient> testClient() {
  // The process id separates test processes, but both tests share the name when run in one
  // process. Each therefore has to end with the token removed, or the other's first check fails.
  const std::string schema = "org.pexamo.test.app-token-" + std::to_string(::getpid());
  return std::make_shared<keychain::KeychainClient>(std::string(),
                                                    platform::keychain::Keychain(schema));
}

TEST(KeychainClientStore, KeepsReadsAndRemovesTheToken) {
  const auto client = testClient();
  KeychainClientStore store(client);
  EXPECT_EQ(store.getString(kLegacySessionTokenKey), std::nullopt);
  ASSERT_TRUE(store.set("token-1", kLegacySessionTokenKey))
      << "keychain status " << client->lastResultCode();
  EXPECT_EQ(store.getString(kLegacySessionTokenKey), "token-1");
  // Setting an existing key replaces its value; it doesn't fail as a duplicate.
  ASSERT_TRUE(store.set("token-2", kLegacySessionTokenKey));
  EXPECT_EQ(store.getString(kLegacySessionTokenKey), "token-2");
  EXPECT_TRUE(store.remove(kLegacySessionTokenKey));
  // Removing a token that is already gone reports false.
  EXPECT_FALSE(store.remove(kLegacySessionTokenKey));
  EXPECT_EQ(store.getString(kLegacySessionTokenKey), std::nullopt);
}

TEST_F(ViewModelTest, SignInSurvivesARestartInTheRealKeyring) {
  const auto client = testClient();
  // Drops the fixture's in-memory store, so a token found later can only come from the keyring.
  keychain.reset();
  // Each call makes a new model with its own store and settings object. Only the keyring, the
  // settings file and the fixture's fakes carry over, as they would across a restart.
  const auto makeModel = [&] {
    ViewModelDependencies d;
    d.settings = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    d.keychain = std::make_shared<KeychainClientStore>(client);
    d.customerApi = customerApi;
    d.webAuthenticator = webAuthenticator;
    d.endpoints = &testEndpoints;
    d.sessionTokenFacts = [] { return kTestFacts; };
    return std::make_unique<ViewModel>(std::move(d));
  };
  {
    const auto model = makeModel();
    run(model->reloadAuthenticationState());
    EXPECT_FALSE(model->isAuthenticated());
    run(model->logIn());
    EXPECT_TRUE(model->isAuthenticated());
  }
  {
    const auto model = makeModel();
    // No sign-in happens in this block: being authenticated must follow from the stored token
    // alone.
    run(model->reloadAuthenticationState());
    EXPECT_TRUE(model->isAuthenticated());
    run(model->logOut(ActivationFlow::legacy));
    // The revoked token is the one the first model stored, read back from the keyring by the
    // second.
    EXPECT_EQ(customerApi->calls.back(), (FakeCustomerApi::Call{"revoke", {"session-token"}}));
  }
  const auto model = makeModel();
  run(model->reloadAuthenticationState());
  EXPECT_FALSE(model->isAuthenticated());
  // Asks the client directly, beneath the store, so that the model's own state can't hide a token
  // left behind.
  EXPECT_EQ(client->getString(std::string(kLegacySessionTokenKey)), std::nullopt);
}

}  // namespace
}  // namespace pexamo::testing_fakes
