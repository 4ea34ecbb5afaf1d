/*
 * Runs the application's window inside the test process against loopback servers and drives it
 * with synthetic mouse, key and drag events. SetUp prepares the API server, instance lock, handoff
 * socket and browser; launch wires them into the view model's dependencies and shows the window,
 * so it has to come before the helpers that reach for the window or its model. A browser sign-in
 * goes from the opened URL to a thread that requests the page, then as the redirect's location
 * through the handoff socket to the app. Items are looked up by object name, and waits keep the
 * event loop running while the view model's tasks finish.
 */
#include "tests/app/window/window_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <string_view>

#include "app/browser_web_authenticator.h"
#include "app/customer_api_client.h"
#include "app/customer_api_requests.h"
#include "app/pneumatic_customer_api_client.h"
#include "app/varnel_account_service.h"
#include "auth/keychain_storage.h"
#include "platform/coding/json_decoder.h"
#include "platform/keychain/constants.h"
#include "platform/keychain/keychain.h"
#include "tests/app/loopback_transport.h"

namespace pexamo::window_test {
namespace {

using pexamo::test::loopbackHttpRequest;

using testing_fakes::LoopbackTransport;

// An item's opacity property holds only its own share, so the ancestors' values are multiplied in:
// 0.5 inside a parent of 0.5 gives 0.25, and a single 0 further up hides the item although
// isVisible() still says true.
double effectiveOpacity(const QQuickItem* item) {
  double opacity = 1.0;
  for (const QQuickItem* at = item; at; at = at->parentItem()) opacity *= at->opacity();
  return opacity;
}

// Appends texts in tree order, an item before its children, which need not be their order on
// screen. A hidden or fully transparent item ends the walk for its whole subtree, since children
// inherit both states.
void collectTexts(QQuickItem* item, QStringList& out) {
  if (!item->isVisible() || effectiveOpacity(item) <= 0.0) return;
  // Matched by class name because these Qt classes are private. Controls derived from them, such
  // as labels and text fields, match as well.
  if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
      item->inherits("QQuickTextInput")) {
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) out.append(text);
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

}  // namespace

// --- LoopbackBrowser ------------------------------------------------------------

LoopbackBrowser::~LoopbackBrowser() {
  // The threads use this object's members, and destroying a std::thread that is still joinable
  // terminates the process.
  for (auto& thread : threads_) thread.join();
}

// Reports success whether the page is visited now or held back, so the caller sees an opened
// browser in both cases. The visit runs on its own thread, and open returns without waiting for
// the reply.
bool LoopbackBrowser::open(const std::string& url) {
  const std::lock_guard lock(mutex_);
  opened_.push_back(url);
  if (holdPages) return true;
  visit(url);
  return true;
}

// Visits only the newest URL; earlier held pages stay unvisited. Does nothing when no URL has been
// opened.
void LoopbackBrowser::finishLastPage() {
  const std::lock_guard lock(mutex_);
  if (!opened_.empty()) visit(opened_.back());
}

// Both callers hold mutex_, which covers the append to threads_; this method must not lock it
// again. The URL is captured by value because the thread can outlive the caller's string.
void LoopbackBrowser::visit(const std::string& url) {
  threads_.emplace_back([this, url] {
    const auto [port, target] = testing_fakes::loopbackURLParts(url);
    if (port == 0) return;
    const auto reply = loopbackHttpRequest(port, "GET", target);
    const auto location = reply.headers.find("location");
    // Only a 302 with a location is handed on. Any other reply ends the visit and leaves
    // lastHandoff as it was.
    if (reply.status != 302 || location == reply.headers.end()) return;
    lastHandoff = static_cast<int>(handOffURL(socketPath_, location->second));
  });
}

// Returns a copy made under the lock, so a test can go through it while another open appends.
std::vector<std::string> LoopbackBrowser::opened() const {
  const std::lock_guard lock(mutex_);
  return opened_;
}

// --- WindowTest -------------------------------------------------------------------

void WindowTest::SetUp() {
  server_ = std::make_unique<pexamo::test::CustomerApiServer>();
  // Laid out as the app lays out $XDG_RUNTIME_DIR: this test's window is the
  // running instance, holding the lock and listening.
  const std::filesystem::path runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime / "pexamo");
  ::chmod(runtime.c_str(), 0700);
  ::chmod((runtime / "pexamo").c_str(), 0700);
  instanceLock_ = InstanceLock::tryClaim(runtime / "pexamo");
  ASSERT_TRUE(instanceLock_.has_value());
  // Has to exist before the browser, which is given its socket path.
  handoff_ = std::make_unique<URLHandoffServer>(handoffSocketPath(runtime / "pexamo"));
  browser_ = std::make_shared<LoopbackBrowser>(handoff_->socketPath());
}

