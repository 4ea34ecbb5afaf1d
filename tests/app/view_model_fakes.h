// Fakes of the view model's collaborators and a fixture that wires them, with
// the user defaults in a private settings file per test.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <QThread>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account_service.h"
#include "app/customer_api_client.h"
#include "app/keychain_store.h"
#include "app/view_model.h"
#include "app/web_authenticator.h"
#include "platform/concurrency/continuation.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace pexamo::testing_fakes {

// A reply that the test hands over later, from any thread.
template <class T>
class Gate {
 public:
  // Parks the awaiting coroutine's continuation in the gate. The lock is needed because the test
  // may ask isWaiting or release from another thread. There is one slot, so a gate serves one
  // waiter at a time and can be used again after a release.
  platform::Task<T> wait() {
    co_return co_await platform::withCheckedThrowingContinuation<T>(
        "Gate::wait", [this](platform::CheckedThrowingContinuation<T> continuation) {
          const std::lock_guard lock(mutex_);
          continuation_.emplace(std::move(continuation));
        });
  }
  bool isWaiting() const {
    const std::lock_guard lock(mutex_);
    return continuation_.has_value();
  }
  // Needs a waiter, since take reads the slot without a check: tests make sure that isWaiting is
  // true first. The pack may be empty, for a task that gives no value.
  template <class... V>
  void release(V&&... value) {
    take().resume(std::forward<V>(value)...);
  }
  template <class E>
  void fail(E error) {
    take().resumeThrowing(std::move(error));
  }

 private:
  // Empties the slot under the lock and hands the continuation out, so that release and fail
  // resume it with the mutex already free. Were it resumed under the lock, resumed code that
  // called wait on the same gate could deadlock.
  platform::CheckedThrowingContinuation<T> take() {
    const std::lock_guard lock(mutex_);
    auto continuation = std::move(*continuation_);
    // A moved-from optional still counts as engaged, so without the reset isWaiting would stay
    // true after a release.
    continuation_.reset();
    return continuation;
  }
  mutable std::mutex mutex_;
  std::optional<platform::CheckedThrowingContinuation<T>> continuation_;
};

// A failure whose text is given, standing in for the HTTP layer's errors.
inline platform::GenericError httpFailure(std::string text, std::int64_t code = 500) {
  return platform::GenericError("pneumatic.PNError", code, std::move(text));
}

// The fixture and its view models share one instance, so a token stored by one model is there for
// the next, as it would be after a relaunch.
class FakeKeychain final : public KeychainStore {
 public:
  std::optional<std::string> getString(std::string_view key) override {
    // Counted before the lookup, so a search that finds nothing is a read too.
    ++reads;
    const auto found = items.find(std::string(key));
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  bool set(std::string_view value, std::string_view key) override {
    items[std::string(key)] = std::string(value);
    return true;
  }
  // erase gives the number of entries removed, so the result is false when the key was absent.
  bool remove(std::string_view key) override { return items.erase(std::string(key)) > 0; }

  std::map<std::string, std::string> items;
  int reads = 0;
};

// Records every call; each operation's reply comes from a replaceable handler.
class FakeCustomerApi final : public CustomerApiClient {
 public:
  struct Call {
    std::string operation;
    std::vector<std::string> arguments;
    bool operator==(const Call&) const = default;
  };

  // Like the other overrides here, a plain function and not a coroutine: the call is recorded at
  // once, even if the handler's task is held at a gate or fails.
  platform::Task<std::string> requestAccessTokenExchange(std::string accessToken) override {
    calls.push_back({"exchange", {accessToken}});
    return onExchange(accessToken);
  }
  platform::Task<std::string> requestSessionToken(std::string authToken,
                                                  SessionTokenFacts facts) override {
    calls.push_back({"session", {authToken}});
    sessionFacts.push_back(facts);
    return onSession(authToken);
  }
  platform::Task<std::string> requestChildSessionAuthCode(
      std::optional<std::string> sessionToken) override {
    // The marker keeps a missing token apart from an empty one in the recorded arguments.
    calls.push_back({"code", {sessionToken.value_or("<none>")}});
    return onCode(sessionToken);
  }
  platform::Task<void> revokeSessionToken(std::string sessionToken) override {
    calls.push_back({"revoke", {sessionToken}});
    return onRevoke(sessionToken);
  }

  // The value is a by-value parameter, so it lives in the coroutine's own frame and does not
  // depend on the caller's variable.
  static platform::Task<std::string> reply(std::string value) { co_return value; }
  static platform::Task<void> done() { co_return; }

  std::function<platform::Task<std::string>(std::string)> onExchange = [](std::string) {
    return reply("auth-token");
  };
  std::function<platform::Task<std::string>(std::string)> onSession = [](std::string) {
    return reply("session-token");
  };
  // The request is recorded before this handler runs, so a code asked for first is CODE-1. The
  // number counts calls of every operation: after an exchange and a session request, the first
  // code is CODE-3.
  std::function<platform::Task<std::string>(std::optional<std::string>)> onCode =
      [this](std::optional<std::string>) { return reply("CODE-" + std::to_string(calls.size())); };
  std::function<platform::Task<void>(std::string)> onRevoke = [](std::string) { return done(); };

