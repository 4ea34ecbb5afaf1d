// A Pexamo window for one test, offscreen, on the local stand-in of the
// customer API, with helpers to find items in the QML tree, read what is
// visible, click, drop files and save screenshots.
//
// The "browser" fetches the desktop sign-in page from the stand-in and hands
// its redirect to the window the way a second launch does: over the hand-off
// socket of a URLHandoffServer in a private runtime directory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QList>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/browser_web_authenticator.h"
#include "app/pexamo_app_entry.h"
#include "app/updater.h"
#include "app/url_handoff.h"
#include "app/url_opener.h"
#include "app/view_model.h"
#include "tests/app/view_model_fakes.h"
#include "tests/support/account_api_server.h"
#include "tests/support/customer_api_server.h"
#include "tests/support/temp_dir.h"

namespace pexamo::window_test {

// Records the URLs it is asked to open and opens nothing.
class RecordingURLOpener final : public URLOpener {
 public:
  bool open(const std::string& url) override {
    const std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return true;
  }
  std::vector<std::string> opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Plays the default browser for the desktop sign-in: loads the page on a
// thread of its own and hands the redirect to the running window over the
// hand-off socket. With holdPages set it only records the pages (the sign-in
// then waits, as it does while the developer is still in the browser).
class LoopbackBrowser final : public URLOpener {
 public:
  explicit LoopbackBrowser(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}
  ~LoopbackBrowser() override;
  bool open(const std::string& url) override;

  std::vector<std::string> opened() const;
  // Comes back from the page opened last, as open() does when it does not
  // hold pages (the developer finished signing in there).
  void finishLastPage();
  std::atomic<bool> holdPages{false};
  // How the last hand-off went.
  std::atomic<int> lastHandoff{-1};

 private:
  // Loads `url` on a thread and hands its redirect over; mutex_ held.
  void visit(const std::string& url);

  std::filesystem::path socketPath_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the app and its window; `signedIn` puts a session token into the
  // keychain first, so the start task finds the developer signed in.
  void launch(bool signedIn = false, std::shared_ptr<Updater> updater = nullptr);
  // Launches signed in and shows the window as it is once signed in to
  // "Varnel Mobile" (this build has no account library to refresh the state
  // with, so the refresh's error is cleared).
  void launchSignedInToVarnelMobile();

  ViewModel& model() { return app_->viewModel(); }
  // The keychain access group of the account library's items in this test.
  std::string accountAccessGroup() const;
  QQuickWindow* window() { return app_->window(); }

  // The object named `name` in the window (or in `root`), searching QObject
  // children and visual children alike; fails the test when there is none.
  QObject* object(const QString& name, QObject* root = nullptr);
  QQuickItem* item(const QString& name, QObject* root = nullptr);
  // Null when there is none.
  QObject* findObject(const QString& name, QObject* root = nullptr);
  // True when the named item exists and is visible on screen (it and its
  // ancestors visible, not fully transparent).
  bool isShown(const QString& name, QObject* root = nullptr);
  // The texts of all visible text items under `root` (default: the window's
  // content and its popups).
  QStringList visibleTexts(QQuickItem* root = nullptr);
  // The open top-level window named `name` (the troubleshooting sheet).
  QQuickWindow* topLevelWindow(const QString& name);

  // Pumps Qt's events (and so the main dispatch queue) until `done`.
  bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000);
  // Waits until the running view tasks have finished and the window has
  // settled (animations, a repaint).
  void settle();

  void click(QQuickItem* target, QPointF at = QPointF(-1, -1));
  // Types `text` into the focused item, key by key.
  void typeText(const QString& text, QWindow* target = nullptr);
  // Drops files (their local URLs) on `target`: enter, move and drop events
  // as a drag from another application sends them. Returns whether the drop
  // was accepted.
  bool dropFiles(QQuickItem* target, const QList<QUrl>& urls);
  // Enter and move only; whether the target took the drag.
  bool dragOver(QQuickItem* target, const QList<QUrl>& urls);
  void dragLeave(QQuickItem* target);

  // The menu bar's entry titled `title`.
  QQuickItem* menuBarItem(const QString& title);
  // Opens the options menu and triggers the item named `name` by clicking it.
  void chooseMenuItem(const QString& name);

  // Grabs the window and saves it as <name>.png in the screenshot directory.
  QImage screenshot(const std::string& name, QQuickWindow* target = nullptr);
  std::filesystem::path screenshotPath(const std::string& name) const;

  pexamo::test::TempDir dir_{"pexamo-window"};
  std::unique_ptr<pexamo::test::CustomerApiServer> server_;
  std::shared_ptr<testing_fakes::FakeKeychain> keychain_ =
      std::make_shared<testing_fakes::FakeKeychain>();
  // Set before launch(): the view model keeps its token here instead of in
  // keychain_ (the real keyring, for instance).
  std::shared_ptr<KeychainStore> keychainStore_;
  // Set before launch(): the customer API is reached through the HTTP library
  // (asynchronously, answers on the main queue) instead of plain loopback
  // requests that block the window's thread until the answer comes, which a
  // reply held at the stand-in would not give.
  bool customerApiOverHttpLibrary_ = false;
  // How long the browser sign-in waits for its callback; set before launch().
  std::chrono::milliseconds signInTimeLimit_ = kBrowserSignInTimeLimit;
  // Set before launch(): the "Varnel Mobile" flow runs through the account
  // library against this stand-in (keychain items in an access group of
  // this test's own).
  std::shared_ptr<pexamo::test::AccountApiServer> accountServer_;
  std::shared_ptr<LoopbackBrowser> browser_;
  std::shared_ptr<WebAuthenticator> webAuthenticator_;
  std::shared_ptr<RecordingURLOpener> updatePages_ = std::make_shared<RecordingURLOpener>();
  std::optional<InstanceLock> instanceLock_;
  std::unique_ptr<URLHandoffServer> handoff_;
  std::unique_ptr<PexamoApp> app_;
};

// Where screenshots go: <test temp dir>/pexamo-window-screenshots.
std::filesystem::path screenshotDirectory();

// A diagnostics log whose "Brief Info" section is healthy, but for the given
// bundle identifier and distributor line.
std::string sampleLog(const std::string& bundleIdentifier = "com.example.app",
                      const std::string& distributor = "App Store");

}  // namespace pexamo::window_test
