// The "Varnel Mobile" flow's account service as the view model uses it. The
// account library provides the implementation (and the factory); the view
// model creates one service on first use and drops it when the environment
// changes.
//
// Operations complete exactly once, on any thread, with their result or by
// throwing the library's error unchanged. Implementations must be usable from
// any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/task.h"

namespace pexamo {

class URLOpener;

// The bundle identifier of the platform's mobile marketplace app, which signs
// in for Pexamo in the "Varnel Mobile" flow.
inline constexpr std::string_view kMarketplaceBundleIdentifier = "com.brumor.marketplace.ios.eu";

// Who signs in, or whom a child-session code is for.
struct ClientInfo {
  std::string deviceID;
  std::string clientID;
  std::string bundleID;

  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

class AccountService {
 public:
  virtual ~AccountService() = default;

  // True when the developer must sign in again.
  virtual platform::Task<bool> needsAuthorization() = 0;
  // Opens the sign-in page in the browser; returns before the developer has
  // signed in (the redirect completes it).
  virtual platform::Task<void> performBrowserAuth() = 0;
  // Exchanges the redirect's code for a session and stores it.
  virtual platform::Task<void> handleRedirectFromBrowser(std::string url) = 0;
  // A one-time child-session code for the app under test.
  virtual platform::Task<std::string> vendChildSessionAuthCode(ClientInfo client) = 0;
  virtual platform::Task<void> logout(bool force) = 0;
};

struct AccountServiceConfiguration {
  ClientInfo clientInfo;
  std::filesystem::path lockingContainer;  // the storage directory
  std::optional<std::string> keychainAccessGroup;
  std::string baseURL;      // the account API
  std::string redirectURL;  // where the browser comes back
  std::shared_ptr<URLOpener> urlOpener;

  friend bool operator==(const AccountServiceConfiguration&,
                         const AccountServiceConfiguration&) = default;
};

using AccountServiceFactory =
    std::function<std::shared_ptr<AccountService>(const AccountServiceConfiguration&)>;

}  // namespace pexamo
