#include "app/varnel_account_service.h"

#include <stdexcept>
#include <utility>

#include "app/url_opener.h"
#include "auth/authentication_service.h"
#include "platform/urlsession/url.h"

namespace pexamo {
namespace {

varnel::auth::ClientInfo toLibrary(const ClientInfo& client) {
  return varnel::auth::ClientInfo(client.deviceID, client.clientID, client.bundleID);
}

platform::URL parseEndpoint(const std::string& text, const char* what) {
  auto url = platform::URL::parse(text);
  if (!url)
    throw std::invalid_argument(std::string("the account service's ") + what + " is no URL");
  return std::move(*url);
}

// The opener runs inside a work item of the service, off the GUI thread: the
// app's opener only posts there, so the answer is whether it was handed over.
varnel::auth::URLOpener browserOpener(std::shared_ptr<URLOpener> opener) {
  if (!opener) return nullptr;
  return [opener = std::move(opener)](platform::URL url, std::function<void(bool)> done) {
    bool opened = false;
    try {
      opened = opener->open(url.absoluteString());
    } catch (...) {
      opened = false;
    }
    done(opened);
  };
}

}  // namespace

VarnelAccountService::VarnelAccountService(
    std::shared_ptr<varnel::auth::AuthenticationService> service)
    : service_(std::move(service)) {}

// Each coroutine holds its own reference to the library's service, so an
// operation finishes even when the view model drops this object meanwhile.

platform::Task<bool> VarnelAccountService::needsAuthorization() {
  const auto service = service_;
  co_return co_await service->needsAuthorization();
}

platform::Task<void> VarnelAccountService::performBrowserAuth() {
  const auto service = service_;
  co_await service->performBrowserAuth();
}

platform::Task<void> VarnelAccountService::handleRedirectFromBrowser(std::string url) {
  const auto service = service_;
  const auto parsed = platform::URL::parse(url);
  if (!parsed) {
    throw varnel::auth::AuthenticationServiceError(
        varnel::auth::AuthenticationServiceError::Kind::failToGetAuthCodeFromURL);
  }
  platform::URL redirect = *parsed;
  // The new session token is the library's business; the app only needs success.
  (void)co_await service->handleRedirectFromBrowser(std::move(redirect));
}

platform::Task<std::string> VarnelAccountService::vendChildSessionAuthCode(ClientInfo client) {
  const auto service = service_;
  varnel::auth::ClientInfo child = toLibrary(client);
  co_return co_await service->vendChildSessionAuthCode(std::move(child));
}

platform::Task<void> VarnelAccountService::logout(bool force) {
  const auto service = service_;
  co_await service->logout(force);
}

AccountServiceFactory makeVarnelAccountServiceFactory() {
  return [](const AccountServiceConfiguration& configuration) -> std::shared_ptr<AccountService> {
    varnel::auth::AuthenticationService::DefaultWiring wiring;
    wiring.clientInfo = toLibrary(configuration.clientInfo);
    wiring.lockingContainerURL = configuration.lockingContainer;
    wiring.keychainAccessGroup = configuration.keychainAccessGroup;
    wiring.baseURL = parseEndpoint(configuration.baseURL, "base URL");
    wiring.redirectURL = parseEndpoint(configuration.redirectURL, "redirect URL");
    wiring.urlOpener = browserOpener(configuration.urlOpener);
    auto service = varnel::auth::AuthenticationService::make(
        varnel::auth::AuthenticationService::Configuration::makeDefault(std::move(wiring)));
    return std::make_shared<VarnelAccountService>(std::move(service));
  };
}

}  // namespace pexamo
