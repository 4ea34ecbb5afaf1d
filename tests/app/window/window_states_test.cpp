// Each state of the window, checked in the QML item tree (what is shown and
// what it says) and saved as a screenshot; the signed-in QR code is decoded.
#include <QFile>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QTest>

#include "tests/app/window/window_fixture.h"
#include "tests/support/process.h"

namespace pexamo::window_test {
namespace {

using ::testing::Contains;
using ::testing::Not;

const QString kSignInTitle = QStringLiteral("Sign In to your Varnel account.");
const QString kSignInExplanation = QStringLiteral(
    "Each app distributor requires a separate sign in.\nSorry for the inconvenience - we're "
    "working hard to support a single session for all distributors.");

// zbarimg's reading of a picture; empty when it finds no code.
std::string decodeQRCode(const std::filesystem::path& picture) {
  const auto zbarimg = pexamo::test::findProgram("zbarimg");
  if (!zbarimg) {
    ADD_FAILURE() << "zbarimg is not installed";
    return {};
  }
  const auto result = pexamo::test::runCommand({zbarimg->string(), "--raw", "-q", picture});
  std::string text = result.stdoutText;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST_F(WindowTest, OneWindowSizedToItsContent) {
  launch();
  ASSERT_NE(window(), nullptr);
  EXPECT_EQ(window()->objectName(), "main");
  EXPECT_EQ(window()->title(), "Pexamo");
  EXPECT_EQ(window()->minimumWidth(), 600);
  EXPECT_EQ(window()->maximumWidth(), 1200);
  EXPECT_EQ(window()->minimumHeight(), window()->maximumHeight());
  EXPECT_EQ(window()->height(), window()->minimumHeight());
  // 300 points of content below the toolbar, the QR box 268 points square
  // inside the standard padding.
  QQuickItem* const content = item("contentView");
  QQuickItem* const toolbar = item("toolbar");
  EXPECT_EQ(content->height() - toolbar->height(), 300);
  QQuickItem* const box = item("qrCodeView");
  EXPECT_EQ(box->width(), 268);
  EXPECT_EQ(box->height(), 268);
  // The "Pexamo" menu holds the update command.
  EXPECT_EQ(object("pexamoMenu")->property("title").toString(), "Pexamo");
  EXPECT_EQ(object("checkForUpdatesItem")->property("text").toString(), "Check for updates");
}

TEST_F(WindowTest, SignedOutShowsTheSignInPaneBesideAnEmptyBox) {
  launch(/*signedIn=*/false);
  EXPECT_FALSE(model().isLoading());
  EXPECT_FALSE(model().isAuthenticated());

  EXPECT_TRUE(isShown("signInPane"));
  EXPECT_TRUE(isShown("varnelLogo"));
  EXPECT_TRUE(isShown("signInButton"));
  EXPECT_EQ(findObject("settingsForm"), nullptr);
  EXPECT_EQ(findObject("loadingIndicator"), nullptr);
  // The box stands there, empty: no code, no spinner, no refresh button.
  EXPECT_TRUE(isShown("qrCodeView"));
  EXPECT_FALSE(isShown("qrCode"));
  EXPECT_FALSE(isShown("refreshingIndicator"));
  EXPECT_FALSE(isShown("refreshButton"));

  const QStringList texts = visibleTexts();
  EXPECT_THAT(texts, Contains(kSignInTitle));
  EXPECT_THAT(texts, Contains(kSignInExplanation));
  EXPECT_THAT(texts, Contains(QStringLiteral("Sign In")));
  EXPECT_THAT(texts, Contains(QStringLiteral("App Store")));
  EXPECT_THAT(texts, Contains(QStringLiteral("Varnel Mobile")));
  EXPECT_THAT(texts, Contains(QStringLiteral("Pexamo")));
  EXPECT_TRUE(object("distributor_legacy")->property("checked").toBool());
  EXPECT_FALSE(object("distributor_modern")->property("checked").toBool());
  screenshot("signed-out");
}

TEST_F(WindowTest, LoadingShowsOnlyTheSpinnerInTheLeftColumn) {
  launch(/*signedIn=*/false);
  // The developer is still in the browser: the sign-in waits for its redirect.
  browser_->holdPages = true;
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return model().isLoading(); }));
  ASSERT_TRUE(waitFor([&] { return isShown("loadingIndicator"); }));
  EXPECT_EQ(findObject("signInPane"), nullptr);
  EXPECT_EQ(findObject("settingsForm"), nullptr);
  EXPECT_TRUE(isShown("qrCodeView"));
  EXPECT_THAT(visibleTexts(), Not(Contains(kSignInTitle)));
  EXPECT_EQ(browser_->opened(), std::vector<std::string>{server_->baseURL() + "/auth-desktop"});
  screenshot("loading");