// The app goes first, while the browser, the handoff server and the API server it was wired to
// still exist. app_ is null when the test never launched, and then the checks on the window are
// skipped.
void WindowTest::TearDown() {
  if (app_) {
    // A sign-in that a failed test left waiting for the browser ends here,
    // while its view model still exists: otherwise the authenticator, which
    // outlives the app, would resume it into a destroyed view model when it
    // goes (or when its time limit passes).
    if (webAuthenticator_) webAuthenticator_->cancel();
    // Whatever the test left running finishes before the window goes.
    waitFor([&] { return model().runningTaskCount() == 0; });
    // Read after the tasks have ended, so that errors raised by the last of them count too.
    EXPECT_TRUE(app_->errors().isEmpty()) << app_->errors().join('\n').toStdString();
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window != app_->window()) window->close();
    }
  }
  app_.reset();
  browser_.reset();
  handoff_.reset();
  instanceLock_.reset();
  server_.reset();
  // A session the test signed in to through the account library goes with
  // it, whether or not the test logged out: the library's own query (no
  // access group) would find it in any later test of the same keyring.
  if (accountServer_) {
    namespace kc = platform::keychain;
    // The query names the access group as well as the item class, so it removes only what this
    // test stored. Finding nothing is accepted, since a test may own an account server without
    // ever signing in.
    const kc::OSStatus status =
        kc::Keychain(std::string(varnel::auth::KeychainStorage::kSchemaName))
            .deleteItems({{std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)},
                          {std::string(kc::kSecAttrAccessGroup), accountAccessGroup()}});
    EXPECT_TRUE(status == kc::errSecSuccess || status == kc::errSecItemNotFound) << status;
  }
}

