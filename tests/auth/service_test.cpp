// The service end to end: the browser sign-in, renewal, child-session codes,
// log-out and the session lock file, against the account API's stand-in on
// loopback, with the real stores (the Secret Service under ./test, files in a
// private directory). Keychain items and device keys of each test live in
// schemas of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/aggregate_storage.h"
#include "auth/authentication_service.h"
#include "auth/file_based_key_value_storage.h"
#include "auth/secure_enclave_coder.h"
#include "platform/coding/json_encoder.h"
#include "platform/system/platform_uuid.h"
#include "tests/auth/auth_test_support.h"
#include "tests/auth/keychain_fakes.h"
#include "tests/support/account_api_server.h"
#include "tests/support/fixtures.h"

namespace varnel::auth {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
namespace coding = platform::coding;
using pexamo::test::AccountApiServer;
using pexamo::test::Process;
using pexamo::test::TempDir;
using std::chrono::system_clock;
using test::isLockedElsewhere;
// Storage key shared by the aggregate, its members, secret-tool's account attribute and the
// derived "fs" key. The file checks spell it out as com.varnel.active-session behind "se." or
// "fs.", so another key value breaks those paths too.
const std::string kKey(kActiveSessionKey);
constexpr const char* kBundleID = "com.example.bundle";
// The child test looks at whether this variable is set, not at its value.
constexpr const char* kChildVariable = "PEXAMO_AUTH_TEST_CHILD";

// Test name plus process id, for example "CredentialSignInIsNotOffered.4242", so that two tests,
// or two runs at the same time, don't share schemas or client identifiers. current_test_info() is
// null outside a running test, so this can't be called from static initialisation.
std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->name()) + "." + std::to_string(::getpid());
}

// The typed error a task failed with, if it failed with one of that type.
template <class E, class T>
std::optional<E> failureOf(const platform::Task<T>& task) {
  try {
    // Blocks until the task finishes; the value of a successful task is dropped.
    task.get();
  } catch (const E& error) {
    return error;
  } catch (...) {
  }
  // Reached both when the task succeeded and when it threw some other type. An empty optional is
  // unequal to any error, so comparing the result with an expected error fails in both cases, but
  // doesn't tell which of them happened.
  return std::nullopt;
}

// Shorthand for the right-hand side of comparisons with failureOf(), whose optional compares equal
// when it holds an error of this kind.
AuthenticationServiceError serviceError(AuthenticationServiceError::Kind kind) {
  return AuthenticationServiceError(kind);
}

