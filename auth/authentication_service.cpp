/*
 * The account service's operations exist in two forms: callback forms that do the work, most of
 * them by hopping onto a concurrent queue, and coroutine forms that wrap them through bridge.
 * Session work goes to the session manager, while URLs and child codes come from the networking
 * object. Browser sign-in takes two calls: performBrowserAuth records a pending attempt and opens
 * the page, then handleRedirectFromBrowser accepts one matching redirect before the deadline and
 * exchanges its code. Because queued operations can overlap, that pending state is guarded by a
 * mutex.
 */
#include "auth/authentication_service.h"

#include <type_traits>

#include "auth/aggregate_storage.h"
#include "auth/file_based_key_value_storage.h"
#include "auth/secure_enclave_coder.h"
#include "platform/coding/key_case.h"
#include "platform/concurrency/continuation.h"

namespace varnel::auth {
namespace {

using platform::Error;
using platform::Result;

Error serviceError(AuthenticationServiceError::Kind kind) {
  return AuthenticationServiceError(kind);
}

// Awaits a callback form through a checked continuation named after the
// operation. `self` keeps the service alive while the task runs. The
// continuation carries the Result, and its error is thrown here, as a new
// exception object of this coroutine: an exception object shared between the
// resuming thread and the awaiting one would be freed under the C++ runtime's
// own reference count, which ThreadSanitizer cannot follow.
template <class T, class Start>
platform::Task<T> bridge(std::shared_ptr<AuthenticationService> self, std::string name,
                         Start start) {
  (void)self;
  // `start` is a parameter and so lives in the coroutine frame, which is why the lambda may hold
  // it by reference across the suspension. The awaiting coroutine resumes only when the answer
  // arrives, so every path of a callback form must call its completion, and only once, since a
  // continuation can be resumed a single time.
  Result<T> result = co_await platform::withCheckedContinuation<Result<T>>(
      std::move(name), [&start](platform::CheckedContinuation<Result<T>> continuation) {
        start([continuation](Result<T> answer) { continuation.resume(std::move(answer)); });
      });
  // A void result has nothing to return, but value() must still be called: it is what throws the
  // error of a failed operation.
  if constexpr (std::is_void_v<T>) {
    result.value();
  } else {
    co_return std::move(result).value();
  }
}

}  // namespace

// Delegates to makeDefault with only these six fields set; the other fields, such as urlOpener and
// browserAuthLifetime, keep the values DefaultWiring gives them. Designated initializers must stay
// in the order in which the struct declares its fields.
AuthenticationService::Configuration::Configuration(
    ClientInfo clientInfo, std::filesystem::path lockingContainerURL,
    std::optional<std::string> keychainAccessGroup, std::optional<platform::URL> baseURL,
    std::optional<platform::URL> redirectURL, std::shared_ptr<platform::URLSession> urlSession)
    : Configuration(makeDefault({.clientInfo = std::move(clientInfo),
                                 .lockingContainerURL = std::move(lockingContainerURL),
                                 .keychainAccessGroup = std::move(keychainAccessGroup),
                                 .baseURL = std::move(baseURL),
                                 .redirectURL = std::move(redirectURL),
                                 .urlSession = std::move(urlSession)})) {}

// Wires the default parts from one set of inputs. The same container path goes to the keychain
// storage, both file storages and, through the configuration, the session manager, so all of them
// work against one location.
AuthenticationService::Configuration AuthenticationService::Configuration::makeDefault(
    DefaultWiring wiring) {
  Configuration configuration;
  // The client info is a function, not a value: the service calls it again for each operation that
  // needs it. This default hands out the same copy each time, while another configuration may
  // answer differently from call to call.
  configuration.clientInfo = [client = wiring.clientInfo] { return client; };
  configuration.networking = std::make_shared<AuthNetworkingImpl>(
      wiring.urlSession, AuthNetworkingImpl::Configuration(wiring.baseURL, wiring.redirectURL));

  auto keychain = std::make_shared<KeychainStorage>(wiring.lockingContainerURL,
                                                    wiring.keychainAccessGroup, wiring.keychain);
  // A key store supplied in the wiring takes precedence; a new one is made only when there is
  // none.
  auto deviceKeys = wiring.deviceKeys ? wiring.deviceKeys
                                      : std::make_shared<const platform::crypto::SecureKeyStore>();
  // The two file storages share a folder and client ID and differ in their name, "se" or "fs", and
  // in their coder. The separator from failsafeSettings goes into both coders, so changing it
  // affects both storages.
  auto secureEnclave = std::make_shared<FileBasedKeyValueStorage>(
      "se", FileBasedKeyValueStorage::Configuration{
                wiring.lockingContainerURL, wiring.clientInfo.clientID,
                std::make_shared<const SecureEnclaveCoder>(deviceKeys,
                                                           wiring.failsafeSettings.separator)});
  auto failsafe = std::make_shared<FileBasedKeyValueStorage>(
      "fs", FileBasedKeyValueStorage::Configuration{
                wiring.lockingContainerURL, wiring.clientInfo.clientID,
                std::make_shared<const FailsafeSecureCoder>(wiring.failsafeSettings)});
  // This one aggregate serves the session manager and the direct read in needsAuthorization alike,
  // so both consult the same stored data.
  configuration.storage = std::make_shared<AggregateStorage>(
      std::vector<std::shared_ptr<AsyncKeyValueStorage>>{keychain, secureEnclave, failsafe});
  configuration.lockingContainerURL = wiring.lockingContainerURL;
  configuration.urlOpener = std::move(wiring.urlOpener);
  configuration.browserAuthLifetime = wiring.browserAuthLifetime;
  return configuration;
}

// The members call shared_from_this(), which needs an object already owned by a shared pointer, so
// instances have to come from here.
std::shared_ptr<AuthenticationService> AuthenticationService::make(Configuration configuration) {
  return std::shared_ptr<AuthenticationService>(
      new AuthenticationService(std::move(configuration)));
}

// The parameter has been moved from once configuration_ is set, so the later initializers read the
// member. This relies on configuration_ being declared before sessionManager_ in the class.
AuthenticationService::AuthenticationService(Configuration configuration)
    : configuration_(std::move(configuration)),
      sessionManager_(SessionManager::make(configuration_.storage, configuration_.networking,
                                           configuration_.lockingContainerURL)),
      queue_(platform::dispatch::Queue::makeConcurrent(std::string(kQueueLabel))) {}

// Callback forms ----------------------------------------------------------------

void AuthenticationService::browserAuthURL(std::function<void(Result<platform::URL>)> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    // The networking call completes on the thread it is made on, so this completion runs on the
    // service's queue and not on the caller's thread.
    self->configuration_.networking->browserAuthURL(self->configuration_.clientInfo(), completion);
  });
}