// Reads the fixture's options (keychainStore_, accountServer_, customerApiOverHttpLibrary_,
// signInTimeLimit_) once, so a test must set them before this call. The token for signedIn is put
// into keychain_; with a keychainStore_ set, the app sees it only if that store reads from there.
void WindowTest::launch(bool signedIn, std::shared_ptr<Updater> updater) {
  if (signedIn) keychain_->items[std::string(kLegacySessionTokenKey)] = "session-token-0";
  ViewModelDependencies d;
  // The path is fixed within the test's directory, so a test can write settings to the same file
  // before launch and the app starts with them.
  d.settings = std::make_unique<QSettings>(QString::fromStdString((dir_ / "settings.ini").string()),
                                           QSettings::IniFormat);
  d.keychain = keychainStore_ ? keychainStore_ : std::shared_ptr<KeychainStore>(keychain_);
  const std::string base = server_->baseURL();
  d.customerApi = customerApiOverHttpLibrary_
                      ? makePneumaticCustomerApiClient([base] { return base; })
                      : std::make_shared<RequestingCustomerApiClient>(
                            std::make_shared<LoopbackTransport>(), [base] { return base; });
  d.urlOpener = browser_;
  webAuthenticator_ = std::make_shared<BrowserWebAuthenticator>(browser_, signInTimeLimit_);
  d.webAuthenticator = webAuthenticator_;
  const std::string accountBase = accountServer_ ? accountServer_->baseURL() : std::string();
  // The addresses are captured by value because the function outlives this call. Without an
  // account server, the account and redirect addresses remain those of testEndpoints.
  d.endpoints = [base, accountBase](Environment environment) {
    Endpoints endpoints = testing_fakes::testEndpoints(environment);
    endpoints.desktopSignInBaseURL = base;
    endpoints.customerApiBaseURL = base;
    if (!accountBase.empty()) {
      endpoints.accountApiBaseURL = accountBase;
      endpoints.redirectBaseURL = accountBase;
    }
    return endpoints;
  };
  d.hardwareUUID = [] { return std::string("HW-UUID"); };
  d.sessionTokenFacts = [] { return testing_fakes::kTestFacts; };
  // Captures the fixture itself, so the app must be gone before dir_ is; TearDown resets it in
  // time.
  d.accountStorageDirectory = [this] {
    // Private, as the app's own storage directory is.
    const std::filesystem::path storage = dir_ / "Auth";
    std::filesystem::create_directories(storage);
    ::chmod(storage.c_str(), 0700);
    return storage;
  };
  d.oauthClientID = "00000000-0000-4000-8000-000000000000";
  if (accountServer_) {
    // Under CTest, a test that signs in through the account library must run
    // in an entry that holds the account keychain's lock (see CMakeLists.txt):
    // beside the other binaries that keep sessions under the library's schema
    // it would find their sessions, or they its.
    const char* const guarded = std::getenv("PEXAMO_TEST_GUARD_PID");
    const char* const lock = std::getenv("PEXAMO_TEST_RESOURCE_LOCK");
    // Checked only when the guard variable is set, so a binary started by hand is not held to it.
    // The failure marks the test but does not stop the launch.
    if (guarded != nullptr &&
        (lock == nullptr || std::string_view(lock) != "account-keychain-items")) {
      ADD_FAILURE() << "signs in through the account library outside the entry that holds "
                       "the account-keychain-items lock: add it to test_app_window_account's "
                       "filter";
    }
    const std::string group = accountAccessGroup();
    // Wraps the real factory and changes only the access group in a copy of the configuration. It
    // is the same group TearDown deletes by; if the two differed, sessions would stay in the
    // keyring.
    d.accountServiceFactory = [real = makeVarnelAccountServiceFactory(),
                               group](const AccountServiceConfiguration& configuration) {
      AccountServiceConfiguration own = configuration;
      own.keychainAccessGroup = group;
      return real(own);
    };
  } else {
    // No account service: the "Varnel Mobile" flow reports that it is
    // unavailable, whatever the build wires in by default.
    d.accountServiceFactory = [](const AccountServiceConfiguration&) {
      return std::shared_ptr<AccountService>();
    };
  }

  PexamoApp::Configuration configuration;
  configuration.viewModelDependencies = std::move(d);
  configuration.updater =
      updater
          ? std::move(updater)
          : Updater::make({.feedURL = "", .currentVersion = "0.1.0", .urlOpener = updatePages_});
  app_ = std::make_unique<PexamoApp>(std::move(configuration));
  ASSERT_TRUE(app_->createScene()) << app_->errors().join('\n').toStdString();
  // With app_ as the context object, the connection ends when the app is destroyed, although the
  // handoff server lives on for a moment.
  QObject::connect(handoff_.get(), &URLHandoffServer::received, app_.get(), &PexamoApp::openURL);
  // Input events and window grabs need an exposed window, so nothing else is done before that.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
  settle();
}

// Called at launch and again in TearDown, and must give the same string both times. The process ID
// separates concurrent binaries, the directory name the tests within one.
std::string WindowTest::accountAccessGroup() const {
  return "pexamo-window-test-" + std::to_string(::getpid()) + "-" + dir_.path().filename().string();
}

// Searches breadth first, so the match nearest to the root wins, and the root itself is never
// returned. It follows QObject children, visual children and a window's content item, because a
// QML item's visual parent can differ from its QObject parent.
QObject* WindowTest::findObject(const QString& name, QObject* root) {
  if (!root) root = window();
  std::deque<QObject*> queue{root};
  std::set<QObject*> seen;
  while (!queue.empty()) {
    QObject* const at = queue.front();
    queue.pop_front();
    // An item is often reachable by both kinds of parent; without the set it would be queued again
    // for each path.
    if (!at || !seen.insert(at).second) continue;
    if (at != root && at->objectName() == name) return at;
    for (QObject* child : at->children()) queue.push_back(child);
    if (auto* item = qobject_cast<QQuickItem*>(at)) {
      for (QQuickItem* child : item->childItems()) queue.push_back(child);
    }
    if (auto* quickWindow = qobject_cast<QQuickWindow*>(at)) {
      queue.push_back(quickWindow->contentItem());
    }
  }
  return nullptr;
}

