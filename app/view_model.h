// The one observable object behind Pexamo's window: sign-in state, the
// identifiers of the app under test, the chosen action, source and
// distributor, the deep link; the four user defaults kept between launches;
// the operations of both sign-in flows, the child-session codes and the link.
//
// Properties are Qt properties with a change signal each (emitted when the
// value changes), so QML can bind to them; C++ callers use the typed accessors.
// Failures that reach the window end in two writes, errorDescription then
// isError (reportFailure); errorDescription never shows a token.
//
// Threads: the object lives on the main (GUI) thread and is used only there.
// The asynchronous operations are coroutine tasks: they suspend while the
// network, the browser or the account library work, and always continue on
// the main thread (the main dispatch queue, which the app pumps from Qt's event
// loop, and tests pump by hand). Several may be in flight at once; nothing
// serialises them. The object must outlive the tasks it starts.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "app/view_model_dependencies.h"
#include "platform/concurrency/task.h"

namespace pexamo {

// User-default keys.
inline constexpr const char* kActivationFlowDefaultsKey = "activation_flow";
inline constexpr const char* kEnvironmentDefaultsKey = "environment";
inline constexpr const char* kLastBundleIdentifierDefaultsKey = "last_bundle_identifier";
inline constexpr const char* kLastClientIdentifierDefaultsKey = "last_client_identifier";

// The callback scheme of the desktop sign-in page.
inline constexpr std::string_view kWebAuthenticationCallbackScheme = "varnel";

class ViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString activationFlow READ activationFlowRawValue WRITE setActivationFlowRawValue
                 NOTIFY activationFlowChanged)
  Q_PROPERTY(QString environment READ environmentRawValue NOTIFY environmentChanged)
  // A string, or null when there is no description.
  Q_PROPERTY(QVariant errorDescription READ errorDescriptionValue NOTIFY errorDescriptionChanged)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
  Q_PROPERTY(bool isError READ isError WRITE setIsError NOTIFY isErrorChanged)
  Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)
  // True while an "App Store" sign-in waits for the browser to come back; the
  // window then offers to cancel it.
  Q_PROPERTY(bool isWaitingForBrowser READ isWaitingForBrowser NOTIFY isWaitingForBrowserChanged)
  Q_PROPERTY(bool isRefreshingChildAuthCode READ isRefreshingChildAuthCode NOTIFY
                 isRefreshingChildAuthCodeChanged)
  Q_PROPERTY(bool showClientIDInfo READ showClientIDInfo WRITE setShowClientIDInfo NOTIFY
                 showClientIDInfoChanged)
  Q_PROPERTY(bool showTroubleshooting READ showTroubleshooting WRITE setShowTroubleshooting NOTIFY
                 showTroubleshootingChanged)
  Q_PROPERTY(QString vendorAppBundleIdentifier READ vendorAppBundleIdentifier WRITE
                 setVendorAppBundleIdentifier NOTIFY vendorAppBundleIdentifierChanged)
  Q_PROPERTY(QString vendorAppClientIdentifier READ vendorAppClientIdentifier WRITE
                 setVendorAppClientIdentifier NOTIFY vendorAppClientIdentifierChanged)
  Q_PROPERTY(
      QString urlAction READ urlActionRawValue WRITE setURLActionRawValue NOTIFY urlActionChanged)
  Q_PROPERTY(
      QString urlSource READ urlSourceRawValue WRITE setURLSourceRawValue NOTIFY urlSourceChanged)
  // The deep link's text; empty when there is none.
  Q_PROPERTY(QString qrCodeURL READ qrCodeURLText NOTIFY qrCodeURLChanged)

 public:
  // Reads the user defaults; sends nothing over the network.
  explicit ViewModel(ViewModelDependencies dependencies = {}, QObject* parent = nullptr);
  ~ViewModel() override;

  // --- State ---------------------------------------------------------------
  ActivationFlow activationFlow() const { return activationFlow_; }
  void setActivationFlow(ActivationFlow flow);
  Environment environment() const { return environment_; }
  void setEnvironment(Environment environment);
  const std::optional<QString>& errorDescription() const { return errorDescription_; }
  bool isAuthenticated() const { return isAuthenticated_; }
  bool isError() const { return isError_; }
  void setIsError(bool value);
  bool isLoading() const { return isLoading_; }
  void setIsLoading(bool value);
  bool isRefreshingChildAuthCode() const { return isRefreshingChildAuthCode_; }
  bool isWaitingForBrowser() const { return isWaitingForBrowser_; }
  bool showClientIDInfo() const { return showClientIDInfo_; }
  void setShowClientIDInfo(bool value);
  bool showTroubleshooting() const { return showTroubleshooting_; }
  void setShowTroubleshooting(bool value);
  const QString& vendorAppBundleIdentifier() const { return vendorAppBundleIdentifier_; }
  void setVendorAppBundleIdentifier(const QString& value);
  const QString& vendorAppClientIdentifier() const { return vendorAppClientIdentifier_; }
  void setVendorAppClientIdentifier(const QString& value);
  URLAction urlAction() const { return urlAction_; }
  // Every assignment, of the same value too, clears the link and rebuilds it.
  void setURLAction(URLAction action);
  URLSource urlSource() const { return urlSource_; }
  void setURLSource(URLSource source);
  const std::optional<QString>& qrCodeURL() const { return qrCodeURL_; }
  void setQrCodeURL(std::optional<QString> url);

  // The code kept for a flow, if any.
  std::optional<std::string> childSessionAuthCode(ActivationFlow flow) const;
  // The account service, if one has been created (and not dropped since).
  const std::shared_ptr<AccountService>& existingModernAuthenticationService() const {
    return modernAuthenticationService_;
  }

  // --- Operations (main thread) --------------------------------------------
  // Sets isAuthenticated for the current flow; throws the flow's failure.
  platform::Task<void> refreshAuthenticationState();
  // refreshAuthenticationState(); success ends the loading state, a failure is
  // reported (and the loading state stays).
  platform::Task<void> reloadAuthenticationState();
  // Saves the flow, clears the link and reloads the sign-in state. An "App
  // Store" sign-in still in flight is abandoned: it ends silently, as a
  // replaced one does (see logIn()).
  platform::Task<void> activationFlowDidChange();
  // Saves the environment, drops the account service and the codes, and starts
  // a log-out of both flows (their results are not observed).
  Q_INVOKABLE void environmentDidChange();
  // The "App Store" flow: only the newest sign-in of the chosen flow drives
  // isLoading, reports and stores its token. One replaced by a later logIn(),
  // or abandoned by a change of flow, ends silently at its next step: it
  // throws nothing, sends no further request, stores no token and changes no
  // state.
  platform::Task<void> logIn();
  platform::Task<void> logOut(ActivationFlow flow);
  // The browser redirect of the "Varnel Mobile" sign-in; reports its failure.
  platform::Task<void> handleOpenURL(std::string url);
  // Trims, checks and saves the identifiers, then fetches a code for the
  // current flow. Does not build the link.
  platform::Task<void> refreshChildSessionAuthCode();
  // Builds the link from the current state into qrCodeURL. Never throws; a
  // bundle identifier that fails its check is reported and the link is still
  // built from it as entered (no link when it cannot be a URL scheme).
  void buildQRCodeURL();

  // errorDescription = the failure's localized description (tokens removed),
  // then isError = true.
  void reportFailure(std::exception_ptr failure);

  // --- View actions: start a task, report what it throws -------------------
  Q_INVOKABLE void startWindowTask();
  Q_INVOKABLE void startLogIn();
  // Ends the sign-in that waits for the browser as cancelled by the user: no
  // token is stored and the failure is reported as for a cancelled sheet.
  Q_INVOKABLE void cancelSignIn();
  Q_INVOKABLE void startLogOut();
  Q_INVOKABLE void startChildSessionAuthCodeRefresh();
  // A URL the app received: the callback of a waiting desktop sign-in goes to
  // the web authenticator; one of the desktop sign-in's callback scheme that
  // no sign-in waits for is dropped (nothing reported, stored or changed);
  // anything else goes to handleOpenURL().
  Q_INVOKABLE void startHandleOpenURL(const QString& url);
  Q_INVOKABLE void startActivationFlowDidChange();
  // How many tasks started here (view actions, environment log-outs) run.
  int runningTaskCount() const { return runningTasks_; }

  // --- Qt property adapters -------------------------------------------------
  QString activationFlowRawValue() const;
  void setActivationFlowRawValue(const QString& value);
  QString environmentRawValue() const;
  QVariant errorDescriptionValue() const;
  QString urlActionRawValue() const;
  void setURLActionRawValue(const QString& value);
  QString urlSourceRawValue() const;
  void setURLSourceRawValue(const QString& value);
  QString qrCodeURLText() const { return qrCodeURL_.value_or(QString()); }

 signals:
  void activationFlowChanged();
  void environmentChanged();
  void errorDescriptionChanged();
  void isAuthenticatedChanged();
  void isErrorChanged();
  void isLoadingChanged();
  void isWaitingForBrowserChanged();
  void isRefreshingChildAuthCodeChanged();
  void showClientIDInfoChanged();
  void showTroubleshootingChanged();
  void vendorAppBundleIdentifierChanged();
  void vendorAppClientIdentifierChanged();
  void urlActionChanged();
  void urlSourceChanged();
  void qrCodeURLChanged();
  void runningTaskCountChanged();

 private:
  platform::Task<void> logInLegacy();
  // Makes every "App Store" sign-in in flight stale and ends its browser wait.
  void abandonLegacySignIn();
  platform::Task<void> logInModern();
  platform::Task<void> logOutLegacy();
  platform::Task<void> logOutModern();
  platform::Task<std::string> requestChildSessionAuthCode(ActivationFlow flow, ClientInfo client);

  // The session token: read from the keychain on first use.
  const std::optional<std::string>& legacySessionToken();
  void setLegacySessionToken(std::optional<std::string> token);
  // The account service, created on first use; throws without a factory.
  std::shared_ptr<AccountService> modernAuthenticationService();
  Endpoints currentEndpoints() const;

  void setErrorDescription(std::optional<QString> text);
  void setIsAuthenticated(bool value);
  void setIsRefreshingChildAuthCode(bool value);
  void setIsWaitingForBrowser(bool value);
  // Keeps the texts of tokens seen, so that a failure text cannot show them.
  void rememberSecret(const std::string& secret);
  QString redactSecrets(QString text) const;

  template <class F>
  void startTask(F body);

  ViewModelDependencies dependencies_;
  std::map<ActivationFlow, std::string> childSessionAuthCodeByActivationFlow_;
  // Outer optional: read yet? Inner: the token.
  std::optional<std::optional<std::string>> legacySessionToken_;
  std::shared_ptr<AccountService> modernAuthenticationService_;
  ActivationFlow activationFlow_ = ActivationFlow::legacy;
  Environment environment_ = Environment::production;
  std::optional<QString> errorDescription_;
  bool isAuthenticated_ = true;
  bool isError_ = false;
  bool isLoading_ = true;
  bool isRefreshingChildAuthCode_ = false;
  bool isWaitingForBrowser_ = false;
  // Counts "App Store" sign-ins; the one with this number is the newest.
  std::uint64_t latestSignInAttempt_ = 0;
  bool showClientIDInfo_ = false;
  bool showTroubleshooting_ = false;
  QString vendorAppBundleIdentifier_;
  QString vendorAppClientIdentifier_;
  URLAction urlAction_ = URLAction::unlock;
  URLSource urlSource_ = URLSource::varnelDesktop;
  std::optional<QString> qrCodeURL_;
  std::deque<std::string> secrets_;
  int runningTasks_ = 0;
};

}  // namespace pexamo
