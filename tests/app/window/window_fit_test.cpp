// Texts the window must show whole: an App ID in its field, unfocused, and the
// error texts of the libraries in the alert, whose last line must not hold a
// lone word. Both are read from the items' own text layout. And the window's
// width as the panes of the two distributors take turns in it.
#include <QFont>
#include <QFontInfo>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRectF>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

#include "app/service_unavailable_error.h"
#include "app/validation.h"
#include "app/web_authentication_session.h"
#include "auth/errors.h"
#include "net/core/pn_error.h"
#include "platform/urlsession/url_error.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/account_api_server.h"

namespace pexamo::window_test {
namespace {

// App IDs in the forms a developer meets them: lower and upper case, and the
// widest form of digits alone. The widest App ID of the field's font joins
// them (widestAcceptedAppId).
const char* const kAppIds[] = {
    "123e4567-e89b-42d3-a456-426614174000",
    "123E4567-E89B-42D3-A456-426614174000",
    "00000000-0000-0000-0000-000000000000",
};

// The width of `text` in one line, laid out as a text field lays it out
// (design metrics, kerning).
qreal laidOutWidth(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setUseDesignMetrics(true);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  return line.naturalTextWidth();
}

// The widest App ID the form accepts in `font`: in each digit's place the
// widest of the digits either case gives.
QString widestAcceptedAppId(const QFont& font) {
  const QString digits = QStringLiteral("0123456789abcdefABCDEF");
  QString appId;
  for (const int groupLength : {8, 4, 4, 4, 12}) {
    if (!appId.isEmpty()) appId += u'-';
    for (int i = 0; i < groupLength; ++i) {
      QChar widest = digits.front();
      for (const QChar digit : digits) {
        if (laidOutWidth(digit, font) > laidOutWidth(widest, font)) widest = digit;
      }
      appId += widest;
    }
  }
  return appId;
}

// Whether the text field shows all of its text: the text's start and its end
// (where the cursor stands after the last character) lie inside the area
// between the field's paddings, at the field's current scroll.
testing::AssertionResult showsWholeText(QQuickItem* field) {
  const QString text = field->property("text").toString();
  const auto edge = [&](int position) {
    QRectF rectangle;
    QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, rectangle),
                              Q_ARG(int, position));
    return rectangle;
  };
  const qreal available = field->width() - field->property("leftPadding").toReal() -
                          field->property("rightPadding").toReal();
  const QRectF start = edge(0);
  const QRectF end = edge(static_cast<int>(text.size()));
  if (start.left() < 0 || end.right() > available) {
    return testing::AssertionFailure()
           << '"' << text.toStdString() << "\" runs from " << start.left() << " to " << end.right()
           << " in a text area of " << available << " (field " << field->width() << " wide)";
  }
  return testing::AssertionSuccess();
}

// The error as its typed exception, as a failed task hands it on.
std::exception_ptr thrown(const platform::Error& error) {
  try {
    error.raise();
  } catch (...) {
    return std::current_exception();
  }
}

struct LaidOutLine {
  int number = 0;
  qreal naturalWidth = 0;
  bool isLast = false;
};

// The lines of a QML Text item as it lays them out, taken from its
// lineLaidOut signal while it lays its text out again.
std::vector<LaidOutLine> laidOutLines(QQuickItem* text) {
  QQmlEngine* const engine = qmlEngine(text);
  if (!engine) {
    ADD_FAILURE() << "the text item has no QML engine";
    return {};
  }
  QQmlComponent component(engine);
  component.setData(R"(
      import QtQuick
      Connections {
          property var lines: []
          function onLineLaidOut(line) {
              if (line.number === 0)
                  lines = []
              lines.push({ number: line.number, naturalWidth: line.implicitWidth,
                           isLast: line.isLast })
          }
      })",
                    QUrl());
  std::unique_ptr<QObject> recorder(component.createWithInitialProperties(
      {{QStringLiteral("target"), QVariant::fromValue<QObject*>(text)}}, qmlContext(text)));
  if (!recorder) {
    ADD_FAILURE() << component.errorString().toStdString();
    return {};
  }
  QMetaObject::invokeMethod(text, "forceLayout");
  std::vector<LaidOutLine> lines;
  const QVariantList recorded = recorder->property("lines").value<QJSValue>().toVariant().toList();
  for (const QVariant& entry : recorded) {
    const QVariantMap line = entry.toMap();
    lines.push_back({line.value("number").toInt(), line.value("naturalWidth").toReal(),
                     line.value("isLast").toBool()});
  }
  return lines;
}

