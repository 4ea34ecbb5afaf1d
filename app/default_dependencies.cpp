// The real collaborators of the view model: the customer API over the HTTP
// library's default session, the account service over the account library.
#include <QString>

#include "app/account_storage_directory.h"
#include "app/browser_web_authenticator.h"
#include "app/device_identifier.h"
#include "app/host_facts.h"
#include "app/keychain_client_store.h"
#include "app/pneumatic_customer_api_client.h"
#include "app/varnel_account_service.h"
#include "app/view_model_dependencies.h"
#include "pexamo/deployment.h"

namespace pexamo {
ViewModelDependencies ViewModelDependencies::makeDefault(ViewModelDependencies dependencies) {
  auto& d = dependencies;
  if (!d.settings) {
    d.settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("pexamo"), QStringLiteral("pexamo"));
  }
  if (!d.keychain) d.keychain = std::make_shared<KeychainClientStore>();
  if (!d.urlOpener) d.urlOpener = makeDesktopURLOpener();
  if (!d.webAuthenticator)
    d.webAuthenticator = std::make_shared<BrowserWebAuthenticator>(d.urlOpener);
  if (!d.endpoints) d.endpoints = &Endpoints::forEnvironment;
  if (!d.customerApi) {
    // production is the only environment there is, so the client need not
    // follow the view model's; the URL is still formed on every request.
    d.customerApi = makePneumaticCustomerApiClient([endpoints = d.endpoints] {
      return endpoints(Environment::production).customerApiBaseURL;
    });
  }
  if (!d.accountServiceFactory) d.accountServiceFactory = makeVarnelAccountServiceFactory();
  if (!d.hardwareUUID) d.hardwareUUID = [] { return pexamo::hardwareUUID(); };
  if (!d.sessionTokenFacts) d.sessionTokenFacts = [] { return currentSessionTokenFacts(); };
  if (!d.accountStorageDirectory)
    d.accountStorageDirectory = [] { return pexamo::accountStorageDirectory(); };
  if (d.oauthClientID.empty()) d.oauthClientID = std::string(deployment::kOAuthClientId);
  return dependencies;
}

}  // namespace pexamo
