/*
 * Keeps the sign-in and deep-link state that a window binds to, and runs the asynchronous work
 * that changes it. View actions go through startTask, which counts the running coroutine, awaits
 * an operation and passes what it throws to reportFailure. An operation picks the legacy or the
 * modern path by flow, suspends on a dependency, and hops back with onMainActor before it touches
 * a member. Since operations can interleave at each suspension, they keep local copies of what
 * they need, and legacy sign-ins check an attempt number after each wait. A child-session code is
 * fetched and stored first; building the link is a separate, synchronous step.
 */
#include "app/view_model.h"

#include <QLoggingCategory>
#include <utility>

#include "app/customer_api_requests.h"
#include "app/deep_link.h"
#include "app/main_actor.h"
#include "app/service_unavailable_error.h"
#include "app/unicode_text.h"
#include "app/validation.h"

namespace pexamo {
namespace {

// The threshold is info, so the qCDebug line in startHandleOpenURL prints nothing unless logging
// rules enable debug output for this category.
Q_LOGGING_CATEGORY(signInLog, "pexamo.signin", QtInfoMsg)

// How many token texts the view model keeps for redaction: enough for one
// sign-in (access, auth and session token) and a log-out.
constexpr std::size_t kRememberedSecrets = 8;

// The length is passed explicitly because a string_view need not end in a null character.
QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString trimmedIdentifier(const QString& text) {
  const std::string utf8 = text.toStdString();
  return toQString(trimWhitespaceAndNewlines(utf8));
}

// A key that was never written and one holding an empty text both come back empty, so callers
// can't tell a first launch from a cleared value.
std::string settingText(const QSettings& settings, const char* key) {
  const QVariant value = settings.value(QString::fromLatin1(key));
  return value.isValid() ? value.toString().toStdString() : std::string();
}

}  // namespace

// Writes the members directly instead of through the setters, so construction emits no change
// signal. A stored flow other than "modern", a missing one included, selects legacy. The
// authenticated and loading flags keep their initial true until startWindowTask has the real state
// read.
ViewModel::ViewModel(ViewModelDependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(ViewModelDependencies::makeDefault(std::move(dependencies))) {
  QSettings& settings = *dependencies_.settings;
  activationFlow_ = settingText(settings, kActivationFlowDefaultsKey) == "modern"
                        ? ActivationFlow::modern
                        : ActivationFlow::legacy;
  // Read for completeness: production is the only environment there is.
  (void)fromRawValue<Environment>(settingText(settings, kEnvironmentDefaultsKey));
  environment_ = Environment::production;
  vendorAppBundleIdentifier_ = toQString(settingText(settings, kLastBundleIdentifierDefaultsKey));
  vendorAppClientIdentifier_ = toQString(settingText(settings, kLastClientIdentifierDefaultsKey));
}

ViewModel::~ViewModel() = default;

// --- State ------------------------------------------------------------------

#define PEXAMO_SET_AND_NOTIFY(member, value, signal) \
  do {                                               \
    if ((member) == (value)) return;                 \
    (member) = (value);                              \
    emit signal();                                   \
  } while (false)

// The return inside the macro leaves the whole setter, so an equal value emits nothing, which also
// stops a two-way binding from looping. The member is assigned before the signal goes out, so a
// slot that reads the property sees the new value. Nothing placed after the macro in a setter
// would run for an unchanged value.
void ViewModel::setActivationFlow(ActivationFlow flow) {
  PEXAMO_SET_AND_NOTIFY(activationFlow_, flow, activationFlowChanged);
}
void ViewModel::setEnvironment(Environment environment) {
  PEXAMO_SET_AND_NOTIFY(environment_, environment, environmentChanged);
}
void ViewModel::setErrorDescription(std::optional<QString> text) {
  PEXAMO_SET_AND_NOTIFY(errorDescription_, text, errorDescriptionChanged);
}
void ViewModel::setIsAuthenticated(bool value) {
  PEXAMO_SET_AND_NOTIFY(isAuthenticated_, value, isAuthenticatedChanged);
}
void ViewModel::setIsError(bool value) {
  PEXAMO_SET_AND_NOTIFY(isError_, value, isErrorChanged);
}
void ViewModel::setIsLoading(bool value) {
  PEXAMO_SET_AND_NOTIFY(isLoading_, value, isLoadingChanged);
}
void ViewModel::setIsRefreshingChildAuthCode(bool value) {
  PEXAMO_SET_AND_NOTIFY(isRefreshingChildAuthCode_, value, isRefreshingChildAuthCodeChanged);
}
void ViewModel::setIsWaitingForBrowser(bool value) {
  PEXAMO_SET_AND_NOTIFY(isWaitingForBrowser_, value, isWaitingForBrowserChanged);
}
void ViewModel::setShowClientIDInfo(bool value) {
  PEXAMO_SET_AND_NOTIFY(showClientIDInfo_, value, showClientIDInfoChanged);
}
void ViewModel::setShowTroubleshooting(bool value) {
  PEXAMO_SET_AND_NOTIFY(showTroubleshooting_, value, showTroubleshootingChanged);
}
void ViewModel::setVendorAppBundleIdentifier(const QString& value) {
  PEXAMO_SET_AND_NOTIFY(vendorAppBundleIdentifier_, value, vendorAppBundleIdentifierChanged);
}
void ViewModel::setVendorAppClientIdentifier(const QString& value) {
  PEXAMO_SET_AND_NOTIFY(vendorAppClientIdentifier_, value, vendorAppClientIdentifierChanged);
}
void ViewModel::setQrCodeURL(std::optional<QString> url) {
  PEXAMO_SET_AND_NOTIFY(qrCodeURL_, url, qrCodeURLChanged);
}

#undef PEXAMO_SET_AND_NOTIFY

// The old link must go before the rebuild: buildQRCodeURL returns early when unlock has no code
// and leaves qrCodeURL_ alone. Switching to unlock without a code would otherwise keep showing the
// previous action's link. The signal is conditional, but the clearing and rebuilding are not.
void ViewModel::setURLAction(URLAction action) {
  const bool changed = urlAction_ != action;
  urlAction_ = action;
  if (changed) emit urlActionChanged();
  setQrCodeURL(std::nullopt);
  buildQRCodeURL();
}

// Follows the same order as setURLAction for the same reason: a rebuild that gives up early must
// find the link already cleared.
void ViewModel::setURLSource(URLSource source) {
  const bool changed = urlSource_ != source;
  urlSource_ = source;
  if (changed) emit urlSourceChanged();
  setQrCodeURL(std::nullopt);
  buildQRCodeURL();
}

std::optional<std::string> ViewModel::childSessionAuthCode(ActivationFlow flow) const {
  const auto found = childSessionAuthCodeByActivationFlow_.find(flow);
  if (found == childSessionAuthCodeByActivationFlow_.end()) return std::nullopt;
  return found->second;
}

// The keychain's answer is cached even when it is "no token", so a missing token is looked up once
// and not on each call. The reference points into the member, and setLegacySessionToken replaces
// what it refers to; callers that go on to suspend or overwrite it take a copy first.
const std::optional<std::string>& ViewModel::legacySessionToken() {
  if (!legacySessionToken_) {
    auto token = dependencies_.keychain->getString(kLegacySessionTokenKey);
    if (token) rememberSecret(*token);
    legacySessionToken_.emplace(std::move(token));
  }
  return *legacySessionToken_;
}

// Passing nullopt still fills the outer optional. The state becomes "known to be absent", not
// "unread", so later reads don't return to the keychain.
void ViewModel::setLegacySessionToken(std::optional<std::string> token) {
  if (token) rememberSecret(*token);
  legacySessionToken_.emplace(std::move(token));
}

// The service is built from the endpoints of the moment and then reused until environmentDidChange
// drops it. Callers hold the returned shared_ptr in a local, which keeps the service alive across
// their suspensions even if the member is reset meanwhile.
std::shared_ptr<AccountService> ViewModel::modernAuthenticationService() {
  if (modernAuthenticationService_) return modernAuthenticationService_;
  if (!dependencies_.accountServiceFactory) {
    throw ServiceUnavailableError(ServiceUnavailableError::Service::accountService);
  }
  const Endpoints endpoints = currentEndpoints();
  AccountServiceConfiguration configuration;
  configuration.clientInfo = ClientInfo{
      .deviceID = dependencies_.hardwareUUID(),
      .clientID = dependencies_.oauthClientID,
      .bundleID = std::string(kMarketplaceBundleIdentifier),
  };
  configuration.lockingContainer = dependencies_.accountStorageDirectory();
  configuration.baseURL = endpoints.accountApiBaseURL;
  configuration.redirectURL = endpoints.redirectBaseURL;
  configuration.urlOpener = dependencies_.urlOpener;
  auto service = dependencies_.accountServiceFactory(configuration);
  // Checked before caching, so a factory that returned null is asked again on the next call.
  if (!service) throw ServiceUnavailableError(ServiceUnavailableError::Service::accountService);
  modernAuthenticationService_ = std::move(service);
  return modernAuthenticationService_;
}

Endpoints ViewModel::currentEndpoints() const {
  return dependencies_.endpoints(environment_);
}

// --- Start-up and switching ---------------------------------------------------

platform::Task<void> ViewModel::refreshAuthenticationState() {
  if (activationFlow_ == ActivationFlow::modern) {
    const auto service = modernAuthenticationService();
    const bool needsAuthorization = co_await service->needsAuthorization();
    // The service may resume the coroutine on another thread; this hop has to come before the
    // setter, which emits a signal.
    co_await onMainActor();
    setIsAuthenticated(!needsAuthorization);
  } else {
    // In the legacy flow, holding a token counts as signed in; no request is made to check it.
    setIsAuthenticated(legacySessionToken().has_value());
  }
}

platform::Task<void> ViewModel::reloadAuthenticationState() {
  // C++ forbids co_await inside a catch handler, so the exception is parked here and dealt with
  // after the hop to the main thread. The other operations use the same shape.
  std::exception_ptr failure;
  try {
    co_await refreshAuthenticationState();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await onMainActor();
  if (failure) {
    reportFailure(failure);
  } else {
    setIsLoading(false);
  }
}

// Expects activationFlow_ to hold the new flow already. Stale sign-ins are cut off first, so none
// of them can change the state that the reload is about to set.
platform::Task<void> ViewModel::activationFlowDidChange() {
  abandonLegacySignIn();
  dependencies_.settings->setValue(QString::fromLatin1(kActivationFlowDefaultsKey),
                                   toQString(rawValue(activationFlow_)));
  setIsLoading(true);
  setQrCodeURL(std::nullopt);
  co_await reloadAuthenticationState();
}

void ViewModel::environmentDidChange() {
  dependencies_.settings->setValue(QString::fromLatin1(kEnvironmentDefaultsKey),
                                   toQString(rawValue(Environment::production)));
  // Dropped before the log-outs start, so the modern one finds no cached service and has one built
  // from the current endpoints.
  modernAuthenticationService_.reset();
  childSessionAuthCodeByActivationFlow_.clear();
  // Each task captures its flow by value because it can still be running after the loop has ended.
  for (const ActivationFlow flow : {ActivationFlow::legacy, ActivationFlow::modern}) {
    // Fire and forget: the results of these log-outs are not observed.
    startTask([this, flow]() -> platform::Task<void> {
      try {
        co_await logOut(flow);
      } catch (...) {
      }
    });
  }
}

// --- Sign-in and log-out ---------------------------------------------------------

platform::Task<void> ViewModel::logIn() {
  if (activationFlow_ == ActivationFlow::modern) {
    co_await logInModern();
  } else {
    co_await logInLegacy();
  }
}

// With attempt 3 waiting in the browser, the counter moves to 4, and attempt 3 fails its
// comparison when it resumes. The counter has to move before cancel(), or the cancelled wait could
// still pass as current and report a failure. The loading flag is left to the caller.
void ViewModel::abandonLegacySignIn() {
  // No attempt is the newest any more, so whatever is in flight ends without
  // touching the spinner or raising an alert; then the browser wait (and its
  // time limit) ends, as it does for a replaced attempt.
  ++latestSignInAttempt_;
  setIsWaitingForBrowser(false);
  dependencies_.webAuthenticator->cancel();
}

platform::Task<void> ViewModel::logInLegacy() {
  // Taking a number also makes earlier attempts stale: the first sign-in gets 1, a second gets 2,
  // and when the first resumes, 1 no longer equals 2.
  const std::uint64_t attempt = ++latestSignInAttempt_;
  // A later "Sign In" replaces this attempt (its browser wait ends as
  // cancelled), and a change of flow abandons it: from then on it sends,
  // stores and shows nothing, so that a replaced attempt finishing last
  // cannot overwrite the newer one's token, nor an abandoned one sign the
  // developer in behind the chosen flow's back.
  const auto isCurrent = [this, attempt] {
    // The flow is compared as well because setActivationFlow changes it before
    // activationFlowDidChange moves the counter. The counter covers the opposite case, where the
    // flow is switched away and back again while a request is running.
    return attempt == latestSignInAttempt_ && activationFlow_ == ActivationFlow::legacy;
  };
  setIsLoading(true);
  std::exception_ptr failure;
  try {
    const auto webAuthenticator = dependencies_.webAuthenticator;
    const auto customerApi = dependencies_.customerApi;
    const WebAuthenticationSession session{
        .oAuthURL = currentEndpoints().desktopSignInURL(),
        .callbackURLScheme = std::string(kWebAuthenticationCallbackScheme),
        .prefersEphemeralWebBrowserSession = true,
    };
    setIsWaitingForBrowser(true);
    const WebAuthenticationResult signIn = co_await webAuthenticator->start(session);
    co_await onMainActor();
    // A stale attempt leaves without clearing the waiting flag, since that flag may by now belong
    // to a newer attempt that is still in the browser.
    if (!isCurrent()) co_return;
    setIsWaitingForBrowser(false);
    // Remembered before the exchange is sent, so that a failure of that very request can't show
    // the token in its text.
    rememberSecret(signIn.accessToken);
    const std::string authToken =
        co_await customerApi->requestAccessTokenExchange(signIn.accessToken);
    co_await onMainActor();
    if (!isCurrent()) co_return;
    rememberSecret(authToken);
    SessionTokenFacts facts = dependencies_.sessionTokenFacts();
    const std::string sessionToken =
        co_await customerApi->requestSessionToken(authToken, std::move(facts));
    co_await onMainActor();
    if (!isCurrent()) co_return;
    // Memory is updated before the keychain, so this run stays signed in even when the write
    // fails.
    setLegacySessionToken(sessionToken);
    // A failed write only means that the next launch asks for a sign-in.
    (void)dependencies_.keychain->set(sessionToken, kLegacySessionTokenKey);
    // Set before loading ends, so no observer sees a finished sign-in that still looks signed out.
    setIsAuthenticated(true);
    setIsLoading(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await onMainActor();
    if (!isCurrent()) co_return;  // the newer sign-in, or the other flow, reports
    // The failure may have come from the browser wait itself, in which case the flag is still set.
    setIsWaitingForBrowser(false);
    setIsLoading(false);
    std::rethrow_exception(failure);
  }
}

// Success here doesn't set isAuthenticated_. That happens in handleOpenURL, once the redirect has
// been accepted by the service.
platform::Task<void> ViewModel::logInModern() {
  setIsLoading(true);
  std::exception_ptr failure;
  try {
    const auto service = modernAuthenticationService();
    co_await service->performBrowserAuth();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await onMainActor();
  setIsLoading(false);
  if (failure) std::rethrow_exception(failure);
}

// Takes the URL by value because the coroutine can outlive the caller's string. Failures are
// reported here and not rethrown, so a caller has nothing to catch.
platform::Task<void> ViewModel::handleOpenURL(std::string url) {
  std::exception_ptr failure;
  try {
    const auto service = modernAuthenticationService();
    co_await service->handleRedirectFromBrowser(std::move(url));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await onMainActor();
  if (failure) {
    setIsLoading(false);
    reportFailure(failure);
  } else {
    setIsAuthenticated(true);
    setIsLoading(false);
  }
}

// The flow is a parameter because a log-out need not concern the chosen flow: environmentDidChange
// logs out of both.
platform::Task<void> ViewModel::logOut(ActivationFlow flow) {
  if (flow == ActivationFlow::modern) {
    co_await logOutModern();
  } else {
    co_await logOutLegacy();
  }
}

platform::Task<void> ViewModel::logOutLegacy() {
  setIsLoading(true);
  setIsAuthenticated(false);
  (void)dependencies_.keychain->remove(kLegacySessionTokenKey);
  // Read before forgetting it: a token never read comes from the keychain,
  // which is empty by now.
  const std::optional<std::string> token = legacySessionToken();
  // Forgotten before the revocation suspends, so the local log-out holds even if the request
  // fails. The copy taken above is what gets revoked.
  setLegacySessionToken(std::nullopt);
  std::exception_ptr failure;
  // Without a token there is nothing to revoke, and the method runs to its end without suspending.
  if (token) {
    try {
      const auto customerApi = dependencies_.customerApi;
      co_await customerApi->revokeSessionToken(*token);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await onMainActor();
  }
  setQrCodeURL(std::nullopt);
  setIsLoading(false);
  if (failure) std::rethrow_exception(failure);
}

platform::Task<void> ViewModel::logOutModern() {
  setIsLoading(true);
  setIsAuthenticated(false);
  std::exception_ptr failure;
  try {
    // Fetched inside the try because it can throw when no service can be made; the loading flag
    // must still be lowered in that case.
    const auto service = modernAuthenticationService();
    co_await service->logout(false);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await onMainActor();
  setQrCodeURL(std::nullopt);
  setIsLoading(false);
  if (failure) std::rethrow_exception(failure);
}

// --- Child-session codes and the link ---------------------------------------------

platform::Task<void> ViewModel::refreshChildSessionAuthCode() {
  setIsRefreshingChildAuthCode(true);
  std::exception_ptr failure;
  try {
    // The trimmed text is written back to the property, so the field shows exactly what is
    // checked, saved and sent: " com.example.app " becomes "com.example.app".
    setVendorAppBundleIdentifier(trimmedIdentifier(vendorAppBundleIdentifier_));
    const std::string bundleIdentifier = vendorAppBundleIdentifier_.toStdString();
    // A rejected identifier leaves through the catch before the setting is written, so the last
    // accepted one stays saved.
    validate(bundleIdentifier, kBundleIdentifierPattern,
             ValidationError::invalidBundleIdentifier());
    dependencies_.settings->setValue(QString::fromLatin1(kLastBundleIdentifierDefaultsKey),
                                     vendorAppBundleIdentifier_);

    // Fixed once for the whole operation. If the user changes flow while the request runs, the
    // code is still stored under the flow it was requested for.
    const ActivationFlow flow = activationFlow_;
    std::string clientIdentifier;
    if (flow == ActivationFlow::modern) {
      setVendorAppClientIdentifier(trimmedIdentifier(vendorAppClientIdentifier_));
      clientIdentifier = vendorAppClientIdentifier_.toStdString();
      validate(clientIdentifier, kClientIdentifierPattern,
               ValidationError::invalidClientIdentifier());
      dependencies_.settings->setValue(QString::fromLatin1(kLastClientIdentifierDefaultsKey),
                                       vendorAppClientIdentifier_);
    }

    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // some of those twice.
    ClientInfo client{
        .deviceID = flow == ActivationFlow::modern ? dependencies_.hardwareUUID() : std::string(),
        .clientID = clientIdentifier,
        .bundleID = bundleIdentifier,
    };
    const std::string code = co_await requestChildSessionAuthCode(flow, std::move(client));
    co_await onMainActor();
    // Replaces an older code for this flow; a plain insert would keep the old one.
    childSessionAuthCodeByActivationFlow_.insert_or_assign(flow, code);
  } catch (...) {
    failure = std::current_exception();
  }
  // Needed although the success path has already hopped: an exception from the request skips that
  // earlier hop.
  co_await onMainActor();
  setIsRefreshingChildAuthCode(false);
  if (failure) std::rethrow_exception(failure);
}

platform::Task<std::string> ViewModel::requestChildSessionAuthCode(ActivationFlow flow,
                                                                   ClientInfo client) {
  if (flow == ActivationFlow::modern) {
    const auto service = modernAuthenticationService();
    co_return co_await service->vendChildSessionAuthCode(std::move(client));
  }
  const auto customerApi = dependencies_.customerApi;
  // Copied out of the cache, since a log-out during the request may overwrite the member. The
  // legacy request carries this token and makes no use of the client details.
  std::optional<std::string> token = legacySessionToken();
  co_return co_await customerApi->requestChildSessionAuthCode(std::move(token));
}

void ViewModel::buildQRCodeURL() {
  const std::string bundleIdentifier = vendorAppBundleIdentifier_.toStdString();
  // A failed check is reported but doesn't end the method.
  if (!matchesWholeText(bundleIdentifier, kBundleIdentifierPattern)) {
    reportFailure(std::make_exception_ptr(ValidationError::invalidBundleIdentifier()));
  }
  DeepLinkComponents components;
  components.scheme = bundleIdentifier;
  components.host = currentEndpoints().mobileLinkHost;
  components.action = urlAction_;
  components.source = urlSource_;
  // Unlock is the one action whose link carries a code, taken from the chosen flow; for other
  // actions the code stays unset.
  if (urlAction_ == URLAction::unlock) {
    components.code = childSessionAuthCode(activationFlow_);
    if (!components.code) return;  // no code: the link stays as it was
  }
  const auto link = buildDeepLink(components);
  setQrCodeURL(link ? std::optional<QString>(toQString(*link)) : std::nullopt);
}

// --- Failures ---------------------------------------------------------------------

void ViewModel::reportFailure(std::exception_ptr failure) {
  // The text is stored before the flag, so an alert opened on isErrorChanged finds its message
  // ready. If the flag is already true, a second failure changes only the text and emits no
  // isErrorChanged.
  const platform::Error error = platform::Error::from(failure);
  setErrorDescription(redactSecrets(toQString(error.localizedDescription())));
  setIsError(true);
}

void ViewModel::rememberSecret(const std::string& secret) {
  // An empty text would match at every position when redactSecrets searches for it.
  if (secret.empty()) return;
  for (const auto& known : secrets_) {
    if (known == secret) return;
  }
  secrets_.push_back(secret);
  // With eight texts held, a ninth brings the size to 9 and the oldest is dropped. A repeated text
  // returns earlier, so it neither pushes another out nor moves to a newer place.
  if (secrets_.size() > kRememberedSecrets) secrets_.pop_front();
}

QString ViewModel::redactSecrets(QString text) const {
  for (const auto& secret : secrets_) {
    text.replace(toQString(secret), QStringLiteral("<redacted>"));
    // A failure text may quote a request URL, where a token appears percent-encoded: "a b" would
    // read "a%20b" and slip past the plain search. When encoding changes nothing, the second pass
    // is skipped.
    const std::string encoded = percentEncodePathSegment(secret);
    if (encoded != secret) text.replace(toQString(encoded), QStringLiteral("<redacted>"));
  }
  return text;
}

// --- View actions -------------------------------------------------------------------

template <class F>
void ViewModel::startTask(F body) {
  // Counted before spawning, so the task is included as soon as startTask returns, even if its
  // body has not begun.
  ++runningTasks_;
  emit runningTaskCountChanged();
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // body is moved in here to live for as long as it is awaited.
  platform::spawn([this, body = std::move(body)]() mutable -> platform::Task<void> {
    try {
      co_await body();
    } catch (...) {
      // Bodies report their own failures; nothing else may escape a task
      // that nobody awaits.
    }
    // The body may finish on another thread, while the count is a plain int that belongs to the
    // main thread.
    co_await onMainActor();
    --runningTasks_;
    emit runningTaskCountChanged();
  });
}

// Both setters run before the task is spawned, so the window shows the loading state at once.
void ViewModel::startWindowTask() {
  setIsLoading(true);
  setQrCodeURL(std::nullopt);
  startTask([this]() -> platform::Task<void> { co_await reloadAuthenticationState(); });
}

// A replaced or abandoned legacy attempt returns normally from logIn, so only the current one can
// reach reportFailure.
void ViewModel::startLogIn() {
  startTask([this]() -> platform::Task<void> {
    std::exception_ptr failure;
    try {
      co_await logIn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await onMainActor();
    if (failure) reportFailure(failure);
  });
}

// The attempt number stays as it is, unlike in abandonLegacySignIn. The cancelled attempt is
// therefore still current, and its failure gets reported.
void ViewModel::cancelSignIn() {
  dependencies_.webAuthenticator->cancel();
}

void ViewModel::startLogOut() {
  // The flow is captured at the moment of the call, so a later switch can't redirect the log-out.
  startTask([this, flow = activationFlow_]() -> platform::Task<void> {
    std::exception_ptr failure;
    try {
      co_await logOut(flow);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await onMainActor();
    if (failure) reportFailure(failure);
  });
}

void ViewModel::startChildSessionAuthCodeRefresh() {
  startTask([this]() -> platform::Task<void> {
    std::exception_ptr failure;
    try {
      co_await refreshChildSessionAuthCode();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await onMainActor();
    if (failure) {
      reportFailure(failure);
    } else {
      // Built only once the new code is stored. After a failure the link is left as it was.
      buildQRCodeURL();
    }
  });
}

void ViewModel::startHandleOpenURL(const QString& url) {
  std::string text = url.toStdString();
  // The desktop sign-in's callback comes back the way every URL does; it
  // belongs to the waiting sign-in, as a sign-in sheet would keep it.
  if (dependencies_.webAuthenticator->handleCallbackURL(text)) return;
  // One that no sign-in waits for any more (cancelled, replaced, abandoned
  // by a change of flow, timed out) is nobody's: the "Varnel Mobile" library
  // would only fail on it. Its query holds an access token, so the URL itself
  // is not logged.
  if (isCallbackURL(text, kWebAuthenticationCallbackScheme)) {
    qCDebug(signInLog) << "dropped a desktop sign-in callback that no sign-in waits for";
    return;
  }
  startTask(
      [this, url = std::move(text)]() -> platform::Task<void> { co_await handleOpenURL(url); });
}

void ViewModel::startActivationFlowDidChange() {
  startTask([this]() -> platform::Task<void> { co_await activationFlowDidChange(); });
}

// --- Qt property adapters --------------------------------------------------------------

QString ViewModel::activationFlowRawValue() const {
  return toQString(rawValue(activationFlow_));
}
void ViewModel::setActivationFlowRawValue(const QString& value) {
  // A text that names no flow is ignored: the current flow stays and no signal is emitted.
  if (const auto flow = fromRawValue<ActivationFlow>(value.toStdString())) setActivationFlow(*flow);
}
QString ViewModel::environmentRawValue() const {
  return toQString(rawValue(environment_));
}
QVariant ViewModel::errorDescriptionValue() const {
  // An invalid QVariant lets QML tell "no description" from an empty one.
  return errorDescription_ ? QVariant(*errorDescription_) : QVariant();
}
QString ViewModel::urlActionRawValue() const {
  return toQString(rawValue(urlAction_));
}
void ViewModel::setURLActionRawValue(const QString& value) {
  // An unknown text is ignored, but a known one goes through setURLAction, so writing the current
  // value again still rebuilds the link.
  if (const auto action = fromRawValue<URLAction>(value.toStdString())) setURLAction(*action);
}
QString ViewModel::urlSourceRawValue() const {
  return toQString(rawValue(urlSource_));
}
void ViewModel::setURLSourceRawValue(const QString& value) {
  if (const auto source = fromRawValue<URLSource>(value.toStdString())) setURLSource(*source);
}

}  // namespace pexamo