// Fixture that joins one server shared by the suite with a private directory and private keychain
// schemas for each test. A test adjusts wiring() or scripts the server, builds a service, signs in
// through signIn(), then looks at the individual stores with member() and heldBy().
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = AccountApiServer::shared(); }

  // The server outlives the single test, and the tests count its requests from zero, so its state
  // has to be cleared first.
  void SetUp() override { server_->reset(); }
  void TearDown() override {
    // Lets a held answer go even when a test left early at an ASSERT, before its own release().
    server_->release();
    // Deletes through a plain Keychain rather than keychain_, so a refusal that a test switched on
    // in the intercepting one can't keep items from being cleared. The query names just the item
    // class; the schema limits it to this test.
    kc::Keychain(schema_).deleteItems(
        {{std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)}});
    kc::Keychain(keySchema_)
        .deleteItems({{std::string(kc::kSecClass), std::string(kc::kSecClassKey)}});
  }

  // Hands out a fresh copy, so a test can change one field before makeDefault() without touching
  // other services. The opener captures the fixture, which therefore has to outlive any service
  // that may still call it.
  AuthenticationService::DefaultWiring wiring() {
    AuthenticationService::DefaultWiring wiring;
    // The space in the device identifier is deliberate input: it has to come out as %20 in the
    // page URL and unchanged in the JSON body.
    wiring.clientInfo = ClientInfo("DEVICE 1", "client-" + testName(), kBundleID);
    wiring.lockingContainerURL = dir_.path();
    wiring.baseURL = platform::URL::parse(server_->baseURL());
    // Sign-in page and API are served by the same loopback server, so browse() can fetch the page
    // that the service opened.
    wiring.redirectURL = platform::URL::parse(server_->baseURL());
    wiring.urlOpener = [this](platform::URL url, std::function<void(bool)> done) {
      bool answer;
      {
        const std::lock_guard lock(mutex_);
        opened_.push_back(url);
        answer = openerAnswer_;
      }
      // Called after the lock's scope has ended: std::mutex is not recursive, so a continuation
      // that ran at once and called lastOpened() would otherwise deadlock.
      done(answer);
    };
    wiring.keychain = keychain_;
    wiring.deviceKeys =
        std::make_shared<const platform::crypto::SecureKeyStore>(kc::Keychain(keySchema_));
    return wiring;
  }
  // Services made in one test share the directory, the keychain and the server, so a session
  // stored by one is there for the next.
  std::shared_ptr<AuthenticationService> makeService() {
    return AuthenticationService::make(AuthenticationService::Configuration::makeDefault(wiring()));
  }

  // Returns a copy taken under the lock, or nothing when no page has been opened yet.
  std::optional<platform::URL> lastOpened() {
    const std::lock_guard lock(mutex_);
    if (opened_.empty()) return std::nullopt;
    return opened_.back();
  }

  // The browser's part: the sign-in page answers with the redirect.
  platform::URL browse(const platform::URL& page) {
    // The fetch hands back the 302 itself instead of following it, because the location is a
    // custom-scheme callback that the test passes to the service.
    const auto reply = AccountApiServer::fetch("GET", page.absoluteString());
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so can't be used in a
    // function that returns a URL. A reply without a location header makes at() throw on the next
    // line.
    EXPECT_EQ(reply.status, 302);
    return *platform::URL::parse(reply.headers.at("location"));
  }
  // The whole browser sign-in; returns the new session token.
  std::string signIn(AuthenticationService& service) {
    // Has to complete first: it records the pending sign-in without which the redirect is refused,
    // and it fills opened_, which the next line dereferences unchecked.
    service.performBrowserAuth().get();
    return service.handleRedirectFromBrowser(browse(*lastOpened())).get();
  }

  // The members of the default wiring: keychain, "se" and "fs".
  static std::shared_ptr<AsyncKeyValueStorage> member(const AuthenticationService& service,
                                                      std::size_t index) {
    const auto aggregate =
        std::dynamic_pointer_cast<AggregateStorage>(service.configuration().storage);
    // Index 0 is the keychain, 1 "se" and 2 "fs"; at() throws on a larger index. wrapped() gives
    // the single store beneath, so that a test reads or writes one member without the aggregate's
    // fallback and copying.
    return aggregate->storages().at(index)->wrapped();
  }
  // What a member holds, as JSON ({"value": ..., "date": ...}); null when
  // nothing; {"error": ...} when it cannot be read.
  static nlohmann::json heldBy(AsyncKeyValueStorage& storage) {
    // Members hold entries of value and date, not bare sessions, so the read has to ask for the
    // entry type built around Session.
    const auto read = test::awaitResult<StoredValue>([&](auto done) {
      storage.getValue(kKey, AggregateStorage::entryType(CodableType::of<Session>()), done);
    });
    if (const platform::Error* error = read.failure()) return {{"error", error->description()}};
    // A successful read with an empty optional means that nothing is stored. Keeping it apart from
    // an error lets the tests tell an empty store from an unreadable one.
    if (!read.success()->has_value()) return nullptr;
    return coding::JSONEncoder().encodeJSON(**read.success());
  }
  // Writes to one member with a date chosen by the test; that date, not the session's expiry,
  // decides which copy is the newest. A failed ASSERT here leaves this helper but not the calling
  // test.
  static void putEntry(AsyncKeyValueStorage& storage, const Session& session,
                       system_clock::time_point date) {
    const auto written = test::awaitResult<void>([&](auto done) {
      storage.setValue(AggregateStorage::makeEntry(AnyCodable::make(session), date), kKey, done);
    });
    ASSERT_TRUE(written.isSuccess());
  }

  static inline std::shared_ptr<AccountApiServer> server_;
  // Declared before keychain_, which is built from it; members are initialised in the order of
  // their declaration.
  const std::string schema_ = "org.pexamo.test.auth.service." + testName();
  const std::string keySchema_ = "org.pexamo.test.auth.service-keys." + testName();
  // Kept as the intercepting type so that tests can switch refusals of writes and deletes on and
  // off while the service uses the same object.
  const std::shared_ptr<test::InterceptingKeychain> keychain_ =
      std::make_shared<test::InterceptingKeychain>(schema_);
  // Holds the lock file and the "se" and "fs" files, and serves as the locking container of the
  // wiring.
  TempDir dir_{"pexamo-auth-service"};
  std::mutex mutex_;
  std::vector<platform::URL> opened_;
  bool openerAnswer_ = true;
};

TEST_F(ServiceTest, BrowserSignInOpensExactlyTheSignInPage) {
  const auto service = makeService();
  service->performBrowserAuth().get();
  ASSERT_TRUE(lastOpened());
  // "DEVICE 1" becomes DEVICE%201, while the colon and slashes of the redirect stay as they are.
  // The client identifier is built by the same testName() call as in wiring(), so the two must
  // change together.
  EXPECT_EQ(lastOpened()->absoluteString(),
            server_->baseURL() + "/oauth-authorize?device_id=DEVICE%201&client_id=client-" +
                testName() + "&redirect_url=com.example.bundle://auth/callback");
  // Asking for the URL gives the very page that was opened, so both ways build it alike.
  EXPECT_EQ(service->browserAuthURL().get(), *lastOpened());
  EXPECT_TRUE(server_->requests().empty());  // the page is the browser's business

  // An opener that cannot open, or none at all.
  openerAnswer_ = false;
  EXPECT_EQ(failureOf<AuthenticationServiceError>(service->performBrowserAuth()),
            serviceError(AuthenticationServiceError::Kind::failToOpenBrowser));
  auto withoutOpener = wiring();
  // A missing opener gives the same error as one that answers false, so callers have one case to
  // handle.
  withoutOpener.urlOpener = nullptr;
  const auto blind =
      AuthenticationService::make(AuthenticationService::Configuration::makeDefault(withoutOpener));
  EXPECT_EQ(failureOf<AuthenticationServiceError>(blind->performBrowserAuth()),
            serviceError(AuthenticationServiceError::Kind::failToOpenBrowser));
}

