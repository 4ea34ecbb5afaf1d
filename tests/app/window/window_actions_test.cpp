// The developer's actions on the window, driven through its items against the
// stand-in of the customer API: sign-in, the pickers, the options menu, log-out,
// dropped logs, URLs from later launches and the update command.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <string>
#include <vector>

#include "tests/app/window/window_fixture.h"
#include "tests/support/built_file.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"

namespace pexamo::window_test {
namespace {

using ::testing::Contains;

std::string requestLine(const pexamo::test::CustomerApiRecordedRequest& request) {
  return request.method + " " + request.path;
}

class WindowActions : public WindowTest {
 protected:
  // Signed in, with a bundle identifier typed and a first code fetched.
  void launchWithLink() {
    launch(/*signedIn=*/true);
    click(item("bundleIdField"));
    typeText("com.example.app");
    click(item("refreshButton"));
    ASSERT_TRUE(waitFor([&] { return model().qrCodeURL().has_value(); }));
    settle();
  }
  QString link() { return model().qrCodeURL().value_or(QString()); }

  // The update feed's document naming `version`.
  static std::string feed(const char* version) {
    return std::string(R"({"version": ")") + version +
           R"(", "download_page": "https://downloads.example.com/pexamo"})";
  }
  // Signed out, with version 0.1.0 of the app and an updater reading `nginx`'s
  // feed, which names `version`.
  std::shared_ptr<Updater> launchWithFeed(pexamo::test::NginxServer& nginx, const char* version) {
    nginx.addFile("feed.json", feed(version));
    auto updater = Updater::make({.feedURL = nginx.httpUrl("/feed.json"),
                                  .currentVersion = "0.1.0",
                                  .urlOpener = updatePages_});
    launch(/*signedIn=*/false, updater);
    return updater;
  }
  // An updater message, and the feed document that brings it up for version
  // 0.1.0 of the app.
  struct FeedMessage {
    std::string feed;
    const char* name;
  };
  // The messages with one button ("OK").
  static std::vector<FeedMessage> oneButtonMessages() {
    return {{feed("0.1.0"), "upToDateMessage"}, {"not a feed", "updateFailedMessage"}};
  }
  // Puts the message's document in `nginx`'s feed, asks `updater` to check
  // it, and returns the message once it is open.
  QObject* checkAndOpen(pexamo::test::NginxServer& nginx, Updater& updater,
                        const FeedMessage& wanted) {
    nginx.addFile("feed.json", wanted.feed);
    QObject* const message = object(QString::fromLatin1(wanted.name));
    updater.checkForUpdates();
    EXPECT_TRUE(waitFor([&] { return message->property("opened").toBool(); })) << wanted.name;
    return message;
  }
};

TEST_F(WindowActions, SignInRunsTheAppStoreFlowThroughTheBrowserAndTheHandoff) {
  launch(/*signedIn=*/false);
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }));
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_TRUE(isShown("settingsForm"));
  EXPECT_TRUE(isShown("refreshButton"));
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{server_->baseURL() + "/auth-desktop"});
  // The redirect came back the way a second launch brings it.
  EXPECT_EQ(browser_->lastHandoff, static_cast<int>(HandoffResult::delivered));
  EXPECT_EQ(keychain_->items.at(std::string(kLegacySessionTokenKey)), "session-token-1");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requestLine(requests[0]), "GET /auth-desktop");
  EXPECT_EQ(requestLine(requests[1]), "POST /v5/auth_by_access_token");
  EXPECT_EQ(requestLine(requests[2]), "POST /v5/token");
}

TEST_F(WindowActions, AFailedSignInBringsThePaneBackWithTheAlert) {
  server_->enqueueReply("POST /v5/auth_by_access_token", 503, R"({"error":"down"})");
  launch(/*signedIn=*/false);
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  settle();
  EXPECT_EQ(model().errorDescription(), "Response status code was unacceptable: 503.");
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_THAT(visibleTexts(),
              Contains(QStringLiteral("Response status code was unacceptable: 503.")));
}

// A key that dismisses the alert, as the keyboard sends it.
struct DismissKey {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};
void PrintTo(const DismissKey& key, std::ostream* out) {
  *out << key.name;
}

class AlertKeys : public WindowActions, public testing::WithParamInterface<DismissKey> {};