// The texts of the lines that `text` breaks into at `lineWidth`, laid out as
// a Text item lays plain text out (wrapping at word boundaries, or anywhere
// in a word longer than the line; design metrics), with their widths.
std::vector<std::pair<QString, qreal>> lineTexts(const QString& text, const QFont& font,
                                                 qreal lineWidth) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setUseDesignMetrics(true);
  layout.setTextOption(option);
  std::vector<std::pair<QString, qreal>> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(lineWidth);
    lines.emplace_back(text.mid(line.textStart(), line.textLength()), line.naturalTextWidth());
  }
  layout.endLayout();
  return lines;
}

class WindowFit : public WindowTest {
 protected:
  // Signed in and shown as the "Varnel Mobile" form, which has the App ID.
  void showVarnelMobileForm() {
    launchSignedInToVarnelMobile();
    ASSERT_TRUE(waitFor([&] { return isShown("appIdField"); }));
    settle();
  }

  // Grows the window's font by `pixels` (a desktop font set larger, without
  // scaling the interface).
  void growFont(int pixels) {
    if (pixels == 0) return;
    QFont font = window()->property("font").value<QFont>();
    font.setPixelSize(QFontInfo(font).pixelSize() + pixels);
    window()->setProperty("font", font);
    settle();
    EXPECT_EQ(item("distributor_legacy")->property("font").value<QFont>().pixelSize(),
              font.pixelSize());
  }

  // The field inside the window beside the QR code box, which keeps its size.
  void expectBesideTheBox(QQuickItem* field) {
    QQuickItem* const box = item("qrCodeView");
    const QRectF fieldRect = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
    const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_GE(fieldRect.left(), 0);
    EXPECT_LE(fieldRect.right() + 16, boxRect.left());
    EXPECT_EQ(boxRect.size(), QSizeF(268, 268));
    EXPECT_LE(boxRect.right() + 16, window()->width());
  }

  // Reports `failure` as the window's tasks do and checks that the alert
  // shows its text as it is, its last line holding more than the last word.
  void expectNoLoneLastWord(const platform::Error& failure) {
    const QString text = QString::fromStdString(failure.localizedDescription());
    SCOPED_TRACE(text.toStdString());
    model().reportFailure(thrown(failure));
    ASSERT_TRUE(waitFor([&] { return isShown("errorAlertTitle"); }));
    settle();
    EXPECT_EQ(model().errorDescription(), text);
    expectShownWithoutLoneLastWord(text);
    model().setIsError(false);
    ASSERT_TRUE(waitFor([&] { return !isShown("errorAlertTitle"); }));
  }

  void expectShownWithoutLoneLastWord(const QString& text) {
    QQuickItem* const title = item("errorAlertTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), text);
    const QFont font = title->property("font").value<QFont>();
    const qreal lineWidth = title->width() - title->property("leftPadding").toReal() -
                            title->property("rightPadding").toReal();

    const std::vector<LaidOutLine> lines = laidOutLines(title);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(title->property("lineCount").toInt()));
    EXPECT_TRUE(lines.back().isLast);

    // The same breaks worked out here give each line's text; they must agree
    // with the item's line for line.
    const auto texts = lineTexts(text, font, lineWidth);
    std::string shown;
    for (const auto& [lineText, width] : texts) shown += "[" + lineText.toStdString() + "]";
    ASSERT_EQ(texts.size(), lines.size()) << shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NEAR(texts[i].second, lines[i].naturalWidth, 0.01) << "line " << i << " of " << shown;
    }