TEST_F(ServiceTest, TheRedirectsCodeIsExchangedAndTheSessionLandsInTheKeychain) {
  const auto service = makeService();
  // With the stores empty there is no session, which is the state that the sign-in below has to
  // change.
  EXPECT_TRUE(service->needsAuthorization().get());
  const std::string token = signIn(*service);
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(token.rfind("access-", 0), 0u);
  EXPECT_FALSE(service->needsAuthorization().get());

  const auto exchanges = server_->requests("/v1/token");
  // ASSERT, because exchanges[0] is used right below and must exist.
  ASSERT_EQ(exchanges.size(), 1u);
  const auto body = nlohmann::json::parse(exchanges[0].body);
  EXPECT_EQ(exchanges[0].method, "POST");
  EXPECT_EQ(exchanges[0].headers.at("content-type"), "application/json");
  // The code exchange carries no bearer token, unlike the renewal grant tested further down.
  EXPECT_EQ(exchanges[0].headers.count("authorization"), 0u);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["code"].get<std::string>().rfind("code-", 0), 0u);
  EXPECT_EQ(body["hardware_uuid"], "DEVICE 1");
  EXPECT_TRUE(body["os_locale"].is_array());
  // Between one and three locales are accepted, since the list depends on the machine that runs
  // the test.
  EXPECT_GE(body["os_locale"].size(), 1u);
  EXPECT_LE(body["os_locale"].size(), 3u);
  EXPECT_FALSE(body["os_version"].get<std::string>().empty());
  EXPECT_EQ(body["model"], "macOS device");
  EXPECT_EQ(body["name"], "Mac");
  // Seven members are checked above: grant_type, code, hardware_uuid, os_locale, os_version, model
  // and name. The count makes an additional member fail the test.
  EXPECT_EQ(body.size(), 7u);

  // The keychain is the first member and took the write, so the two file stores behind it stay
  // empty.
  EXPECT_EQ(heldBy(*member(*service, 0))["value"]["t"], token);
  EXPECT_FALSE(fs::exists(dir_ / "se.com.varnel.active-session"));
  EXPECT_FALSE(fs::exists(dir_ / "fs.com.varnel.active-session"));
  // Reads the item with a separate program, so a mistake made alike in the library's writing and
  // reading would still show.
  const auto lookup = pexamo::test::runCommand(
      {"secret-tool", "lookup", "xdg:schema", schema_, "service", "varnel-auth", "account", kKey});
  ASSERT_EQ(lookup.exitCode, 0) << lookup.stderrText;
  EXPECT_EQ(nlohmann::json::parse(lookup.stdoutText)["value"]["t"], token);
  // The lock file stays in place after the operation, readable and writable by its owner alone.
  EXPECT_EQ(test::permissions(dir_ / "varnel-session-refresh.lock"), 0600u);
}

TEST_F(ServiceTest, TheDefaultKeychainItemIsFoundBySecretToolByServiceAndAccount) {
  // The only test that uses the library's own schema, "org.pexamo.VarnelAuth".
  auto defaults = wiring();
  // Without a keychain in the wiring the service falls back on its default one, which is what this
  // test needs.
  defaults.keychain = nullptr;
  const auto service =
      AuthenticationService::make(AuthenticationService::Configuration::makeDefault(defaults));
  const std::string token = signIn(*service);
  // No schema is given here: service and account are enough to find the item.
  const auto lookup = pexamo::test::runCommand(
      {"secret-tool", "lookup", "service", "varnel-auth", "account", "com.varnel.active-session"});
  ASSERT_EQ(lookup.exitCode, 0) << lookup.stderrText;
  EXPECT_EQ(nlohmann::json::parse(lookup.stdoutText)["value"]["t"], token);
  // Also the clean-up: TearDown clears the test's own schemas, so an item left under the library's
  // schema would stay in the Secret Service.
  service->resetLocalSession().get();
  EXPECT_NE(pexamo::test::runCommand({"secret-tool", "lookup", "service", "varnel-auth", "account",
                                      "com.varnel.active-session"})
                .exitCode,
            0);
}