// The keys close the alert as its "OK" does: the alert goes, isError is
// false and the description stays. Nothing else takes the key, and the next
// failure brings the alert back.
TEST_P(AlertKeys, AKeyDismissesTheAlertAsItsOkDoes) {
  launch(/*signedIn=*/true);
  // A bundle identifier that the refresh's check refuses.
  click(item("bundleIdField"));
  typeText("com.example app");
  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  QObject* const alert = object("errorAlert");
  ASSERT_TRUE(waitFor([&] { return alert->property("opened").toBool(); }));
  EXPECT_EQ(model().errorDescription(), "Invalid bundle identifier");

  QTest::keyClick(window(), GetParam().key, GetParam().modifiers);
  ASSERT_TRUE(waitFor([&] { return !alert->property("visible").toBool(); }))
      << GetParam().name << " left the alert open";
  EXPECT_FALSE(model().isError());
  EXPECT_EQ(model().errorDescription(), "Invalid bundle identifier");
  EXPECT_EQ(model().vendorAppBundleIdentifier(), "com.example app");
  EXPECT_FALSE(model().qrCodeURL().has_value());
  settle();
  EXPECT_FALSE(alert->property("visible").toBool());

  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return alert->property("opened").toBool(); }));
  EXPECT_TRUE(model().isError());
  click(item("errorAlertOk"));
  ASSERT_TRUE(waitFor([&] { return !alert->property("visible").toBool(); }));
  EXPECT_FALSE(model().isError());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AlertKeys,
    testing::Values(DismissKey{"Return", Qt::Key_Return, Qt::NoModifier},
                    DismissKey{"Enter", Qt::Key_Enter, Qt::NoModifier},
                    DismissKey{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier},
                    DismissKey{"Escape", Qt::Key_Escape, Qt::NoModifier}),
    [](const testing::TestParamInfo<DismissKey>& info) { return std::string(info.param.name); });

TEST_F(WindowActions, TheActionAndSourcePickersChangeTheLink) {
  launchWithLink();
  const QString first = link();
  EXPECT_TRUE(first.endsWith("unlock?child-code-1&activation_type=qr_desktop"))
      << first.toStdString();

  click(item("source_webLink"));
  ASSERT_TRUE(waitFor([&] { return link().endsWith("activation_type=link_web"); }));
  EXPECT_EQ(model().urlSource(), URLSource::webLink);
  click(item("source_webQR"));
  ASSERT_TRUE(
      waitFor([&] { return link().endsWith("unlock?child-code-1&activation_type=qr_web"); }));

  click(item("action_diags"));
  ASSERT_TRUE(waitFor([&] {
    return link() == "com.example.app://link.test.invalid/diags?activation_type=qr_web";
  })) << link().toStdString();
  settle();
  EXPECT_TRUE(isShown("qrCode"));
  // No code is fetched for any of this.
  EXPECT_EQ(server_->requests().size(), 1u);

  // "Reload" belongs to the unlock action only.
  click(item("optionsButton"));
  QObject* const menu = object("optionsMenu");
  ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
  EXPECT_FALSE(isShown("reloadItem", menu));
  EXPECT_TRUE(isShown("copyItem", menu));
  EXPECT_TRUE(isShown("troubleshootingItem", menu));
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));

  click(item("action_unlock"));
  ASSERT_TRUE(
      waitFor([&] { return link().endsWith("unlock?child-code-1&activation_type=qr_web"); }));
}

