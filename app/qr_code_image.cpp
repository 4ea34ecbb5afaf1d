/*
 * Encodes text with libqrencode and paints the code as a mask image. The size and the text are
 * checked first, then each pixel is mapped back to the module it falls on, which decides whether
 * it is transparent or opaque.
 */
#include "app/qr_code_image.h"

#include <qrencode.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

namespace pexamo {
namespace {

// The code comes from a C library and has to be released with QRcode_free, which also frees the
// module data inside it.
struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

bool isAscii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes above 0x7F are negative, so without the cast they would pass the
    // test.
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// The pixel count for a size in points at pixel ratio 1; 0 when unusable.
int pixels(double points) {
  // The range is tested before rounding: 0.6 gives 0 although it would round to 1, and 1.5 gives
  // 2.
  if (!std::isfinite(points) || points < 1 || points > 16384) return 0;
  return static_cast<int>(std::lround(points));
}

}  // namespace

QImage makeQRCodeImage(std::string_view text, double width, double height) {
  const int pixelWidth = pixels(width);
  const int pixelHeight = pixels(height);
  if (pixelWidth == 0 || pixelHeight == 0 || text.empty() || !isAscii(text)) return {};
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {};

  // Version 0 lets the library choose the smallest symbol that holds the text.
  const std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return {};

  const int modules = code->width;
  const int total = modules + 2 * kQRCodeQuietZoneModules;
  // The module index (quiet zone included) under each pixel column and row.
  const auto moduleIndex = [total](int pixel, int size) {
    // With 21 modules, total is 29. At 290 pixels, pixel 39 gives 3 - 4 = -1 (quiet zone), pixel
    // 40 gives module 0, pixel 249 module 20 and pixel 250 gives 21, past the code again.
    return static_cast<int>(static_cast<long long>(pixel) * total / size) - kQRCodeQuietZoneModules;
  };
  std::vector<int> columns(static_cast<std::size_t>(pixelWidth));
  for (int x = 0; x < pixelWidth; ++x)
    columns[static_cast<std::size_t>(x)] = moduleIndex(x, pixelWidth);

  // QImage leaves new pixels uninitialised, so the loops below must write every one.
  QImage image(pixelWidth, pixelHeight, QImage::Format_ARGB32);
  if (image.isNull()) return {};
  image.setDevicePixelRatio(1.0);
  constexpr QRgb kOpaqueBlack = 0xFF000000;
  constexpr QRgb kTransparent = 0x00000000;
  for (int y = 0; y < pixelHeight; ++y) {
    const int row = moduleIndex(y, pixelHeight);
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < pixelWidth; ++x) {
      const int column = columns[static_cast<std::size_t>(x)];
      // Bit 0 of each module byte is set for a dark module.
      const bool dark = row >= 0 && row < modules && column >= 0 && column < modules &&
                        (code->data[row * modules + column] & 1) != 0;
      line[x] = dark ? kTransparent : kOpaqueBlack;
    }
  }
  return image;
}

}  // namespace pexamo