  // The browser never comes back here: the sign-in is given up and reported.
  auto* const authenticator = dynamic_cast<BrowserWebAuthenticator*>(webAuthenticator_.get());
  ASSERT_NE(authenticator, nullptr);
  authenticator->cancel();
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  settle();
  EXPECT_FALSE(model().isLoading());
  EXPECT_TRUE(isShown("signInPane"));
}

TEST_F(WindowTest, SignedInShowsTheFormAndTheQRCodeOfTheLink) {
  launch(/*signedIn=*/true);
  EXPECT_TRUE(model().isAuthenticated());
  EXPECT_TRUE(isShown("settingsForm"));
  EXPECT_TRUE(isShown("refreshButton"));
  EXPECT_FALSE(isShown("qrCode"));

  // Typed like a developer does, then the refresh button of the empty box.
  click(item("bundleIdField"));
  typeText("com.example.app");
  EXPECT_EQ(model().vendorAppBundleIdentifier(), "com.example.app");
  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return model().qrCodeURL().has_value(); }));
  settle();
  const QString link = *model().qrCodeURL();
  EXPECT_EQ(link,
            "com.example.app://link.test.invalid/unlock?child-code-1&activation_type=qr_desktop");
  EXPECT_TRUE(isShown("qrCode"));
  EXPECT_FALSE(isShown("refreshButton"));
  EXPECT_FALSE(isShown("refreshingIndicator"));

  const QStringList texts = visibleTexts();
  for (const char* text : {"Bundle ID", "Action", "Activate via Varnel", "Open Diagnostics",
                           "Source", "Varnel Desktop", "Web Browser (Link)",
                           "Web Browser (QR Code)", "Log Out", "com.example.app"}) {
    EXPECT_THAT(texts, Contains(QString::fromUtf8(text)));
  }
  // "App Store": no "App ID" row.
  EXPECT_FALSE(isShown("clientIdRow"));
  EXPECT_TRUE(isShown("sourcePicker"));

  // The code as drawn decodes to the link, and the drag carries the link.
  screenshot("signed-in");
  EXPECT_EQ(decodeQRCode(screenshotPath("signed-in")), link.toStdString());
  QObject* const dragSource = object("qrCodeDragSource");
  const auto dragValue = [&](const char* expression) {
    QQmlExpression evaluation(qmlContext(dragSource), dragSource, QString::fromUtf8(expression));
    return evaluation.evaluate();
  };
  EXPECT_EQ(dragValue("Drag.mimeData['text/uri-list']").toString(), link + "\r\n");
  EXPECT_EQ(dragValue("Drag.mimeData['text/plain']").toString(), link);
  EXPECT_EQ(dragValue("Drag.dragType").toInt(), 1);  // Drag.Automatic
  EXPECT_TRUE(dragValue("Drag.imageSource").toString().startsWith("image://symbol/qrcode.preview"));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v5/ios_auth_token");
  EXPECT_EQ(requests[0].headers.at("authorization"), "AuthToken session-token-0");
}