TEST_F(ServiceTest, WhenTheKeychainRefusesTheWriteTheSessionLandsInTheSeFile) {
  // Set before the sign-in, so that the very first write of the session is refused.
  keychain_->refuseWrites(kc::errSecInteractionNotAllowed);
  const auto service = makeService();
  ::testing::internal::CaptureStdout();
  const std::string token = signIn(*service);
  // The capture spans the sign-in alone, so the messages searched below come from storing this
  // session. The code -25308 in the text is errSecInteractionNotAllowed.
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(
      log.find("Storage: Fail to set value to VarnelAuth.KeychainStorage: keychainError(-25308)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Storage:  Will try set value to FileBasedKeyValueStorage.se"),
            std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);  // no token in the log

  const fs::path se = dir_ / "se.com.varnel.active-session";
  ASSERT_TRUE(fs::exists(se));
  EXPECT_EQ(test::permissions(se), 0600u);
  EXPECT_EQ(test::permissions(dir_.path()), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "fs.com.varnel.active-session"));
  // Null rather than an error: reads still work, and the refused write left nothing behind.
  EXPECT_TRUE(heldBy(*member(*service, 0)).is_null());
  EXPECT_EQ(heldBy(*member(*service, 1))["value"]["t"], token);
  ::testing::internal::CaptureStdout();
  // The keychain answers that it holds nothing, so the value comes from the next member that does.
  EXPECT_EQ(service->getValidSessionToken().get(), token);  // read back from the file
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ServiceTest, AReadTakesTheNewestEntryAndCopiesItToOlderCopies) {
  const auto service = makeService();
  const std::string token = signIn(*service);
  // Valid for another hour, so the service can return the token as it is and has no cause to
  // contact the server.
  const Session newer{"from-fs", system_clock::now() + std::chrono::hours(1), "refresh-fs",
                      system_clock::now() + std::chrono::hours(2)};
  // Dated a minute ahead, which makes it newer than the keychain's entry written a moment ago.
  // With an equal or older date the test would not show that the date decides, since the keychain
  // comes first in order.
  putEntry(*member(*service, 2), newer, system_clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(service->getValidSessionToken().get(), "from-fs");
  // The keychain held an older copy, so the read has overwritten it with the newer session.
  EXPECT_EQ(heldBy(*member(*service, 0))["value"]["t"], "from-fs");
  EXPECT_TRUE(heldBy(*member(*service, 1)).is_null());       // "se" held nothing: not written
  EXPECT_TRUE(server_->requests("/v1/token").size() == 1u);  // no renewal
}

TEST_F(ServiceTest, AnExpiredSessionTokenIsRenewedWithTheRefreshGrant) {
  // Has to precede the sign-in, because the lifetimes take effect through the server's answer to
  // it.
  server_->setTokenLifetimes(0, 3600);  // session tokens run out at once
  const auto service = makeService();
  const std::string first = signIn(*service);
  // The session token has run out, but the refresh token is good for 3600 seconds, so the user
  // needn't sign in again.
  EXPECT_FALSE(service->needsAuthorization().get());  // refreshable
  const std::string renewed = service->getValidSessionToken().get();
  EXPECT_NE(renewed, first);
  const auto grants = server_->requests("/v1/token");
  // One request from the sign-in and one from the renewal; the second is examined below.
  ASSERT_EQ(grants.size(), 2u);
  const auto body = nlohmann::json::parse(grants[1].body);
  // "access-" has 7 characters, so substr(7) keeps the part that the server uses for both tokens:
  // access-X goes with refresh-X. Comparing the whole object also rules out device fields in a
  // renewal.
  EXPECT_EQ(body, (nlohmann::json{{"grant_type", "refresh_token"},
                                  {"refresh_token", "refresh-" + first.substr(7)}}));
  // The expired token itself is sent as the bearer token.
  EXPECT_EQ(grants[1].headers.at("authorization"), "Bearer " + first);
  EXPECT_EQ(heldBy(*member(*service, 0))["value"]["t"], renewed);

  // A valid token is renewed only when asked to.
  server_->setTokenLifetimes(3600, 7200);
  const std::string forced = service->getValidSessionToken(true).get();
  EXPECT_EQ(service->getValidSessionToken().get(), forced);
  // Three in total: the sign-in, the first renewal and the forced one. The plain call just before
  // returned the stored token without adding a request.
  EXPECT_EQ(server_->requests("/v1/token").size(), 3u);
}

TEST_F(ServiceTest, ARenewalAnswered400Or401RemovesTheSession) {
  for (const int status : {400, 401}) {
    // Each round begins with no recorded requests and no leftover script from the status before.
    server_->reset();
    server_->setTokenLifetimes(0, 3600);
    const auto service = makeService();
    signIn(*service);
    // Scripted after the sign-in, since the code exchange uses the same path and would receive the
    // refusal instead.
    server_->script("/v1/token", status, R"({"error":"invalid_grant"})");
    EXPECT_EQ(failureOf<AuthenticationServiceError>(service->getValidSessionToken()),
              serviceError(AuthenticationServiceError::Kind::authenticationRequired))
        << status;
    EXPECT_TRUE(service->needsAuthorization().get()) << status;
    // Checks the store itself as well: needsAuthorization() would also be true for an expired
    // session that was still stored.
    EXPECT_TRUE(heldBy(*member(*service, 0)).is_null()) << status;
  }
  // Other failures keep it.
  const auto service = makeService();
  const std::string token = signIn(*service);
  server_->script("/v1/token", 500, "{}");
  // A 500 arrives as the networking error, not as "authentication required", so a caller can tell
  // a server fault from a lost session. The lifetimes of the last round still apply, which is why
  // this call tries to renew at all.
  EXPECT_EQ(failureOf<AuthNetworkingError>(service->getValidSessionToken()),
            AuthNetworkingError::httpError(500));
  EXPECT_FALSE(service->needsAuthorization().get());
}

TEST_F(ServiceTest, ARefusedRenewalKeepsASessionRenewedMeanwhileByAnotherProcess) {
  server_->setTokenLifetimes(0, 3600);
  const auto service = makeService();
  signIn(*service);
  // The refusal is held back until release(), which opens a gap between the renewal's request and
  // its answer.
  server_->scriptHeld("/v1/token", 401, "{}");
  // Started but not waited for; get() here would block, since the answer is still held.
  const auto renewal = service->getValidSessionToken();
  // The sign-in made the first request, so the second is the renewal. Waiting for it makes sure
  // that the renewal set out with the old session before the new one is stored.
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return server_->requests("/v1/token").size() == 2; }));
  // Meanwhile another process renews and stores its own session.
  const Session theirs{"theirs", system_clock::now() + std::chrono::hours(1), "refresh-theirs",
                       system_clock::now() + std::chrono::hours(2)};
  // Written through the aggregate directly, past the service's own operations, as a store changed
  // from outside would look.
  ASSERT_TRUE(test::awaitResult<void>([&](auto done) {
                service->configuration().storage->set(theirs, kKey, done);
              }).isSuccess());
  server_->release();
  // The pending call still reports the refusal that it received, although a usable session is
  // stored by then.
  EXPECT_EQ(failureOf<AuthenticationServiceError>(renewal),
            serviceError(AuthenticationServiceError::Kind::authenticationRequired));
  // The refusal concerned the old session, so the newer one must survive it. It is valid for an
  // hour and comes back without a renewal.
  EXPECT_EQ(service->getValidSessionToken().get(), "theirs");
}