    const QString lastLine = texts.back().first.trimmed();
    const QString lastWord =
        text.trimmed().split(QRegularExpression(QStringLiteral("\\s+"))).last();
    EXPECT_EQ(lastLine.right(lastWord.size()), lastWord) << shown;
    EXPECT_GT(lastLine.size(), lastWord.size())
        << "the last line holds only its last word: " << shown;
    // And from the item's widths alone: the last line is wider than that word.
    const qreal lastWordWidth = lineTexts(lastWord, font, 1e6).front().second;
    const qreal spaceWidth = lineTexts(QStringLiteral("a a"), font, 1e6).front().second -
                             lineTexts(QStringLiteral("aa"), font, 1e6).front().second;
    EXPECT_GT(lines.back().naturalWidth, lastWordWidth + spaceWidth) << shown;

    // The alert stays inside the window.
    QQuickItem* alertBox = title;
    while (alertBox->parentItem() && !alertBox->inherits("QQuickPopupItem")) {
      alertBox = alertBox->parentItem();
    }
    ASSERT_TRUE(alertBox->inherits("QQuickPopupItem"));
    const QRectF alertRect =
        alertBox->mapRectToScene(QRectF(0, 0, alertBox->width(), alertBox->height()));
    EXPECT_GE(alertRect.left(), 0) << shown;
    EXPECT_LE(alertRect.right(), window()->width()) << shown;
  }
};

// Names a case by how many pixels the window's font grew.
std::string fontGrowthName(const testing::TestParamInfo<int>& info) {
  return info.param == 0 ? std::string("DefaultFont") : "FontLargerBy" + std::to_string(info.param);
}

// The window's font grown by this many pixels (a desktop font set larger,
// without scaling the interface).
class AppIdFit : public WindowFit, public testing::WithParamInterface<int> {};

TEST_P(AppIdFit, AnAppIdIsShownWholeInItsFieldOnceTheFieldLosesFocus) {
  showVarnelMobileForm();
  const int growth = GetParam();
  QQuickItem* const field = item("appIdField");
  ASSERT_NE(field, nullptr);
  growFont(growth);
  const QFont fieldFont = field->property("font").value<QFont>();
  const QString widest = widestAcceptedAppId(fieldFont);
  ASSERT_TRUE(matchesWholeText(widest.toStdString(), kClientIdentifierPattern))
      << widest.toStdString();

  std::vector<QString> appIds(std::begin(kAppIds), std::end(kAppIds));
  appIds.push_back(widest);
  for (const QString& appId : appIds) {
    SCOPED_TRACE(appId.toStdString());
    // Typed, then the developer moves on to the bundle identifier.
    click(field);
    ASSERT_TRUE(field->hasActiveFocus());
    QTest::keySequence(window(), QKeySequence::SelectAll);
    typeText(appId);
    EXPECT_EQ(model().vendorAppClientIdentifier(), appId);
    click(item("bundleIdField"));
    ASSERT_FALSE(field->hasFocus());
    settle();
    EXPECT_EQ(window()->width(), window()->minimumWidth());
    EXPECT_TRUE(showsWholeText(field));
    screenshot("app-id-typed-" + std::to_string(growth) + "-" + appId.toStdString());

    // Set from outside while the field is not focused (the saved value at
    // launch, the trimmed value written back by a refresh).
    model().setVendorAppClientIdentifier(QString());
    model().setVendorAppClientIdentifier(appId);
    ASSERT_TRUE(waitFor([&] { return field->property("text").toString() == appId; }));
    settle();
    EXPECT_EQ(window()->width(), window()->minimumWidth());
    EXPECT_TRUE(showsWholeText(field));
  }
  expectBesideTheBox(field);
  // The window grows its minimum for a larger font; its content stays 300
  // high.
  if (growth > 0) {
    EXPECT_GT(window()->minimumWidth(), 600);
  }
  EXPECT_EQ(item("contentView")->height() - item("toolbar")->height(), 300);
}