TEST_F(WindowActions, TheDistributorPickerSwitchesFlowsAndKeepsEachFlowsControls) {
  launchWithLink();
  click(item("distributor_modern"));
  ASSERT_TRUE(waitFor([&] { return model().activationFlow() == ActivationFlow::modern; }));
  // The "Varnel Mobile" flow's account library is not wired into this build:
  // the state refresh reports that, and the spinner stays.
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  settle();
  EXPECT_TRUE(model().isLoading());
  EXPECT_TRUE(isShown("loadingIndicator"));
  EXPECT_FALSE(model().qrCodeURL().has_value());
  {
    QSettings settings(QString::fromStdString((dir_ / "settings.ini").string()),
                       QSettings::IniFormat);
    EXPECT_EQ(settings.value("activation_flow").toString(), "modern");
  }
  click(item("errorAlertOk"));
  ASSERT_TRUE(waitFor([&] { return !model().isError(); }));

  // Back to "App Store": signed in again without asking the customer API.
  click(item("distributor_legacy"));
  ASSERT_TRUE(waitFor([&] { return !model().isLoading() && isShown("settingsForm"); }));
  settle();
  EXPECT_TRUE(isShown("sourcePicker"));
  EXPECT_FALSE(isShown("clientIdRow"));
  EXPECT_FALSE(model().qrCodeURL().has_value());
  EXPECT_EQ(server_->requests().size(), 1u);
  // The code fetched before is used again for the next link.
  click(item("source_varnelDesktop"));
  ASSERT_TRUE(
      waitFor([&] { return link().endsWith("unlock?child-code-1&activation_type=qr_desktop"); }));

  // Choosing the selected segment changes nothing and starts no task.
  QSignalSpy flowChanges(&model(), &ViewModel::activationFlowChanged);
  click(item("distributor_legacy"));
  EXPECT_EQ(model().runningTaskCount(), 0);
  settle();
  EXPECT_EQ(flowChanges.count(), 0);
  EXPECT_TRUE(model().qrCodeURL().has_value());
  EXPECT_TRUE(object("distributor_legacy")->property("checked").toBool());
}

TEST_F(WindowActions, VarnelMobileSignsInThroughTheAccountLibrary) {
  accountServer_ = std::make_shared<pexamo::test::AccountApiServer>();
  {
    QSettings settings(QString::fromStdString((dir_ / "settings.ini").string()),
                       QSettings::IniFormat);
    settings.setValue("activation_flow", "modern");
  }
  launch(/*signedIn=*/false);
  ASSERT_EQ(model().activationFlow(), ActivationFlow::modern);
  ASSERT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_TRUE(object("distributor_modern")->property("checked").toBool());

  // The browser loads the account page, whose redirect comes back to the
  // window as a URL of the marketplace app's scheme.
  accountServer_->setNextCode("code-from-browser");
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }, 20000))
      << model().errorDescription().value_or("").toStdString();
  settle();
  EXPECT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  ASSERT_EQ(browser_->opened().size(), 1u);
  EXPECT_EQ(browser_->opened().front().rfind(accountServer_->baseURL() + "/oauth-authorize?", 0),
            0u);
  EXPECT_EQ(browser_->lastHandoff, static_cast<int>(HandoffResult::delivered));
  const auto exchange = accountServer_->requests("/v1/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_NE(exchange[0].body.find("code-from-browser"), std::string::npos);

  // Signed in: the form has the "App ID" row and no "Source" picker.
  EXPECT_TRUE(isShown("clientIdRow"));
  EXPECT_FALSE(isShown("sourcePicker"));
  click(item("bundleIdField"));
  typeText("com.example.app");
  click(item("appIdField"));
  typeText("11111111-2222-4333-8444-555555555555");
  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return model().qrCodeURL().has_value() || model().isError(); }, 20000));
  settle();
  ASSERT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
  EXPECT_TRUE(link().startsWith("com.example.app://link.test.invalid/unlock?"))
      << link().toStdString();
  EXPECT_TRUE(isShown("qrCode"));
  EXPECT_EQ(accountServer_->requests("/v1/auth_code").size(), 1u);
  screenshot("varnel-mobile-signed-in");

  click(item("logOutButton"));
  ASSERT_TRUE(waitFor([&] { return !model().isAuthenticated() && !model().isLoading(); }, 20000));
  settle();
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_EQ(accountServer_->requests("/v1/logout").size(), 1u);
}

TEST_F(WindowActions, TheAppIdRowAndItsHelpBelongToTheVarnelMobileFlow) {
  launchSignedInToVarnelMobile();
  ASSERT_TRUE(waitFor([&] { return isShown("clientIdRow"); }));
  EXPECT_FALSE(isShown("sourcePicker"));
  click(item("clientIdHelpButton"));
  ASSERT_TRUE(waitFor([&] { return model().showClientIDInfo(); }));
  ASSERT_TRUE(waitFor([&] { return isShown("developerAccountLink"); }));
  ASSERT_TRUE(isShown("clientIdHelpText"));
  EXPECT_EQ(object("clientIdHelpText")->property("message").toString(),
            "Log in to your Varnel developer account\nand find the `Varnel Mobile app ID`\non "
            "the app version page.");
  const QString link = object("developerAccountLink")->property("text").toString();
  EXPECT_TRUE(link.contains(">Go to developer account</a>")) << link.toStdString();
  EXPECT_TRUE(link.contains("href=\"https://")) << link.toStdString();
  screenshot("app-id-help");
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !model().showClientIDInfo(); }));
}