TEST_F(ServiceTest, WhenBothTokensHaveRunOutTheSessionIsDroppedWithoutARequest) {
  // Session and refresh token both expire at once, so there is nothing left to renew with.
  server_->setTokenLifetimes(0, 0);
  const auto service = makeService();
  signIn(*service);
  EXPECT_TRUE(service->needsAuthorization().get());  // expired
  EXPECT_EQ(failureOf<AuthenticationServiceError>(service->getValidSessionToken()),
            serviceError(AuthenticationServiceError::Kind::authenticationRequired));
  // The single request is the sign-in's exchange; the failure above was decided locally.
  EXPECT_EQ(server_->requests("/v1/token").size(), 1u);
  EXPECT_TRUE(heldBy(*member(*service, 0)).is_null());
}

TEST_F(ServiceTest, ChildSessionCodesAreAskedForWithTheBearerToken) {
  const auto service = makeService();
  const ClientInfo child("child-device", "child-client", "child.bundle");
  // Without a session there is no bearer token to ask with, so the call fails before anything is
  // sent.
  EXPECT_EQ(failureOf<AuthenticationServiceError>(service->vendChildSessionAuthCode(child)),
            serviceError(AuthenticationServiceError::Kind::authenticationRequired));
  EXPECT_TRUE(server_->requests("/v1/auth_code").empty());

  const std::string token = signIn(*service);
  const std::string code = service->vendChildSessionAuthCode(child).get();
  EXPECT_EQ(code.rfind("child-", 0), 0u);
  const auto asked = server_->requests("/v1/auth_code");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer " + token);
  // The child's client and device identifiers make up the whole body; its bundle identifier is
  // left out.
  EXPECT_EQ(nlohmann::json::parse(asked[0].body),
            (nlohmann::json{{"client_id", "child-client"}, {"device_id", "child-device"}}));

  // The request's own 400/401 is "authentication required"; the session stays.
  for (const int status : {400, 401}) {
    server_->script("/v1/auth_code", status, "{}");
    EXPECT_EQ(failureOf<AuthenticationServiceError>(service->vendChildSessionAuthCode(child)),
              serviceError(AuthenticationServiceError::Kind::authenticationRequired));
    // A refusal here says nothing about the parent session, unlike a refused renewal, which
    // removes it.
    EXPECT_EQ(service->getValidSessionToken().get(), token);
  }
  server_->script("/v1/auth_code", 403, "{}");
  // 403 is passed on as an HTTP error; the mapping to "authentication required" covers 400 and
  // 401.
  EXPECT_EQ(failureOf<AuthNetworkingError>(service->vendChildSessionAuthCode(child)),
            AuthNetworkingError::httpError(403));
  // A status of 200 isn't enough: the code has to sit inside "data", so this body fails to decode.
  server_->script("/v1/auth_code", 200, R"({"code":"unwrapped"})");
  EXPECT_TRUE(failureOf<platform::coding::DecodingError>(service->vendChildSessionAuthCode(child)));
}