INSTANTIATE_TEST_SUITE_P(FontSizes, AppIdFit, testing::Values(0, 4, 8), fontGrowthName);

// The window's width as the two distributors' forms take turns in it: signed
// in to both ("App Store" by the token in the keychain, "Varnel Mobile"
// through the account library against its stand-in), with the window's font
// grown by the parameter's pixels. The "Varnel Mobile" form, with its App ID,
// needs the wider window.
class PaneWidths : public WindowFit, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WindowFit::SetUp();
    accountServer_ = std::make_shared<pexamo::test::AccountApiServer>();
    QSettings settings(QString::fromStdString((dir_ / "settings.ini").string()),
                       QSettings::IniFormat);
    settings.setValue("activation_flow", "modern");
  }

  // Launches on "Varnel Mobile", signs in there through the browser and
  // shows its form.
  void showVarnelMobileFormSignedInToBoth() {
    launch(/*signedIn=*/true);
    growFont(GetParam());
    ASSERT_TRUE(isShown("signInButton"));
    accountServer_->setNextCode("code-from-browser");
    click(item("signInButton"));
    ASSERT_TRUE(waitFor([&] { return model().isAuthenticated() && !model().isLoading(); }, 20000))
        << model().errorDescription().value_or("").toStdString();
    ASSERT_TRUE(waitFor([&] { return isShown("appIdField"); }));
    settle();
  }

  // Chooses a distributor in the toolbar, as the developer does, and waits
  // for its form.
  void switchTo(ActivationFlow flow) {
    const bool modern = flow == ActivationFlow::modern;
    click(item(modern ? "distributor_modern" : "distributor_legacy"));
    ASSERT_TRUE(waitFor(
        [&] {
          return model().activationFlow() == flow && !model().isLoading() &&
                 model().isAuthenticated() && isShown("settingsForm") &&
                 isShown("clientIdRow") == modern;
        },
        20000))
        << model().errorDescription().value_or("").toStdString();
    ASSERT_FALSE(model().isError()) << model().errorDescription().value_or("").toStdString();
    settle();
  }

  // Gives the window a width, as its user does by dragging its edge.
  void resizeTo(int width) {
    window()->resize(width, window()->height());
    ASSERT_TRUE(waitFor([&] { return window()->width() == width; })) << window()->width();
    settle();
  }

  // Where the toolbar's picker stands in the window.
  qreal pickerLeft() { return item("distributorPicker")->mapToScene(QPointF(0, 0)).x(); }

  // Switches to "App Store" and back to "Varnel Mobile": the window keeps
  // `width`, and the picker stays where it is.
  void expectKeptAcrossASwitchAndBack(int width) {
    const qreal picker = pickerLeft();
    for (const ActivationFlow flow : {ActivationFlow::legacy, ActivationFlow::modern}) {
      SCOPED_TRACE(flow == ActivationFlow::modern ? "Varnel Mobile" : "App Store");
      switchTo(flow);
      EXPECT_EQ(window()->width(), width);
      EXPECT_EQ(pickerLeft(), picker);
    }
  }
};

TEST_P(PaneWidths, AWidthTheUserChoseIsKeptAcrossASwitchToAppStoreAndBack) {
  showVarnelMobileFormSignedInToBoth();
  const int modernMinimum = window()->minimumWidth();
  switchTo(ActivationFlow::legacy);
  const int legacyMinimum = window()->minimumWidth();
  switchTo(ActivationFlow::modern);
  ASSERT_EQ(window()->minimumWidth(), modernMinimum);

  const int chosen = std::max(modernMinimum, legacyMinimum) + 120;
  ASSERT_LE(chosen, window()->maximumWidth());
  resizeTo(chosen);
  expectKeptAcrossASwitchAndBack(chosen);
  EXPECT_EQ(window()->minimumWidth(), modernMinimum);
  expectBesideTheBox(item("appIdField"));
  screenshot("pane-widths-chosen-" + std::to_string(GetParam()));
}