  std::vector<Call> calls;
  std::vector<SessionTokenFacts> sessionFacts;
};

class FakeWebAuthenticator final : public WebAuthenticator {
 public:
  // The session is kept before the handler runs, so a test can inspect it even when the sign-in is
  // cancelled or never answered.
  platform::Task<WebAuthenticationResult> start(WebAuthenticationSession session) override {
    sessions.push_back(session);
    return onStart(session);
  }
  static platform::Task<WebAuthenticationResult> reply(WebAuthenticationResult result) {
    co_return result;
  }
  std::function<platform::Task<WebAuthenticationResult>(WebAuthenticationSession)> onStart =
      [](WebAuthenticationSession) {
        return reply({"access-token", "dev@example.test"});
      };
  std::vector<WebAuthenticationSession> sessions;
};

// The operations are coroutines that first record their call and then throw the failure if one is
// set. The exception therefore belongs to the task, and the attempt still shows in calls.
class FakeAccountService final : public AccountService {
 public:
  explicit FakeAccountService(AccountServiceConfiguration configuration)
      : configuration(std::move(configuration)) {}

  platform::Task<bool> needsAuthorization() override {
    calls.push_back("needsAuthorization");
    if (failure) throw *failure;
    co_return needsAuthorizationValue;
  }
  platform::Task<void> performBrowserAuth() override {
    calls.push_back("performBrowserAuth");
    if (failure) throw *failure;
    co_return;
  }
  platform::Task<void> handleRedirectFromBrowser(std::string url) override {
    calls.push_back("handleRedirect " + url);
    if (failure) throw *failure;
    co_return;
  }
  platform::Task<std::string> vendChildSessionAuthCode(ClientInfo client) override {
    calls.push_back("vend");
    clients.push_back(client);
    if (failure) throw *failure;
    co_return "MOBILE-CODE";
  }
  platform::Task<void> logout(bool force) override {
    calls.push_back(force ? "logout force" : "logout");
    if (failure) throw *failure;
    co_return;
  }

  AccountServiceConfiguration configuration;
  // True means signed out: a view model that asks a fresh service shows the sign-in pane unless
  // the test changes this.
  bool needsAuthorizationValue = true;
  std::optional<platform::GenericError> failure;
  std::vector<std::string> calls;
  std::vector<ClientInfo> clients;
};

// The environment is ignored, so every environment gets the same hosts. The .invalid domain is
// reserved and never resolves, so a request that slipped past the fakes could reach no server.
inline Endpoints testEndpoints(Environment) {
  return Endpoints{
      .desktopSignInBaseURL = "https://signin.test.invalid",
      .customerApiBaseURL = "https://api.test.invalid",
      .accountApiBaseURL = "https://account.test.invalid",
      .redirectBaseURL = "https://redirect.test.invalid",
      .mobileLinkHost = "link.test.invalid",
  };
}

inline const SessionTokenFacts kTestFacts{"HW-UUID", "host", "user", "en_US", "12.0.0"};

// Each makeViewModel call acts as a new launch: the model is new, while the settings file, the
// keychain and the other fakes carry over. The fakes are shared pointers, so a test can swap
// handlers after the model exists and still inspect what was recorded after it is gone.
class ViewModelTest : public testing::Test {
 protected:
  // A view model on fakes, reading and writing the test's own settings file.
  std::unique_ptr<ViewModel> makeViewModel(bool withAccountServices = true) {
    ViewModelDependencies d;
    d.settings = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    d.keychain = keychain;
    d.customerApi = customerApi;
    d.webAuthenticator = webAuthenticator;
    d.endpoints = &testEndpoints;
    d.hardwareUUID = [] { return std::string("HW-UUID"); };
    d.sessionTokenFacts = [] { return kTestFacts; };
    // This lambda and the service factory capture the fixture, so a model must not outlive it. A
    // model held in a local of the test body meets that.
    d.accountStorageDirectory = [this] { return dir.path() / "Auth"; };
    d.oauthClientID = "00000000-0000-4000-8000-000000000000";
    if (withAccountServices) {
      d.accountServiceFactory = [this](const AccountServiceConfiguration& configuration) {
        // The service is listed before it is handed over, so services shows how many were made and
        // in which order. prepareService runs before the view model sees the service, which lets a
        // test make its very first call fail.
        services.push_back(std::make_shared<FakeAccountService>(configuration));
        if (prepareService) prepareService(*services.back());
        return services.back();
      };
    } else {
      // No account service at all: the defaults would otherwise supply the real one.
      d.accountServiceFactory =
          [](const AccountServiceConfiguration&) -> std::shared_ptr<AccountService> {
        return nullptr;
      };
    }
    return std::make_unique<ViewModel>(std::move(d));
  }

  QString settingsPath() const { return QString::fromStdString((dir / "settings.ini").string()); }

  // What another launch would read.
  QVariant storedDefault(const char* key) const {
    QSettings settings(settingsPath(), QSettings::IniFormat);
    return settings.value(QString::fromLatin1(key));
  }
  void storeDefault(const char* key, const QString& value) {
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(QString::fromLatin1(key), value);
    settings.sync();
  }

  // Pumps the main queue until the task is done, then gives its result.
  template <class T>
  T run(const platform::Task<T>& task) {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return task.isDone(); }))
        << "the task did not finish";
    // get passes on the task's exception, which is what lets a test wrap run in EXPECT_THROW.
    return task.get();
  }
  // For the start... methods, which hand back no task to wait on. A task held at a Gate keeps the
  // count above zero, so release the gate before calling this.
  void settle(const ViewModel& model) {
    EXPECT_TRUE(pexamo::test::pumpMainQueueUntil([&] { return model.runningTaskCount() == 0; }))
        << "view tasks did not finish";
  }

  pexamo::test::TempDir dir{"pexamo-view-model"};
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FakeCustomerApi> customerApi = std::make_shared<FakeCustomerApi>();
  std::shared_ptr<FakeWebAuthenticator> webAuthenticator = std::make_shared<FakeWebAuthenticator>();
  std::vector<std::shared_ptr<FakeAccountService>> services;
  // Empty by default. It has to be set before the model builds its service, since services already
  // made are not prepared again.
  std::function<void(FakeAccountService&)> prepareService;
};

}  // namespace pexamo::testing_fakes