QObject* WindowTest::object(const QString& name, QObject* root) {
  QObject* const found = findObject(name, root);
  EXPECT_NE(found, nullptr) << "no object named " << name.toStdString();
  return found;
}

// A missing object is reported but does not end the test here: the result is null, and callers
// that go on to use it have to check it.
QQuickItem* WindowTest::item(const QString& name, QObject* root) {
  auto* const found = qobject_cast<QQuickItem*>(object(name, root));
  EXPECT_NE(found, nullptr) << name.toStdString() << " is no item";
  return found;
}

// Unlike item, this takes a missing object as simply not shown and reports no failure, so it can
// be polled for things not yet created. It does not look at whether other items cover the one
// found.
bool WindowTest::isShown(const QString& name, QObject* root) {
  auto* const found = qobject_cast<QQuickItem*>(findObject(name, root));
  return found && found->isVisible() && effectiveOpacity(found) > 0.0 && found->window() &&
         found->window()->isVisible();
}

QStringList WindowTest::visibleTexts(QQuickItem* root) {
  QStringList texts;
  collectTexts(root ? root : window()->contentItem(), texts);
  return texts;
}

// Invisible windows are passed over, so one that was closed but still exists under the same name
// does not count.
QQuickWindow* WindowTest::topLevelWindow(const QString& name) {
  for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
    if (candidate->objectName() == name && candidate->isVisible()) {
      return qobject_cast<QQuickWindow*>(candidate);
    }
  }
  return nullptr;
}

// Runs the event loop between looks at the condition. The condition can be called many times,
// which chooseMenuItem uses to count steady looks; a timeout gives false and reports nothing.
bool WindowTest::waitFor(const std::function<bool()>& done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Relies on accountServer_ being unset: the account service factory then returns null, and the
// switch of flow ends in an error. That error is awaited before it is cleared, because clearing it
// earlier would let it come up later over the form.
void WindowTest::launchSignedInToVarnelMobile() {
  launch(/*signedIn=*/true);
  model().setActivationFlow(ActivationFlow::modern);
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  model().setIsError(false);
  model().setIsLoading(false);
}

// The order matters: finished tasks can change what is shown, so the fade and the last frame are
// waited for afterwards. Timeouts are reported, but the test continues.
void WindowTest::settle() {
  EXPECT_TRUE(waitFor([&] { return model().runningTaskCount() == 0; }))
      << "view tasks did not finish";
  // The QR code fades in over 0.2 s.
  if (QObject* code = findObject(QStringLiteral("qrCode"))) {
    EXPECT_TRUE(waitFor([&] { return code->property("opacity").toDouble() >= 1.0; }));
  }
  // One more frame, so that grabs show the settled state.
  QTest::qWait(50);
}

void WindowTest::click(QQuickItem* target, QPointF at) {
  ASSERT_NE(target, nullptr);
  // An x below 0 stands for the item's centre, whatever y is: an item of 268 by 268 is clicked at
  // (134, 134).
  if (at.x() < 0) at = QPointF(target->width() / 2, target->height() / 2);
  const QPointF scene = target->mapToScene(at);
  QTest::mouseClick(target->window(), Qt::LeftButton, Qt::NoModifier, scene.toPoint());
}

// Keys go to the window, and whichever item has focus there receives them, so click the field
// first. Characters outside Latin-1 become 0 and cannot be typed this way.
void WindowTest::typeText(const QString& text, QWindow* target) {
  for (const QChar c : text) {
    QTest::keyClick(target ? target : window(), c.toLatin1());
  }
}

// Sends no drop and no leave, so the drag is still over the target on return and dragLeave can end
// it. True needs both the enter and the move to be accepted.
bool WindowTest::dragOver(QQuickItem* target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPointF scene = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QDragEnterEvent enter(scene.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &enter);
  QDragMoveEvent move(scene.toPoint() + QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &move);
  return enter.isAccepted() && move.isAccepted();
}

void WindowTest::dragLeave(QQuickItem* target) {
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(target->window(), &leave);
}

bool WindowTest::dropFiles(QQuickItem* target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPointF scene = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QDragEnterEvent enter(scene.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &enter);
  QDragMoveEvent move(scene.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &move);
  QDropEvent drop(scene, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so that true can come only from a handler that took the drop. The answers to
  // the enter and the move do not enter into the result.
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target->window(), &drop);
  return drop.isAccepted();
}

// Compares the entry's raw text property, so the title must match it in full, including an
// ampersand that marks a mnemonic.
QQuickItem* WindowTest::menuBarItem(const QString& title) {
  auto* const bar = item(QStringLiteral("menuBar"));
  std::deque<QQuickItem*> queue{bar};
  while (!queue.empty()) {
    QQuickItem* const at = queue.front();
    queue.pop_front();
    if (at->inherits("QQuickMenuBarItem") && at->property("text").toString() == title) return at;
    for (QQuickItem* child : at->childItems()) queue.push_back(child);
  }
  ADD_FAILURE() << "no menu bar entry " << title.toStdString();
  return nullptr;
}

// Opens the menu by its button and returns once it has closed again, so the next step of a test
// does not click into a menu that is still up. The entry is searched for below the menu only.
void WindowTest::chooseMenuItem(const QString& name) {
  QObject* const menu = object(QStringLiteral("optionsMenu"));
  ASSERT_NE(menu, nullptr);
  click(item(QStringLiteral("optionsButton")));
  ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); })) << "menu did not open";
  QQuickItem* const entry = item(name, menu);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isVisible()) << name.toStdString() << " is hidden";
  // The menu lays its entries out in the frames after it opens; on a busy
  // machine a click taken too early landed on the next entry. Click once
  // the entry has kept its place for a few looks and no other entry of the
  // menu covers its centre.
  const auto sceneRect = [](const QQuickItem* i) {
    return i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
  };
  QRectF last;
  int steady = 0;
  ASSERT_TRUE(waitFor([&] {
    const QRectF now = sceneRect(entry);
    // A moved entry starts the count anew. The first look at a place gives 0 and the next three
    // give 1, 2 and 3, so a click needs four looks in a row at the same place.
    steady = now == last ? steady + 1 : 0;
    last = now;
    if (steady < 3 || now.isEmpty()) return false;
    const QList<QQuickItem*> siblings =
        entry->parentItem() ? entry->parentItem()->childItems() : QList<QQuickItem*>{};
    // Entries not yet laid out can lie on top of each other, steady but in the wrong place; then a
    // sibling contains this centre and the wait goes on.
    return std::none_of(siblings.begin(), siblings.end(), [&](const QQuickItem* other) {
      return other != entry && other->isVisible() && sceneRect(other).contains(now.center());
    });
  })) << name.toStdString()
      << " did not settle";
  click(entry);
  ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); })) << "menu did not close";
}

