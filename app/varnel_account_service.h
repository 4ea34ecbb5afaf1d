// The "Varnel Mobile" flow's account service over the account library: the
// app's AccountService interface forwarded to a varnel::auth::
// AuthenticationService made with the library's default wiring.
#pragma once

#include <memory>

#include "app/account_service.h"

namespace varnel::auth {
class AuthenticationService;
}

namespace pexamo {

// Forwards each operation to the library's coroutine form; results and the
// library's errors pass through unchanged. Usable from any thread; the
// operations resume on the library's queues (callers hop back themselves).
class VarnelAccountService final : public AccountService {
 public:
  explicit VarnelAccountService(std::shared_ptr<varnel::auth::AuthenticationService> service);

  platform::Task<bool> needsAuthorization() override;
  platform::Task<void> performBrowserAuth() override;
  // A text that is no URL fails as a redirect without a code.
  platform::Task<void> handleRedirectFromBrowser(std::string url) override;
  platform::Task<std::string> vendChildSessionAuthCode(ClientInfo client) override;
  platform::Task<void> logout(bool force) override;

  const std::shared_ptr<varnel::auth::AuthenticationService>& service() const { return service_; }

 private:
  std::shared_ptr<varnel::auth::AuthenticationService> service_;
};

// Makes a VarnelAccountService per configuration: the library's default
// wiring with the configuration's client, storage directory, access group and
// URLs, and a browser opener that hands the URL to the configuration's
// URLOpener (the desktop one posts to the GUI thread) and reports at once
// whether it was handed over; nothing ever waits for the browser. Touches no
// file, keychain item or network until the first operation. The factory
// throws std::invalid_argument for a base or redirect URL that does not parse.
AccountServiceFactory makeVarnelAccountServiceFactory();

}  // namespace pexamo