void AuthenticationService::performBrowserAuth(std::function<void(Result<void>)> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    // This queues a second block instead of waiting for one, so the current block ends at once and
    // holds no queue thread while the URL is built.
    self->browserAuthURL([self, completion](Result<platform::URL> url) {
      if (const Error* error = url.failure()) {
        completion(platform::failure(*error));
        return;
      }
      // Tested before the attempt is recorded, so a service without an opener fails without
      // touching the pending state.
      if (!self->configuration_.urlOpener) {
        completion(
            platform::failure(serviceError(AuthenticationServiceError::Kind::failToOpenBrowser)));
        return;
      }
      // Pending before the browser can answer, so a quick redirect is not lost.
      std::uint64_t generation;
      {
        const std::lock_guard lock(self->pendingMutex_);
        // The number identifies this attempt for the opener's callback. There is one deadline for
        // the whole service, so a newer attempt replaces the one before it.
        generation = ++self->pendingGeneration_;
        // The steady clock keeps the lifetime independent of changes to the system time.
        self->pendingDeadline_ =
            std::chrono::steady_clock::now() + self->configuration_.browserAuthLifetime;
      }
      // The lock has been released by now, and must be: an opener may call back before it returns,
      // and the failure path takes the same mutex again.
      self->configuration_.urlOpener(*url.success(), [self, completion, generation](bool opened) {
        if (opened) {
          // Success means only that the browser was opened. The sign-in itself ends later, in
          // handleRedirectFromBrowser.
          completion(platform::success());
          return;
        }
        {
          const std::lock_guard lock(self->pendingMutex_);
          // Only the latest attempt may be withdrawn. If attempt 1 reports failure after attempt 2
          // has begun, the generation is 2 and not 1, so the deadline of attempt 2 stays in force.
          if (self->pendingGeneration_ == generation) self->pendingDeadline_.reset();
        }
        completion(
            platform::failure(serviceError(AuthenticationServiceError::Kind::failToOpenBrowser)));
      });
    });
  });
}

