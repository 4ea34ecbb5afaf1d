// AuthenticationService: the account library's facade. The app makes one from
// a Configuration (usually the default wiring) and drives the whole browser
// sign-in through it: it opens the sign-in page through the injected URL
// opener, turns the browser's redirect into a stored session, says whether a
// sign-in is needed, hands out session tokens, asks for child-session codes
// and ends or drops the session.
//
// Every operation has a callback form, which runs one work item on the
// concurrent queue "com.varnel.auth-service" and calls its completion exactly
// once (on whichever thread finished last), and a coroutine form returning
// platform::Task that awaits it through a checked continuation. Work items
// keep the service alive until they have reported. Session-changing work is
// ordered by the SessionManager; needsAuthorization reads the storage
// directly. Any thread may call; the service takes no lock of its own beyond
// the pending browser sign-in.
//
// A redirect is accepted only at "<bundle id>://auth/callback" (scheme, host
// and path) while a performBrowserAuth() of this service is pending, for at
// most `browserAuthLifetime`, and only once; anything else fails as a URL
// without a code. (No state value is sent: the sign-in page is not known to
// echo one.)
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/async_key_value_storage.h"
#include "auth/auth_networking.h"
#include "auth/client_info.h"
#include "auth/errors.h"
#include "auth/failsafe_secure_coder.h"
#include "auth/keychain_storage.h"
#include "auth/session.h"
#include "auth/session_manager.h"
#include "platform/concurrency/task.h"
#include "platform/crypto/secure_key_store.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_session.h"

namespace varnel::auth {

// Opens a URL in the user's browser and reports, once and from any thread,
// whether that could be done. Called from a work item of the service, never
// waited for on the caller's side (the app posts to its GUI thread).
using URLOpener = std::function<void(platform::URL url, std::function<void(bool opened)> done)>;

class AuthenticationService final : public std::enable_shared_from_this<AuthenticationService> {
 public:
  static constexpr std::string_view kQueueLabel = "com.varnel.auth-service";
  static constexpr std::chrono::minutes kDefaultBrowserAuthLifetime{10};

  // The inputs of the default wiring.
  struct DefaultWiring {
    ClientInfo clientInfo;
    // The storage directory: lock files and session files live here.
    std::filesystem::path lockingContainerURL;
    std::optional<std::string> keychainAccessGroup;
    std::optional<platform::URL> baseURL;              // absent: the account API host
    std::optional<platform::URL> redirectURL;          // absent: the redirect host
    std::shared_ptr<platform::URLSession> urlSession;  // absent: a new one
    URLOpener urlOpener;
    // The "fs" key derivation's separator and constants (also the device
    // key tag's separator).
    FailsafeSecureCoder::Settings failsafeSettings;
    // Where the keychain storage's items go; absent: the Secret Service in
    // the schema "org.pexamo.VarnelAuth".
    std::shared_ptr<KeychainItemCalls> keychain;
    // Where the "se" files' device keys live; absent: the default key store.
    std::shared_ptr<const platform::crypto::SecureKeyStore> deviceKeys;
    std::chrono::steady_clock::duration browserAuthLifetime = kDefaultBrowserAuthLifetime;
  };

  struct Configuration {
    // Called afresh each time an operation needs the client's identity.
    std::function<ClientInfo()> clientInfo;
    std::shared_ptr<AuthNetworkingImpl> networking;
    std::shared_ptr<AsyncKeyValueStorage> storage;
    // The directory of the lock files.
    std::filesystem::path lockingContainerURL;
    // Without one, performBrowserAuth() fails with failToOpenBrowser.
    URLOpener urlOpener;
    std::chrono::steady_clock::duration browserAuthLifetime = kDefaultBrowserAuthLifetime;

