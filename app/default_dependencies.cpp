// The real collaborators of the view model. Where a collaborator is not part of
// this build yet, its stand-in fails every call with ServiceUnavailableError
// rather than pretending.
#include <QString>

#include "app/account_storage_directory.h"
#include "app/browser_web_authenticator.h"
#include "app/device_identifier.h"
#include "app/host_facts.h"
#include "app/keychain_client_store.h"
#include "app/service_unavailable_error.h"
#include "app/view_model_dependencies.h"
#include "pexamo/deployment.h"

namespace pexamo {
namespace {

class UnavailableCustomerApiClient final : public CustomerApiClient {
 public:
  platform::Task<std::string> requestAccessTokenExchange(std::string) override { return fail(); }
  platform::Task<std::string> requestSessionToken(std::string, SessionTokenFacts) override {
    return fail();
  }
  platform::Task<std::string> requestChildSessionAuthCode(std::optional<std::string>) override {
    return fail();
  }
  platform::Task<void> revokeSessionToken(std::string) override {
    throw ServiceUnavailableError(ServiceUnavailableError::Service::customerApi);
    co_return;
  }

 private:
  static platform::Task<std::string> fail() {
    throw ServiceUnavailableError(ServiceUnavailableError::Service::customerApi);
    co_return {};
  }
};

}  // namespace

ViewModelDependencies ViewModelDependencies::makeDefault(ViewModelDependencies dependencies) {
  auto& d = dependencies;
  if (!d.settings) {
    d.settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("pexamo"), QStringLiteral("pexamo"));
  }
  if (!d.keychain) d.keychain = std::make_shared<KeychainClientStore>();
  if (!d.customerApi) d.customerApi = std::make_shared<UnavailableCustomerApiClient>();
  if (!d.urlOpener) d.urlOpener = makeDesktopURLOpener();
  if (!d.webAuthenticator)
    d.webAuthenticator = std::make_shared<BrowserWebAuthenticator>(d.urlOpener);
  if (!d.endpoints) d.endpoints = &Endpoints::forEnvironment;
  if (!d.hardwareUUID) d.hardwareUUID = [] { return pexamo::hardwareUUID(); };
  if (!d.sessionTokenFacts) d.sessionTokenFacts = [] { return currentSessionTokenFacts(); };
  if (!d.accountStorageDirectory)
    d.accountStorageDirectory = [] { return pexamo::accountStorageDirectory(); };
  if (d.oauthClientID.empty()) d.oauthClientID = std::string(deployment::kOAuthClientId);
  return dependencies;
}

}  // namespace pexamo
