/*
 * Checks the mask that makeQRCodeImage builds from a text and a pixel size: its dimensions, its
 * two allowed pixel values, whether it can be read back, and which inputs give a null image. To
 * read one back, composited turns the alpha channel into black and white, and decodeWithZbar saves
 * that picture as a PNG in a temporary directory and runs the external zbarimg program on it. The
 * decoded text must equal the input exactly, so the round trip needs zbarimg installed.
 */
#include "app/qr_code_image.h"

#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pexamo {
namespace {

const std::string kShortLink =
    "com.example.app://link.example.test/unlock?ABC123&activation_type=qr_desktop";

// The loop adds 12 times 16, so 192, characters between prefix and suffix. The code gets far
// denser than the one for kShortLink while the image stays at 268 pixels.
std::string longLink() {
  std::string link = "com.example.some-long-product-name.ios://link.example.test/unlock?";
  for (int i = 0; i < 12; ++i) link += "0123456789abcdef";
  return link + "&activation_type=link_web";
}

// As the QR area shows the mask: white where it is opaque, black where the code
// lets the background through.
QImage composited(const QImage& mask) {
  QImage out(mask.size(), QImage::Format_RGB32);
  for (int y = 0; y < mask.height(); ++y) {
    for (int x = 0; x < mask.width(); ++x) {
      // Only full opacity counts as white, so a half-transparent pixel would come out black, like
      // a module.
      out.setPixel(x, y, qAlpha(mask.pixel(x, y)) == 255 ? 0xFFFFFFFF : 0xFF000000);
    }
  }
  return out;
}

std::string decodeWithZbar(const QImage& image) {
  const pexamo::test::TempDir dir("pexamo-qr");
  const auto png = dir / "code.png";
  EXPECT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
  const auto zbarimg = pexamo::test::findProgram("zbarimg");
  if (!zbarimg) {
    // A fatal assertion needs a void function, so this records the failure and returns an empty
    // text, which the caller's comparison rejects too.
    ADD_FAILURE() << "zbarimg is missing";
    return {};
  }
  const auto result = pexamo::test::runCommand({zbarimg->string(), "--raw", "-q", png.string()});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  std::string text = result.stdoutText;
  // zbarimg ends its output with a newline that is not part of the text. One is removed and no
  // more.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QRCodeImage, ExactSizeAtPixelRatioOneForShortAndLongTexts) {
  for (const std::string& text : {std::string("a"), kShortLink, longLink()}) {
    const QImage image = makeQRCodeImage(text, 268, 268);
    ASSERT_FALSE(image.isNull()) << text;
    EXPECT_EQ(image.width(), 268);
    EXPECT_EQ(image.height(), 268);
    EXPECT_EQ(image.devicePixelRatio(), 1.0);
    EXPECT_TRUE(image.hasAlphaChannel());
  }
  const QImage wide = makeQRCodeImage(kShortLink, 300, 120);
  EXPECT_EQ(wide.size(), QSize(300, 120));
}

TEST(QRCodeImage, ModulesTransparentEverythingElseOpaqueBlack) {
  const QImage image = makeQRCodeImage(kShortLink, 268, 268);
  ASSERT_FALSE(image.isNull());
  int transparent = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      ASSERT_TRUE(pixel == 0x00000000u || pixel == 0xFF000000u) << x << "," << y;
      if (qAlpha(pixel) == 0) ++transparent;
    }
  }
  // In integer division this is 14364 pixels, so an all-black mask, which passes the loop above,
  // fails here.
  EXPECT_GT(transparent, 268 * 268 / 5);
  // The quiet zone: the border strips are opaque black all round.
  for (int i = 0; i < 268; ++i) {
    // 267 is the last row and column. The points at offset 10 show that the top and left strips
    // are more than one pixel deep.
    for (const QPoint point : {QPoint(i, 0), QPoint(i, 267), QPoint(0, i), QPoint(267, i),
                               QPoint(i, 10), QPoint(10, i)}) {
      EXPECT_EQ(image.pixel(point), 0xFF000000u) << point.x() << "," << point.y();
    }
  }
}

TEST(QRCodeImage, DecodesToExactlyTheText) {
  for (const std::string& text : {kShortLink, longLink()}) {
    const QImage image = makeQRCodeImage(text, 268, 268);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(decodeWithZbar(composited(image)), text);
  }
}

// 5000 bytes is more than the 2953 that the largest QR code holds in byte mode.
TEST(QRCodeImage, NoImageForNonAsciiTooLongOrNoSize) {
  EXPECT_TRUE(makeQRCodeImage("com.exämple://x", 268, 268).isNull());
  EXPECT_TRUE(makeQRCodeImage("", 268, 268).isNull());
  EXPECT_TRUE(makeQRCodeImage(std::string(5000, 'a'), 268, 268).isNull());
  EXPECT_TRUE(makeQRCodeImage(kShortLink, 0, 268).isNull());
  EXPECT_TRUE(makeQRCodeImage(kShortLink, 268, -1).isNull());
  // Percent-encoded non-ASCII is ASCII.
  EXPECT_FALSE(makeQRCodeImage("com.example://x?%C3%A9", 268, 268).isNull());
}

}  // namespace
}  // namespace pexamo
