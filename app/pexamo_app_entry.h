// Pexamo's application: what it creates at launch and in which order, its
// one window "main", and the way URLs reach that window.
//
// PexamoApp creates, in this order: the process-wide updater (or the one
// given), the view model, the reporting SDK (when the configuration starts
// it), and the background update check. createScene() then loads the
// window: one ApplicationWindow "main" titled "Pexamo", sized to its content,
// with the "Pexamo" menu and its "Check for updates" command.
//
// runPexamo() is the whole program: hand-off to a running window (a second
// launch delivers its URL there and exits), the Qt application with the main
// dispatch queue bound to its event loop, the window, URLs from the command
// line and from later launches, and, for tests, PEXAMO_EXIT_AFTER_FIRST_FRAME=1,
// which ends the program cleanly once the first frame is shown.
//
// Threads: GUI thread only; needs a QGuiApplication.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/view_model_dependencies.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace pexamo {

// The name the desktop knows Pexamo by: its desktop entry is
// app/desktop/<kApplicationId>.desktop, installed under that name, and the
// window names it as its desktop file. The bundle record carries the same
// name as the app's identifier, which the reporting SDK's release
// ("<identifier>@<version>+<build>") and the HTTP user agent show.
inline constexpr std::string_view kApplicationId = "pexamo";

class Updater;
class ViewModel;

class PexamoApp final : public QObject {
  Q_OBJECT

 public:
  struct Configuration {
    // Empty members get the real collaborators (ViewModelDependencies).
    ViewModelDependencies viewModelDependencies;
    // Default: updaterShared().
    std::shared_ptr<Updater> updater;
    // Starts the reporting SDK, after the view model and before the first
    // update check. Empty: the SDK is not started (tests); the executable
    // passes startReportingSDK.
    std::function<void()> startReporting;
  };

  explicit PexamoApp(Configuration configuration = {}, QObject* parent = nullptr);
  ~PexamoApp() override;

  // Loads the window. False, with the QML errors in errors(), when it fails.
  // Call once.
  bool createScene();

  Updater& updater() const { return *updater_; }
  ViewModel& viewModel() const { return *viewModel_; }
  QQmlApplicationEngine& engine() const { return *engine_; }
  // The window "main"; null before createScene().
  QQuickWindow* window() const;
  // The QML errors and warnings so far (the first hundred).
  const QStringList& errors() const { return errors_; }

  // A URL the application was opened with (the command line, a later launch,
  // the browser's redirect): the window comes to the front and the window's
  // handler passes the URL on. An empty text only brings the window forward.
  // URLs that come before the scene exists are delivered once it does.
  void openURL(const QString& url);
  // Brings the window to the front ("cannot be duplicated": a second launch
  // shows this one).
  void activateWindow();

 signals:
  // For the window's open-URL handler.
  void urlOpened(const QString& url);

 private:
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<ViewModel> viewModel_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::vector<QString> pendingURLs_;
  QStringList errors_;
};

// The URL among the program's arguments (after argv[0]): the first argument
// that starts with a URL scheme ("name:"); Qt's own options and their values
// are no URLs. nullopt when there is none.
std::optional<std::string> launchURL(const std::vector<std::string>& arguments);

// The program. Returns the process's exit code.
int runPexamo(int argc, char** argv);

// Gives the process's bundle record (platform/system/bundle.h) the app's
// identifier, kApplicationId, and keeps the rest of it. runPexamo calls it
// first, before any library reads the record.
void setApplicationBundle();

// Starts the reporting SDK with the deployment's DSN and the environment
// "Release"; every other option keeps the SDK's default. The SDK builds its
// release from the bundle record as it starts, so this sets the app's
// identifier first (setApplicationBundle), whoever calls it.
void startReportingSDK();
// The same with another DSN (tests point it at a local endpoint).
void startReportingSDK(const std::string& dsn);

}  // namespace pexamo