TEST_F(ServiceTest, LogOutEndsTheSessionOnTheServerThenLocally) {
  const auto service = makeService();
  service->logout(false).get();  // nothing stored: nothing sent
  EXPECT_TRUE(server_->requests("/v1/logout").empty());

  const std::string token = signIn(*service);
  service->logout(false).get();
  const auto sent = server_->requests("/v1/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"access_token", token}}));
  // The token to be ended travels in the body, not in the authorization header.
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  EXPECT_TRUE(service->needsAuthorization().get());

  // The server refuses: kept without force, removed with it; both report it.
  signIn(*service);
  server_->script("/v1/logout", 500, "{}");
  EXPECT_EQ(failureOf<AuthNetworkingError>(service->logout(false)),
            AuthNetworkingError::httpError(500));
  // Without force the local session is kept when the server fails, so the log-out can be tried
  // again.
  EXPECT_FALSE(service->needsAuthorization().get());
  server_->script("/v1/logout", 500, "{}");
  EXPECT_EQ(failureOf<AuthNetworkingError>(service->logout(true)),
            AuthNetworkingError::httpError(500));
  // With force it is gone although the call reported the same error, so a failure of logout(true)
  // doesn't mean that the user is still signed in.
  EXPECT_TRUE(service->needsAuthorization().get());
}

TEST_F(ServiceTest, ALogOutIsNotReportedDoneWhileAStoreStillHoldsTheSession) {
  const auto service = makeService();
  signIn(*service);
  // Plants a second copy in "fs", so the log-out has two stores to clear. It is an hour older than
  // the keychain's entry, which therefore stays the current session.
  putEntry(*member(*service, 2),
           Session{"copy", system_clock::now() + std::chrono::hours(1), "r",
                   system_clock::now() + std::chrono::hours(1)},
           system_clock::now() - std::chrono::hours(1));
  // The keychain comes first in order, so this also shows whether removal goes on past a member
  // that fails.
  keychain_->refuseDeletes(kc::errSecInteractionNotAllowed);
  const auto failed = failureOf<AggregateStorage::Error>(service->logout(false));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), AggregateStorage::Error::Kind::storagesFailedToRemoveValue);
  EXPECT_FALSE(fs::exists(dir_ / "fs.com.varnel.active-session"));  // the others went
  // Lifts the refusal, so that the local reset can finish what the log-out could not.
  keychain_->refuseDeletes(std::nullopt);
  service->resetLocalSession().get();
  EXPECT_TRUE(service->needsAuthorization().get());
}

TEST_F(ServiceTest, RedirectsAreAcceptedOnlyAtTheCallbackWhileASignInIsPending) {
  const auto service = makeService();
  // Despite its name this gives the error that the redirect ended with, or nothing when it was
  // accepted.
  const auto code = [&](const char* url) {
    return failureOf<AuthenticationServiceError>(
        service->handleRedirectFromBrowser(*platform::URL::parse(url)));
  };
  const auto noCode = serviceError(AuthenticationServiceError::Kind::failToGetAuthCodeFromURL);
  // Nothing pending.
  EXPECT_EQ(code("com.example.bundle://auth/callback?code=c1"), noCode);

  service->performBrowserAuth().get();
  // Each of these misses the callback in one respect: another scheme, another host, a longer path,
  // and https in place of the bundle identifier.
  for (const char* elsewhere :
       {"other.bundle://auth/callback?code=c1", "com.example.bundle://evil/callback?code=c1",
        "com.example.bundle://auth/callback/x?code=c1", "https://auth/callback?code=c1"}) {
    // A URL that isn't the callback must not use up the pending sign-in, or any stray link could
    // cancel it; the accepted callback below depends on that.
    EXPECT_EQ(code(elsewhere), noCode) << elsewhere;
  }
  EXPECT_TRUE(server_->requests("/v1/token").empty());
  // Still pending: the callback (scheme and host in any case) is taken once.
  EXPECT_NO_THROW(service
                      ->handleRedirectFromBrowser(*platform::URL::parse(
                          "COM.Example.Bundle://AUTH/callback?x=1&code=c1&code=c2"))
                      .get());
  const auto exchanged = server_->requests("/v1/token");
  ASSERT_EQ(exchanged.size(), 1u);
  // The query holds code=c1 and code=c2, and the first one counts.
  EXPECT_EQ(nlohmann::json::parse(exchanged[0].body)["code"], "c1");
  // The accepted callback used the pending sign-in up, so a further one is refused even with a new
  // code.
  EXPECT_EQ(code("com.example.bundle://auth/callback?code=c3"), noCode);

  // A callback without a code uses the pending sign-in up.
  service->performBrowserAuth().get();
  EXPECT_EQ(code("com.example.bundle://auth/callback?error=access_denied"), noCode);
  // The sequence is the point: this URL would have been accepted had the callback with the error
  // not ended the pending sign-in.
  EXPECT_EQ(code("com.example.bundle://auth/callback?code=c4"), noCode);

  // A pending sign-in lasts only so long.
  auto brief = wiring();
  brief.browserAuthLifetime = std::chrono::milliseconds(1);
  const auto hasty =
      AuthenticationService::make(AuthenticationService::Configuration::makeDefault(brief));
  hasty->performBrowserAuth().get();
  // 20 ms is well past the lifetime of 1 ms, so the sign-in has lapsed when the redirect arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(failureOf<AuthenticationServiceError>(hasty->handleRedirectFromBrowser(
                *platform::URL::parse("com.example.bundle://auth/callback?code=c5"))),
            noCode);
  // Across the whole test one code, c1, reached the server.
  EXPECT_EQ(server_->requests("/v1/token").size(), 1u);
}