    Configuration() = default;
    // The default wiring without a URL opener (set urlOpener afterwards).
    Configuration(ClientInfo clientInfo, std::filesystem::path lockingContainerURL,
                  std::optional<std::string> keychainAccessGroup,
                  std::optional<platform::URL> baseURL, std::optional<platform::URL> redirectURL,
                  std::shared_ptr<platform::URLSession> urlSession = nullptr);

    // The default wiring: the account API client, and an aggregate of the
    // keychain storage, the "se" file storage (device key) and the "fs" file
    // storage (derived key), in that order, all in `lockingContainerURL`.
    // Touches no file, keychain item or network.
    static Configuration makeDefault(DefaultWiring wiring);
  };

  // Creating a service touches nothing; the first operation does.
  static std::shared_ptr<AuthenticationService> make(Configuration configuration);

  const Configuration& configuration() const noexcept { return configuration_; }
  const std::shared_ptr<SessionManager>& sessionManager() const noexcept { return sessionManager_; }

  // Callback forms ------------------------------------------------------------

  void browserAuthURL(std::function<void(platform::Result<platform::URL>)> completion);
  // Builds the sign-in URL, marks a browser sign-in as pending and opens the
  // URL; failToOpenBrowser when the opener cannot (or there is none).
  void performBrowserAuth(std::function<void(platform::Result<void>)> completion);
  // Takes the "code" of an accepted redirect (see the top of this file),
  // exchanges it and stores the session; reports the new session token.
  void handleRedirectFromBrowser(platform::URL url,
                                 std::function<void(platform::Result<std::string>)> completion);
  // Sign-in with e-mail and password is not offered: always unsupportedOperation.
  void login(Credentials credentials,
             std::function<void(platform::Result<std::string>)> completion);
  // True when nothing is stored or both tokens have run out.
  void needsAuthorization(std::function<void(platform::Result<bool>)> completion);
  void exchangeAuthCode(std::string authCode,
                        std::function<void(platform::Result<std::string>)> completion);
  void logout(bool force, std::function<void(platform::Result<void>)> completion);
  // Failures mapped by mapNetworkingError.
  void getValidSessionToken(bool forceRenewal,
                            std::function<void(platform::Result<std::string>)> completion);
  // Posts "/v1/auth_code" for the child app with the session's bearer token.
  // Token failures are reported as they are; the request's own failures are
  // mapped by mapNetworkingError (the session is kept).
  void vendChildSessionAuthCode(ClientInfo child,
                                std::function<void(platform::Result<std::string>)> completion);
  void resetLocalSession(std::function<void(platform::Result<void>)> completion);

  // Coroutine forms -------------------------------------------------------------

  platform::Task<platform::URL> browserAuthURL();
  platform::Task<void> performBrowserAuth();
  platform::Task<std::string> handleRedirectFromBrowser(platform::URL url);
  platform::Task<std::string> login(Credentials credentials);
  platform::Task<bool> needsAuthorization();
  platform::Task<std::string> exchangeAuthCode(std::string authCode);
  platform::Task<void> logout(bool force);
  platform::Task<std::string> getValidSessionToken(bool forceRenewal);
  platform::Task<std::string> getValidSessionToken();
  platform::Task<std::string> vendChildSessionAuthCode(ClientInfo child);
  platform::Task<void> resetLocalSession();

 private:
  explicit AuthenticationService(Configuration configuration);

  // Takes the pending browser sign-in when `url` is its callback.
  bool acceptRedirect(const platform::URL& url, const ClientInfo& client);
  void exchange(std::string authCode,
                std::function<void(platform::Result<std::string>)> completion);

  Configuration configuration_;
  std::shared_ptr<SessionManager> sessionManager_;
  platform::dispatch::QueuePtr queue_;

  std::mutex pendingMutex_;
  // The deadline of the pending browser sign-in and its number (so that a
  // failed open withdraws only its own).
  std::optional<std::chrono::steady_clock::time_point> pendingDeadline_;
  std::uint64_t pendingGeneration_ = 0;
};

}  // namespace varnel::auth