TEST_F(WindowActions, CopyPutsTheLinkAloneOnTheClipboard) {
  launch(/*signedIn=*/true);
  QClipboard* const clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  // No link yet: the clipboard keeps what it had.
  chooseMenuItem("copyItem");
  EXPECT_EQ(clipboard->text(), "before");

  click(item("bundleIdField"));
  typeText("com.example.app");
  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return model().qrCodeURL().has_value(); }));
  settle();
  chooseMenuItem("copyItem");
  EXPECT_EQ(clipboard->text(), link());
  EXPECT_EQ(clipboard->mimeData()->formats(), QStringList{"text/plain"});
}

TEST_F(WindowActions, ReloadFetchesANewCode) {
  launchWithLink();
  EXPECT_TRUE(link().contains("child-code-1"));
  chooseMenuItem("reloadItem");
  ASSERT_TRUE(waitFor([&] { return link().contains("child-code-2"); })) << link().toStdString();
  settle();
  EXPECT_TRUE(isShown("qrCode"));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requestLine(requests[1]), "POST /v5/ios_auth_token");

  // A failed reload keeps the link and shows the alert.
  server_->enqueueReply("POST /v5/ios_auth_token", 500, R"({"error":"boom"})");
  const QString shown = link();
  chooseMenuItem("reloadItem");
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  settle();
  EXPECT_EQ(link(), shown);
  EXPECT_EQ(model().errorDescription(), "Response status code was unacceptable: 500.");
}

TEST_F(WindowActions, LogOutReturnsToTheSignInPane) {
  launchWithLink();
  click(item("logOutButton"));
  ASSERT_TRUE(waitFor([&] { return !model().isAuthenticated() && !model().isLoading(); }));
  settle();
  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_FALSE(isShown("qrCode"));
  EXPECT_FALSE(isShown("refreshButton"));
  EXPECT_FALSE(model().qrCodeURL().has_value());
  EXPECT_EQ(keychain_->items.count(std::string(kLegacySessionTokenKey)), 0u);
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requestLine(requests.back()), "DELETE /v5/token/session-token-0");
}