TEST_F(ServiceTest, AnOperationWaitsWhileAnotherProcessHoldsTheSessionLock) {
  const auto service = makeService();
  const std::string token = signIn(*service);
  const fs::path lock = dir_ / "varnel-session-refresh.lock";
  const fs::path marker = dir_ / "released";
  // flock takes the lock and holds it while its command runs. The script sleeps for a second and
  // then creates the marker, so the marker exists before the lock is let go.
  Process holder =
      Process::spawn({.argv = {"flock", lock.string(), "/usr/bin/python3", "-c",
                               "import sys, time; time.sleep(1); open(sys.argv[1], 'w').close()",
                               marker.string()}});
  // Without this wait the service could take the lock before the other process does, and the test
  // would prove nothing.
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return isLockedElsewhere(lock); }));
  EXPECT_EQ(service->getValidSessionToken().get(), token);
  EXPECT_TRUE(fs::exists(marker));  // it went on only once the other let go
  // Collects the child, which may still be exiting, and gives it at most 30 seconds.
  holder.waitFor(std::chrono::seconds(30));
}

TEST_F(ServiceTest, AMissingLockDirectoryFailsEveryOperationWithThePath) {
  auto missing = wiring();
  missing.lockingContainerURL = dir_ / "missing";
  const auto service =
      AuthenticationService::make(AuthenticationService::Configuration::makeDefault(missing));
  const std::string path = (dir_ / "missing" / "varnel-session-refresh.lock").string();
  // Takes the task as auto because the four operations have different result types. A failed
  // ASSERT leaves the lambda alone, so the remaining operations are still checked.
  const auto check = [&](auto task) {
    const auto error = failureOf<DistributedLock::Error>(task);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DistributedLock::Error::Kind::failToCreateFileDescriptor);
    EXPECT_EQ(error->path(), path);
  };
  check(service->exchangeAuthCode("c1"));
  check(service->getValidSessionToken());
  check(service->logout(false));
  check(service->resetLocalSession());
  // The lock is taken before any request, so a failure to open it keeps the operation from
  // reaching the server.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(service->needsAuthorization().get());  // takes no lock
  // The service reports a missing directory and does not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ServiceTest, CredentialSignInIsNotOffered) {
  const auto service = makeService();
  // The call fails with a fixed error, and the credentials are not sent.
  EXPECT_EQ(failureOf<AuthNetworkingError>(service->login(Credentials{"a@b.c", "pw"})),
            AuthNetworkingError(AuthNetworkingError::Kind::unsupportedOperation));
  EXPECT_TRUE(server_->requests().empty());
}