bool AuthenticationService::acceptRedirect(const platform::URL& url, const ClientInfo& client) {
  const bool isCallback = url.isAbsolute() &&
                          url.scheme() == platform::coding::asciiLowercased(client.bundleID) &&
                          url.host() && platform::coding::asciiLowercased(*url.host()) == "auth" &&
                          url.percentEncodedPath() == "/callback";
  // An unrelated URL leaves before the pending state is touched, so it cannot use up an attempt
  // that is still waiting for its redirect.
  if (!isCallback) return false;
  const std::lock_guard lock(pendingMutex_);
  // The deadline itself still counts: with a deadline at 100 seconds, a redirect at 100 is
  // accepted and a later one is not. No recorded deadline means no sign-in is under way.
  const bool pending = pendingDeadline_ && std::chrono::steady_clock::now() <= *pendingDeadline_;
  pendingDeadline_.reset();  // used once
  return pending;
}

void AuthenticationService::handleRedirectFromBrowser(
    platform::URL url, std::function<void(Result<std::string>)> completion) {
  queue_->async([self = shared_from_this(), url = std::move(url),
                 completion = std::move(completion)]() mutable {
    const ClientInfo client = self->configuration_.clientInfo();
    std::optional<std::string> code;
    // The order matters: a URL that was not approved never has its code read. An approved redirect
    // without a code has still consumed the attempt, so the user must start again with
    // performBrowserAuth.
    if (self->acceptRedirect(url, client)) code = AuthNetworkingImpl::authCode(url);
    // A rejected URL, an expired attempt and a missing code all end in the same error, so the
    // caller cannot tell them apart.
    if (!code) {
      completion(platform::failure(
          serviceError(AuthenticationServiceError::Kind::failToGetAuthCodeFromURL)));
      return;
    }
    self->sessionManager_->exchange(
        std::move(*code), client.deviceID,
        [completion = std::move(completion)](Result<Session> session) {
          if (const Error* error = session.failure()) {
            completion(platform::failure(*error));
          } else {
            // Only the session token is handed out; the rest of the Session stays inside the
            // library.
            completion(platform::success(session.success()->sessionToken));
          }
        });
  });
}

// Runs on the calling thread, without the queue, and expects a code that is already extracted: no
// redirect or pending attempt is checked. Errors go out as the session manager reports them.
void AuthenticationService::exchange(std::string authCode,
                                     std::function<void(Result<std::string>)> completion) {
  const ClientInfo client = configuration_.clientInfo();
  sessionManager_->exchange(std::move(authCode), client.deviceID,
                            [completion = std::move(completion)](Result<Session> session) {
                              if (const Error* error = session.failure()) {
                                completion(platform::failure(*error));
                              } else {
                                completion(platform::success(session.success()->sessionToken));
                              }
                            });
}