TEST_F(WindowActions, DropsTakeLogFilesOnlyAndShowTheirRows) {
  launch(/*signedIn=*/true);
  model().setShowTroubleshooting(true);
  QQuickWindow* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = topLevelWindow("troubleshootingSheet")) != nullptr; }));
  QQuickItem* const dropArea = item("dropArea", sheet);
  QObject* const drop = object("logDrop", sheet);
  // The sheet was given the empty "Bundle ID" field as it stands.
  EXPECT_EQ(drop->property("expectedBundleIdentifier").toString(), "");

  const auto text =
      QUrl::fromLocalFile(QString::fromStdString(dir_.writeFile("notes.txt", "hello")));
  const auto log = QUrl::fromLocalFile(
      QString::fromStdString(dir_.writeFile("first.log", sampleLog("com.example.app"))));
  const auto other = QUrl::fromLocalFile(
      QString::fromStdString(dir_.writeFile("second.log", sampleLog("com.second.app"))));

  // Hovering with a log highlights the box; leaving restores it.
  EXPECT_TRUE(dragOver(dropArea, {log}));
  EXPECT_TRUE(dropArea->property("isTargeted").toBool());
  screenshot("drop-hover", sheet);
  dragLeave(dropArea);
  EXPECT_FALSE(dropArea->property("isTargeted").toBool());
  // Anything else is refused, like an empty drop.
  EXPECT_FALSE(dragOver(dropArea, {text}));
  dragLeave(dropArea);
  EXPECT_FALSE(dropFiles(dropArea, {text}));
  EXPECT_FALSE(dropFiles(dropArea, {}));
  EXPECT_FALSE(dropFiles(dropArea, {QUrl("https://example.com/remote.log")}));
  EXPECT_EQ(drop->property("status").toString(), "noAttachment");

  // Two logs at once: only the first is analysed.
  ASSERT_TRUE(dropFiles(dropArea, {text, log, other}));
  ASSERT_TRUE(waitFor([&] { return drop->property("status").toString() == "hasAttachment"; }));
  ASSERT_TRUE(waitFor([&] { return isShown("reportRow_Bundle ID", sheet); }));
  EXPECT_THAT(visibleTexts(sheet->contentItem()), Contains(QStringLiteral("com.example.app")));
  // The empty expected identifier differs from the log's.
  EXPECT_TRUE(isShown("reportWarning", findObject("reportRow_Bundle ID", sheet)));

  // A file that is not UTF-8 leaves the report as it was.
  const auto binary = QUrl::fromLocalFile(
      QString::fromStdString(dir_.writeFile("broken.log", std::string("\xff\xfe\x00log", 6))));
  const QVariantList before = drop->property("report").toList();
  ASSERT_TRUE(dropFiles(dropArea, {binary}));
  ASSERT_TRUE(waitFor([&] { return drop->property("status").toString() == "hasAttachment"; }));
  QTest::qWait(50);
  EXPECT_EQ(drop->property("report").toList(), before);

  // A log with nothing to analyse clears the rows and raises the sheet's alert.
  const auto empty = QUrl::fromLocalFile(QString::fromStdString(dir_.writeFile("empty.log", "")));
  ASSERT_TRUE(dropFiles(dropArea, {empty}));
  ASSERT_TRUE(waitFor([&] { return drop->property("isError").toBool(); }));
  QObject* const alert = object("analysisErrorAlert", sheet);
  ASSERT_TRUE(waitFor([&] { return alert->property("opened").toBool(); }));
  EXPECT_EQ(findObject("reportRow_Bundle ID", sheet), nullptr);
  EXPECT_THAT(visibleTexts(sheet->contentItem()), Contains(QStringLiteral("An error occured")));
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !drop->property("isError").toBool(); }));
  // Return closes it as its "OK" does.
  ASSERT_TRUE(dropFiles(dropArea, {empty}));
  ASSERT_TRUE(waitFor([&] { return alert->property("opened").toBool(); }));
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !drop->property("isError").toBool(); }));
  EXPECT_TRUE(waitFor([&] { return !alert->property("visible").toBool(); }));

  // Closed and opened again, the sheet starts empty.
  sheet->close();
  ASSERT_TRUE(waitFor([&] { return !model().showTroubleshooting(); }));
  model().setShowTroubleshooting(true);
  ASSERT_TRUE(waitFor([&] { return (sheet = topLevelWindow("troubleshootingSheet")) != nullptr; }));
  EXPECT_EQ(object("logDrop", sheet)->property("status").toString(), "noAttachment");
  EXPECT_TRUE(object("logDrop", sheet)->property("report").toList().isEmpty());
}

TEST_F(WindowActions, ASecondLaunchHandsItsURLToTheRunningWindowAndExits) {
  launch(/*signedIn=*/false);
  browser_->holdPages = true;  // the developer signs in in a real browser...
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return browser_->opened().size() == 1; }));

  // ... which hands the redirect to a new `pexamo <url>`, as the desktop does.
  pexamo::test::CommandOptions options;
  options.environment["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
  options.timeout = std::chrono::seconds(60);
  std::optional<pexamo::test::CommandResult> result;
  std::thread launcher([&] {
    result = pexamo::test::runCommand(
        {PEXAMO_EXECUTABLE,
         "varnel://auth?access_token=access-token-9&user_email=developer%40example.test"},
        {}, options);
  });
  const bool finished = waitFor([&] { return model().isAuthenticated(); }, 60000);
  launcher.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->stderrText;
  settle();
  EXPECT_TRUE(isShown("settingsForm"));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);  // the page itself was in the real browser
  EXPECT_EQ(requestLine(requests[0]), "POST /v5/auth_by_access_token");
  EXPECT_NE(requests[0].body.find("access-token-9"), std::string::npos);
  EXPECT_EQ(requestLine(requests[1]), "POST /v5/token");

  // Without a URL a second launch only brings the window forward.
  std::atomic<bool> done{false};
  std::thread plain([&] {
    result = pexamo::test::runCommand({PEXAMO_EXECUTABLE}, {}, options);
    done = true;
  });
  const bool ended = waitFor([&] { return done.load(); }, 60000);
  plain.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(result->exitCode, 0) << result->stderrText;
  EXPECT_TRUE(window()->isVisible());
}