// The "fs" key, derived here independently of the library.
std::string failsafeKeyHex(const std::string& clientID) {
  const FailsafeSecureCoder::Settings settings;
  // Client identifier, platform UUID and storage key, joined by the separator. The client
  // identifier is what the parent test hands to its child, so both sides arrive at the same key.
  std::string text =
      clientID + settings.separator + platform::system::platformUuid() + settings.separator + kKey;
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The mask is chosen by the byte's own lowest bit: 'a' (0x61) is odd and takes oddByteMask,
    // 'b' (0x62) is even and takes evenByteMask. Going through unsigned char avoids sign extension
    // of bytes above 0x7F.
    c = static_cast<char>(b ^ ((b & 1) ? settings.oddByteMask : settings.evenByteMask));
  }
  // Base64 gives 4 characters for each group of 3 bytes begun, and EVP_EncodeBlock adds a
  // terminating NUL. For 10 bytes that is 4 * (12 / 3) + 1 = 17.
  std::string base64(4 * ((text.size() + 2) / 3) + 1, '\0');
  // The returned length leaves the NUL out, 16 in the example above, so the resize drops it before
  // hashing.
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()),
      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()))));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers the Base64 text, not the masked bytes. Its 32 bytes give the 64 hex digits
  // that openssl's -K takes for AES-256.
  SHA256(reinterpret_cast<const unsigned char*>(base64.data()), base64.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    // High half first, then low: 0x3f becomes "3" and "f".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

TEST_F(ServiceTest, WithoutASessionBusTheSessionLandsInTheFsFile) {
  const std::string clientID = "client-nobus-" + std::to_string(::getpid());
  // Runs this same test program again, with the filter set to the child test. The bus address is
  // changed in the child's environment alone, to a socket path in the private directory where
  // nothing listens, so this process keeps its own bus.
  const auto child = pexamo::test::runCommand(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ChildMode.SignInWithoutBus"},
      {},
      {.environment = {{kChildVariable, "1"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                       {"PEXAMO_AUTH_TEST_DIR", dir_.path().string()},
                       {"PEXAMO_AUTH_TEST_API", server_->baseURL()},
                       {"PEXAMO_AUTH_TEST_CLIENT", clientID}},
       .timeout = std::chrono::seconds(90)});
  // The child's assertions count through its exit code; its output is shown on failure, since it
  // would otherwise be lost.
  ASSERT_EQ(child.exitCode, 0) << child.stdoutText << child.stderrText;
  const std::size_t at = child.stdoutText.find("TOKEN=");
  ASSERT_NE(at, std::string::npos) << child.stdoutText;
  // Skips the 6 characters of "TOKEN=" and stops before the newline. With the label at 10 and the
  // newline at 30 the token starts at 16 and has 30 - 10 - 6 = 14 characters.
  const std::string token =
      child.stdoutText.substr(at + 6, child.stdoutText.find('\n', at) - at - 6);

  const fs::path file = dir_ / "fs.com.varnel.active-session";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(test::permissions(file), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "se.com.varnel.active-session"));
  // Decrypts the file with the openssl tool and the key derived above, so the file format is
  // checked without the library's own decoder. The IV is 32 hex digits, that is 16 bytes.
  const auto opened = pexamo::test::runCommand({"openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                                failsafeKeyHex(clientID), "-iv",
                                                std::string(32, '0'), "-in", file.string()});
  ASSERT_EQ(opened.exitCode, 0) << opened.stderrText;
  const auto entry = nlohmann::json::parse(opened.stdoutText);
  EXPECT_EQ(entry["value"]["t"], token);
  EXPECT_TRUE(entry["date"].is_number());
}

// Run by the test above in a child whose session bus does not exist.
TEST(ChildMode, SignInWithoutBus) {
  // Skips in an ordinary run of the whole program, where a session bus may exist and the variables
  // read below are unset.
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as a child";
  // The parent sets these three together with the variable tested above; a null from getenv must
  // not reach the string constructors.
  const fs::path dir = std::getenv("PEXAMO_AUTH_TEST_DIR");
  const std::string api = std::getenv("PEXAMO_AUTH_TEST_API");
  const std::string clientID = std::getenv("PEXAMO_AUTH_TEST_CLIENT");

  // Where no Secret Service answers, no device key can be made.
  try {
    // Shows why the session passes over "se" here: encoding needs a device key, and making one
    // fails with errSecNotAvailable.
    SecureEnclaveCoder().encode(Bytes{1}, kKey, {clientID});
    ADD_FAILURE() << "a device key was made without a Secret Service";
  } catch (const SecureEnclaveCoder::Error& error) {
    EXPECT_EQ(error.kind(), SecureEnclaveCoder::Error::Kind::keyPairGenerationFailed);
    EXPECT_EQ(error.status(), kc::errSecNotAvailable);
  }

  std::optional<platform::URL> opened;
  // Leaves keychain and deviceKeys unset, so the service runs with its defaults, which have no
  // Secret Service to reach.
  AuthenticationService::DefaultWiring wiring;
  wiring.clientInfo = ClientInfo("DEVICE", clientID, kBundleID);
  wiring.lockingContainerURL = dir;
  wiring.baseURL = platform::URL::parse(api);
  wiring.redirectURL = platform::URL::parse(api);
  wiring.urlOpener = [&](platform::URL url, std::function<void(bool)> done) {
    opened = url;
    done(true);
  };
  const auto service =
      AuthenticationService::make(AuthenticationService::Configuration::makeDefault(wiring));
  service->performBrowserAuth().get();
  const auto reply = AccountApiServer::fetch("GET", opened->absoluteString());
  const std::string token =
      service->handleRedirectFromBrowser(*platform::URL::parse(reply.headers.at("location"))).get();
  // Reads the session back from storage in the same process, before the parent opens the file by
  // itself.
  EXPECT_EQ(service->getValidSessionToken().get(), token);
  // The parent searches for this label and reads up to the newline, so the format of the line must
  // stay in step with it.
  std::printf("TOKEN=%s\n", token.c_str());
}

}  // namespace
}  // namespace varnel::auth
