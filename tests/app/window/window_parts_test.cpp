// Pieces of the window drawn in C++: the QR code's composition and the
// symbols.
#include <QColor>
#include <QImage>
#include <QQuickItem>

#include "app/qr_code_image.h"
#include "app/qr_mask_item.h"
#include "app/symbol_images.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/process.h"

namespace pexamo::window_test {
namespace {

// Stops at the first pixel whose alpha is above zero, so faint antialiased edges count too. A null
// image has no rows to scan and gives false.
bool hasOpaquePixels(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) return true;
    }
  }
  return false;
}

TEST(QRCodeMask, TheModulesShowTheForegroundOnTheBackground) {
  QRCodeMaskItem code;
  code.setSize(QSizeF(100, 100));
  // The size alone is not enough: without a text there is no code to show.
  EXPECT_FALSE(code.imageAvailable());
  code.setText("com.example.app://link.example/diags?activation_type=qr_web");
  EXPECT_TRUE(code.imageAvailable());
  code.setForegroundColor(QColor("#202020"));
  code.setBackgroundColor(QColor("#f0f0f0"));
  // The 100x100 item at scale 2.0 gives 200x200 pixels, and pixel() below addresses those device
  // pixels, not item coordinates.
  const QImage image = code.composedImage(2.0);
  ASSERT_EQ(image.size(), QSize(200, 200));
  EXPECT_EQ(image.devicePixelRatio(), 2.0);
  // The quiet zone is background; the top-left finder's corner is a module.
  EXPECT_EQ(QColor(image.pixel(1, 1)), QColor("#f0f0f0"));
  // Made at the composed image's pixel size, so both can be compared at the same coordinates.
  // Transparent mask pixels are the modules and must show the foreground; the others must show the
  // background.
  const QImage mask =
      makeQRCodeImage("com.example.app://link.example/diags?activation_type=qr_web", 200, 200);
  int foreground = 0;
  int background = 0;
  // Every third pixel from 0 to 198 gives 67 x 67 = 4489 samples.
  for (int y = 0; y < 200; y += 3) {
    for (int x = 0; x < 200; x += 3) {
      const QColor expected = qAlpha(mask.pixel(x, y)) == 0 ? QColor("#202020") : QColor("#f0f0f0");
      EXPECT_EQ(QColor(image.pixel(x, y)), expected) << x << "," << y;
      (expected == QColor("#202020") ? foreground : background)++;
    }
  }
  // Without these counts, a mask of one kind of pixel only could pass the loop above.
  EXPECT_GT(foreground, 100);
  EXPECT_GT(background, 100);

  // The dark appearance swaps the colours; the code still decodes once saved.
  const pexamo::test::TempDir dir("pexamo-qr");
  code.setForegroundColor(Qt::black);
  code.setBackgroundColor(Qt::white);
  const auto path = dir / "code.png";
  ASSERT_TRUE(code.composedImage(1.0).save(QString::fromStdString(path.string())));
  const auto zbarimg = pexamo::test::findProgram("zbarimg");
  // A machine without zbarimg fails the test here instead of skipping the decoding.
  ASSERT_TRUE(zbarimg.has_value());
  const auto result = pexamo::test::runCommand({zbarimg->string(), "--raw", "-q", path.string()});
  EXPECT_EQ(result.stdoutText, "com.example.app://link.example/diags?activation_type=qr_web\n");
}

TEST(QRCodeMask, TextsWithoutACodeFallThrough) {
  QRCodeMaskItem code;
  code.setSize(QSizeF(268, 268));
  // The second text is valid UTF-8 with a non-ASCII letter.
  for (const char* text : {"", "com.example.app://l\xc3\xa9nk/unlock"}) {
    code.setText(QString::fromUtf8(text));
    EXPECT_FALSE(code.imageAvailable()) << text;
    EXPECT_TRUE(code.composedImage(1.0).isNull()) << text;
  }
  code.setText(QString(5000, 'a'));  // longer than a QR code holds
  EXPECT_FALSE(code.imageAvailable());
  // A refused text leaves nothing behind: the next usable one brings the code back, until the
  // empty size below takes it away.
  code.setText("x:ok");
  EXPECT_TRUE(code.imageAvailable());
  code.setSize(QSizeF(0, 0));
  EXPECT_FALSE(code.imageAvailable());
}

TEST(Symbols, EveryNamedSymbolIsDrawnInItsColour) {
  SymbolImageProvider provider;
  for (const QString& name : SymbolImageProvider::symbolNames()) {
    QSize size;
    // %23 is the escaped "#" of the colour; a bare one would start a URL fragment.
    const QImage image = provider.requestImage(name + "?color=%23ff0000", &size, QSize(48, 48));
    EXPECT_EQ(size, QSize(48, 48)) << name.toStdString();
    ASSERT_TRUE(hasOpaquePixels(image)) << name.toStdString();
    bool red = false;
    for (int y = 0; y < 48 && !red; ++y) {
      for (int x = 0; x < 48 && !red; ++x) {
        const QColor pixel = QColor::fromRgba(image.pixel(x, y));
        // One fully opaque, pure red pixel is enough, since blended edge pixels may differ.
        red = pixel.alpha() == 255 && pixel.red() == 255 && pixel.green() == 0 && pixel.blue() == 0;
      }
    }
    EXPECT_TRUE(red) << name.toStdString();
  }
  QSize size;
  EXPECT_FALSE(hasOpaquePixels(provider.requestImage("no.such.symbol", &size, QSize(16, 16))));
  // The drag preview has its own natural size: 60 points and 16 of padding.
  EXPECT_EQ(provider.requestImage("qrcode.preview", &size, QSize()).size(), QSize(92, 92));
}

}  // namespace
}  // namespace pexamo::window_test