TEST_P(PaneWidths, FromTheMinimumOnAppStoreVarnelMobileWidensTheWindowAndItStaysSo) {
  showVarnelMobileFormSignedInToBoth();
  switchTo(ActivationFlow::legacy);
  const int legacyMinimum = window()->minimumWidth();
  EXPECT_GE(legacyMinimum, 600);
  // The user narrows the window as far as it goes.
  resizeTo(legacyMinimum);

  switchTo(ActivationFlow::modern);
  const int modernMinimum = window()->minimumWidth();
  // Otherwise there would be nothing to widen for.
  ASSERT_GT(modernMinimum, legacyMinimum);
  EXPECT_TRUE(waitFor([&] { return window()->width() >= modernMinimum; }))
      << window()->width() << " of at least " << modernMinimum;
  expectBesideTheBox(item("appIdField"));
  // Back and forth again: the window keeps the width it grew to.
  expectKeptAcrossASwitchAndBack(window()->width());
  EXPECT_EQ(item("contentView")->height() - item("toolbar")->height(), 300);
}

INSTANTIATE_TEST_SUITE_P(FontSizes, PaneWidths, testing::Values(0, 8), fontGrowthName);

TEST_F(WindowFit, TheAlertBreaksALibraryErrorTextWithoutALoneLastWord) {
  launch(/*signedIn=*/true);
  using varnel::auth::AuthenticationServiceError;
  using varnel::auth::AuthNetworkingError;
  const platform::URLError cannotFindHost(platform::URLErrorCode::cannotFindHost);
  const platform::URLError untrusted(platform::URLErrorCode::serverCertificateUntrusted,
                                     platform::URL::parse("https://api.example.com/v5/token"));
  // The generic texts of the error types that reach the alert, each with its
  // widest code, and the HTTP library's longest texts for a failed request.
  const std::vector<platform::Error> failures = {
      WebAuthenticationSession::Error::unknown(),
      AuthenticationServiceError(AuthenticationServiceError::Kind::authenticationRequired),
      AuthNetworkingError(AuthNetworkingError::Kind::badRequest),
      ServiceUnavailableError(ServiceUnavailableError::Service::accountService),
      pneumatic::PNError::sessionTaskFailed(cannotFindHost),
      pneumatic::PNError::sessionTaskFailed(untrusted),
  };
  for (const platform::Error& failure : failures) expectNoLoneLastWord(failure);

  // The web-authentication text as the alert shows it.
  model().reportFailure(thrown(WebAuthenticationSession::Error::unknown()));
  ASSERT_TRUE(waitFor([&] { return isShown("errorAlertTitle"); }));
  settle();
  screenshot("error-alert-library-text");
}

TEST_F(WindowFit, ACancelledBrowserSignInShowsItsTextWithoutALoneLastWord) {
  launch(/*signedIn=*/false);
  browser_->holdPages = true;
  click(item("signInButton"));
  ASSERT_TRUE(waitFor([&] { return model().isLoading(); }));
  auto* const authenticator = dynamic_cast<BrowserWebAuthenticator*>(webAuthenticator_.get());
  ASSERT_NE(authenticator, nullptr);
  authenticator->cancel();
  ASSERT_TRUE(waitFor([&] { return isShown("errorAlertTitle"); }));
  settle();
  const QString text = model().errorDescription().value_or(QString());
  EXPECT_EQ(text, QString::fromStdString(
                      WebAuthenticationSession::Error::unknown().localizedDescription()));
  expectShownWithoutLoneLastWord(text);
}

}  // namespace
}  // namespace pexamo::window_test