void AuthenticationService::exchangeAuthCode(std::string authCode,
                                             std::function<void(Result<std::string>)> completion) {
  // Adds only the hop onto the queue to exchange, so the client info is read there and not on the
  // caller's thread.
  queue_->async([self = shared_from_this(), authCode = std::move(authCode),
                 completion = std::move(completion)]() mutable {
    self->exchange(std::move(authCode), std::move(completion));
  });
}

// The credentials are not used: each call completes with unsupportedOperation, delivered from the
// queue like the other results.
void AuthenticationService::login(Credentials credentials,
                                  std::function<void(Result<std::string>)> completion) {
  (void)credentials;
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    (void)self->configuration_.clientInfo();
    completion(
        platform::failure(AuthNetworkingError(AuthNetworkingError::Kind::unsupportedOperation)));
  });
}

void AuthenticationService::needsAuthorization(std::function<void(Result<bool>)> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    // Reads the stored session directly instead of asking the session manager for a token, so this
    // question starts no token request of its own.
    self->configuration_.storage->get<Session>(
        std::string(kActiveSessionKey), [completion](Result<std::optional<Session>> stored) {
          const Result<SessionManager::SessionState> state = SessionManager::sessionState(stored);
          if (const Error* error = state.failure()) {
            completion(platform::failure(*error));
            return;
          }
          const auto value = *state.success();
          // An expired session and an absent one both call for a new sign-in. Any other state
          // gives false, and an error from sessionState is reported as a failure instead of being
          // taken for "not signed in".
          completion(platform::success(value == SessionManager::SessionState::expired ||
                                       value == SessionManager::SessionState::notStored));
        });
  });
}

void AuthenticationService::logout(bool force, std::function<void(Result<void>)> completion) {
  queue_->async([self = shared_from_this(), force, completion = std::move(completion)] {
    self->sessionManager_->logout(force, completion);
  });
}

void AuthenticationService::getValidSessionToken(
    bool forceRenewal, std::function<void(Result<std::string>)> completion) {
  queue_->async([self = shared_from_this(), forceRenewal, completion = std::move(completion)] {
    self->sessionManager_->validSessionToken(forceRenewal, [completion](Result<std::string> token) {
      if (const Error* error = token.failure()) {
        // Failures pass through mapNetworkingError before they leave, while a token is forwarded
        // unchanged.
        completion(platform::failure(mapNetworkingError(*error)));
      } else {
        completion(std::move(token));
      }
    });
  });
}

// Obtains an authorization code for another client on the strength of this service's own session:
// first a valid token without forced renewal, then a POST to "/v1/auth_code", whose answer
// supplies the code.
void AuthenticationService::vendChildSessionAuthCode(
    ClientInfo child, std::function<void(Result<std::string>)> completion) {
  queue_->async([self = shared_from_this(), child = std::move(child),
                 completion = std::move(completion)] {
    self->sessionManager_->validSessionToken(false, [self, child,
                                                     completion](Result<std::string> token) {
      if (const Error* error = token.failure()) {
        // An error of the token step goes out as it came; those of the request below pass through
        // mapNetworkingError.
        completion(platform::failure(*error));
        return;
      }
      // The reference points into the configuration of the service, which the captured `self`
      // keeps alive.
      const auto& networking = self->configuration_.networking;
      platform::URLRequest request;
      try {
        const nlohmann::json body = {{"client_id", child.clientID}, {"device_id", child.deviceID}};
        // The child is named in the body, while the bearer token is that of the current session.
        request = networking->makeRequest(networking->endpoints().baseURL + "/v1/auth_code", true,
                                          body, *token.success());
      } catch (...) {
        // makeRequest reports by throwing, and an exception must not escape from this callback, or
        // the completion would not be called.
        completion(platform::failure(mapNetworkingError(Error::fromCurrentException())));
        return;
      }
      networking->send<AuthCodeResponse>(
          std::move(request), [completion](Result<AuthCodeResponse> answer) {
            if (const Error* error = answer.failure()) {
              completion(platform::failure(mapNetworkingError(*error)));
            } else {
              completion(platform::success(answer.success()->code));
            }
          });
    });
  });
}

