// The collaborators of the view model, injected so that tests can put fakes
// and temporary settings in their place. makeDefault() fills every member that
// is left empty with the real one.
#pragma once

#include <QSettings>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/account_service.h"
#include "app/customer_api_client.h"
#include "app/customer_api_requests.h"
#include "app/endpoints.h"
#include "app/keychain_store.h"
#include "app/url_opener.h"
#include "app/web_authenticator.h"

namespace pexamo {

struct ViewModelDependencies {
  // The user defaults. Default: the user's settings file of the application
  // ($XDG_CONFIG_HOME/pexamo/pexamo.conf).
  std::unique_ptr<QSettings> settings;
  std::shared_ptr<KeychainStore> keychain;
  std::shared_ptr<CustomerApiClient> customerApi;
  std::shared_ptr<WebAuthenticator> webAuthenticator;
  std::shared_ptr<URLOpener> urlOpener;
  // Creates the "Varnel Mobile" flow's service; without one, that flow's
  // operations fail with ServiceUnavailableError.
  AccountServiceFactory accountServiceFactory;
  EndpointsProvider endpoints;
  std::function<std::string()> hardwareUUID;
  std::function<SessionTokenFacts()> sessionTokenFacts;
  // Where the account library keeps its files; throws when there is none.
  std::function<std::filesystem::path()> accountStorageDirectory;
  // The platform's OAuth client identifier of Pexamo.
  std::string oauthClientID;

  // `dependencies` with every empty member replaced by the real one.
  static ViewModelDependencies makeDefault(ViewModelDependencies dependencies = {});
};

}  // namespace pexamo