TEST_F(WindowTest, TheErrorAlertShowsTheFailureAndItsDismissalClearsIsError) {
  launch(/*signedIn=*/true);
  // No bundle identifier: the refresh fails its check.
  click(item("refreshButton"));
  ASSERT_TRUE(waitFor([&] { return model().isError(); }));
  ASSERT_TRUE(waitFor([&] { return isShown("errorAlertTitle"); }));
  settle();
  const QStringList texts = visibleTexts();
  EXPECT_THAT(texts, Contains(QStringLiteral("Invalid bundle identifier")));
  EXPECT_THAT(texts, Contains(QStringLiteral("OK")));
  EXPECT_TRUE(isShown("refreshButton"));
  screenshot("error-alert");

  click(item("errorAlertOk"));
  ASSERT_TRUE(waitFor([&] { return !model().isError(); }));
  ASSERT_TRUE(waitFor([&] { return !isShown("errorAlertTitle"); }));
  // The text stays until the next failure replaces it.
  EXPECT_EQ(model().errorDescription(), "Invalid bundle identifier");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(WindowTest, AnErrorWithoutDescriptionHasTheFallbackTitle) {
  launch();
  model().setIsError(true);
  ASSERT_TRUE(waitFor([&] { return isShown("errorAlertTitle"); }));
  EXPECT_EQ(object("errorAlertTitle")->property("text").toString(), "An error occured");
  // Escape dismisses it as well.
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !model().isError(); }));
}

TEST_F(WindowTest, TheTroubleshootingSheetListsTheReportOfADroppedLog) {
  launch(/*signedIn=*/true);
  click(item("bundleIdField"));
  typeText("com.example.app");
  chooseMenuItem("troubleshootingItem");
  ASSERT_TRUE(model().showTroubleshooting());
  QQuickWindow* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = topLevelWindow("troubleshootingSheet")) != nullptr; }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_EQ(sheet->transientParent(), window());
  EXPECT_EQ(sheet->modality(), Qt::WindowModal);
  EXPECT_THAT(visibleTexts(sheet->contentItem()), Contains(QStringLiteral("Drop a log file here")));
  EXPECT_THAT(visibleTexts(sheet->contentItem()), Contains(QStringLiteral("Close")));
  EXPECT_EQ(object("logDrop", sheet)->property("expectedBundleIdentifier").toString(),
            "com.example.app");

  // The log of another app: the bundle identifier row gets an issue.
  const auto log = dir_.writeFile("device.log", sampleLog("com.other.app", "App Store"));
  ASSERT_TRUE(
      dropFiles(item("dropArea", sheet), {QUrl::fromLocalFile(QString::fromStdString(log))}));
  QObject* const drop = object("logDrop", sheet);
  ASSERT_TRUE(waitFor([&] { return drop->property("status").toString() == "hasAttachment"; }));
  ASSERT_TRUE(waitFor([&] { return isShown("reportRow_Activation Attempt", sheet); }));
  QTest::qWait(50);

  const QStringList texts = visibleTexts(sheet->contentItem());
  EXPECT_THAT(texts, Contains(QStringLiteral("Log file attached.")));
  for (const char* text : {"Platform", "OS Version", "Device", "Framework Version", "Bundle ID",
                           "Activation Attempt", "iOS", "com.other.app", "Found"}) {
    EXPECT_THAT(texts, Contains(QString::fromUtf8(text))) << text;
  }
  EXPECT_TRUE(isShown("reportWarning", findObject("reportRow_Bundle ID", sheet)));
  EXPECT_FALSE(isShown("reportWarning", findObject("reportRow_Platform", sheet)));
  screenshot("troubleshooting", sheet);

  // The warning sign opens that row's advice, rendered from Markdown.
  click(item("reportWarning", findObject("reportRow_Bundle ID", sheet)));
  ASSERT_TRUE(
      waitFor([&] { return isShown("issueAdvice", findObject("reportRow_Bundle ID", sheet)); }));
  const QVariantMap flags = sheet->property("showHelpByIssueCriteria").toMap();
  EXPECT_TRUE(flags.value("Bundle ID").toBool());
  EXPECT_FALSE(flags.value("Platform").toBool());
  screenshot("troubleshooting-advice", sheet);

  // "Close" ends the sheet; the window's flag follows.
  QTest::keyClick(sheet, Qt::Key_Escape);  // the popover first
  ASSERT_TRUE(
      waitFor([&] { return !isShown("issueAdvice", findObject("reportRow_Bundle ID", sheet)); }));
  click(item("closeButton", sheet));
  ASSERT_TRUE(waitFor([&] { return !model().showTroubleshooting(); }));
  ASSERT_TRUE(waitFor([&] { return topLevelWindow("troubleshootingSheet") == nullptr; }));
}

}  // namespace
}  // namespace pexamo::window_test