void AuthenticationService::resetLocalSession(std::function<void(Result<void>)> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    self->sessionManager_->resetSession(completion);
  });
}

// Coroutine forms -----------------------------------------------------------------

platform::Task<platform::URL> AuthenticationService::browserAuthURL() {
  // Passing a completion selects the callback overload, so this form does not call itself. The
  // coroutine forms below work the same way.
  return bridge<platform::URL>(
      shared_from_this(), "browserAuthURL",
      [self = shared_from_this()](auto done) { self->browserAuthURL(std::move(done)); });
}

platform::Task<void> AuthenticationService::performBrowserAuth() {
  return bridge<void>(
      shared_from_this(), "performBrowserAuth()",
      [self = shared_from_this()](auto done) { self->performBrowserAuth(std::move(done)); });
}

platform::Task<std::string> AuthenticationService::handleRedirectFromBrowser(platform::URL url) {
  return bridge<std::string>(shared_from_this(), "handleRedirectFromBrowser(url:)",
                             [self = shared_from_this(), url = std::move(url)](auto done) {
                               // The lambda is not mutable, so its captured URL is const and is
                               // passed on as a copy; only the completion is moved.
                               self->handleRedirectFromBrowser(url, std::move(done));
                             });
}

platform::Task<std::string> AuthenticationService::login(Credentials credentials) {
  return bridge<std::string>(shared_from_this(), "login(with:)",
                             [self = shared_from_this(), credentials = std::move(credentials)](
                                 auto done) { self->login(credentials, std::move(done)); });
}

platform::Task<bool> AuthenticationService::needsAuthorization() {
  return bridge<bool>(
      shared_from_this(), "needsAuthorization",
      [self = shared_from_this()](auto done) { self->needsAuthorization(std::move(done)); });
}

platform::Task<std::string> AuthenticationService::exchangeAuthCode(std::string authCode) {
  return bridge<std::string>(shared_from_this(), "exchangeAuthCode(_:)",
                             [self = shared_from_this(), authCode = std::move(authCode)](
                                 auto done) { self->exchangeAuthCode(authCode, std::move(done)); });
}

platform::Task<void> AuthenticationService::logout(bool force) {
  return bridge<void>(
      shared_from_this(), "logout(force:)",
      [self = shared_from_this(), force](auto done) { self->logout(force, std::move(done)); });
}

platform::Task<std::string> AuthenticationService::getValidSessionToken(bool forceRenewal) {
  return bridge<std::string>(shared_from_this(), "getValidSessionToken(forceRenewal:)",
                             [self = shared_from_this(), forceRenewal](auto done) {
                               self->getValidSessionToken(forceRenewal, std::move(done));
                             });
}

platform::Task<std::string> AuthenticationService::getValidSessionToken() {
  // Without an argument no renewal is forced. The task of the other overload is returned as it is,
  // so no second coroutine is involved.
  return getValidSessionToken(false);
}

platform::Task<std::string> AuthenticationService::vendChildSessionAuthCode(ClientInfo child) {
  return bridge<std::string>(shared_from_this(), "vendChildSessionAuthCode(for:)",
                             [self = shared_from_this(), child = std::move(child)](auto done) {
                               // The child's info is captured by value, because the caller's
                               // argument may be gone by the time the queued work reads it.
                               self->vendChildSessionAuthCode(child, std::move(done));
                             });
}

platform::Task<void> AuthenticationService::resetLocalSession() {
  // There is no value to hand back here, so awaiting the task either finishes normally or throws
  // the error of the reset.
  return bridge<void>(
      shared_from_this(), "resetLocalSession()",
      [self = shared_from_this()](auto done) { self->resetLocalSession(std::move(done)); });
}

}  // namespace varnel::auth