// Saves the grab as a PNG and returns it, so a test can also examine its pixels. A file of the
// same name is overwritten.
QImage WindowTest::screenshot(const std::string& name, QQuickWindow* target) {
  QQuickWindow* const source = target ? target : window();
  const QImage image = source->grabWindow();
  EXPECT_FALSE(image.isNull()) << name;
  const std::filesystem::path path = screenshotPath(name);
  // Made from the file's own path, so a name with a slash in it gets its subdirectory too.
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << path;
  return image;
}

std::filesystem::path WindowTest::screenshotPath(const std::string& name) const {
  return screenshotDirectory() / (name + ".png");
}

// One directory serves all tests, so names have to differ between cases, for instance by carrying
// the test's parameter.
std::filesystem::path screenshotDirectory() {
  return std::filesystem::path(testing::TempDir()) / "pexamo-window-screenshots";
}

// Only the bundle identifier and the distributor vary, and both go in unchanged: an empty
// distributor leaves its line ending after the colon and space.
std::string sampleLog(const std::string& bundleIdentifier, const std::string& distributor) {
  return "2024-05-01 app started\n"
         "============ Brief Info ============\n"
         "- OS: iOS 17.4\n"
         "- Device: iPhone15,2\n"
         "Varnel Framework\n"
         "- Version: 4.3.0 (22)\n"
         "- Bundle Identifier: " +
         bundleIdentifier +
         "\n"
         "Resources Bundle: Found\n"
         "Fetched app distributor: " +
         distributor +
         "\n"
         "Public key name: varnel_public_key\n"
         "> Public key located\n"
         "Handled Varnel.VarnelURL.Action.unlock\n";
}

}  // namespace pexamo::window_test