TEST_F(WindowActions, TheUpdateCommandTellsOfANewerVersionAndOpensItsPage) {
  pexamo::test::NginxServer nginx;
  // The launch check finds it at once; the message offers the page.
  launchWithFeed(nginx, "0.2.0");
  QObject* const available = object("updateAvailableMessage");
  ASSERT_TRUE(waitFor([&] { return available->property("opened").toBool(); }));
  EXPECT_THAT(visibleTexts(), Contains(QStringLiteral("A new version of Pexamo is available")));
  screenshot("update-available");
  click(item("downloadUpdateButton"));
  ASSERT_TRUE(waitFor([&] { return !available->property("visible").toBool(); }));
  EXPECT_EQ(updatePages_->opened(),
            std::vector<std::string>{"https://downloads.example.com/pexamo"});

  // The menu command asks again.
  QObject* const menu = object("pexamoMenu");
  click(menuBarItem("Pexamo"));
  ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
  click(item("checkForUpdatesItem"));
  ASSERT_TRUE(waitFor([&] { return available->property("opened").toBool(); }));
}

// The updater's one-button messages close with Return and Enter as their
// "OK" does, and open again at the next check.
TEST_F(WindowActions, TheUpdatersOneButtonMessagesCloseWithReturnAndEnter) {
  pexamo::test::NginxServer nginx;
  const auto updater = launchWithFeed(nginx, "0.1.0");
  settle();
  for (const FeedMessage& m : oneButtonMessages()) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      QObject* const message = checkAndOpen(nginx, *updater, m);
      ASSERT_TRUE(message->property("opened").toBool());
      QTest::keyClick(window(), key);
      EXPECT_TRUE(waitFor([&] { return !message->property("visible").toBool(); }))
          << m.name << " stayed open after key " << key;
    }
  }
  EXPECT_TRUE(updatePages_->opened().empty());
}

// Each of the updater's messages starts its text on its title's left edge, and
// breaks both on one right edge, as a desktop message lays them out.
TEST_F(WindowActions, TheUpdatersMessagesLineTheirTextUpWithTheirTitle) {
  pexamo::test::NginxServer nginx;
  const auto updater = launchWithFeed(nginx, "0.1.0");
  settle();
  std::vector<FeedMessage> messages = oneButtonMessages();
  messages.insert(messages.begin(), {feed("0.2.0"), "updateAvailableMessage"});
  // Where a label's lines start and end in the window: inside its paddings.
  const auto lineStart = [](QQuickItem* label) {
    return label->mapToScene(QPointF(label->property("leftPadding").toReal(), 0)).x();
  };
  const auto lineEnd = [](QQuickItem* label) {
    return label->mapToScene(QPointF(label->width() - label->property("rightPadding").toReal(), 0))
        .x();
  };
  for (const FeedMessage& m : messages) {
    SCOPED_TRACE(m.name);
    QObject* const message = checkAndOpen(nginx, *updater, m);
    ASSERT_TRUE(message->property("opened").toBool());
    settle();
    auto* const title = message->property("header").value<QQuickItem*>();
    auto* const text = message->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(title, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_FALSE(text->property("text").toString().isEmpty());
    // Both lay their lines out from the left, so their paddings are where
    // the letters start.
    EXPECT_EQ(title->property("effectiveHorizontalAlignment").toInt(), Qt::AlignLeft);
    EXPECT_EQ(text->property("effectiveHorizontalAlignment").toInt(), Qt::AlignLeft);
    EXPECT_NEAR(lineStart(text), lineStart(title), 1.0);
    EXPECT_NEAR(lineEnd(text), lineEnd(title), 1.0);
    screenshot(std::string("update-message-") + m.name);
    QMetaObject::invokeMethod(message, "close");
    ASSERT_TRUE(waitFor([&] { return !message->property("visible").toBool(); }));
  }
  EXPECT_TRUE(updatePages_->opened().empty());
}

}  // namespace
}  // namespace pexamo::window_test
