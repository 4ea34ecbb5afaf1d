// The deep link's QR code as the window's mask image.
#pragma once

#include <QImage>
#include <string_view>

namespace pexamo {

// Modules added around the code on each side: the quiet zone that scanners
// need (the encoder makes none).
inline constexpr int kQRCodeQuietZoneModules = 4;

// Encodes `text` as a QR code (8-bit byte mode, error-correction level M) and
// draws it width × height pixels large at pixel ratio 1: the interior of every
// dark module fully transparent, everything else (light modules and the quiet
// zone) opaque black, modules scaled to the size by nearest neighbour, so the
// factors need not be whole numbers. The window uses it as a mask: the opaque
// part keeps the fill and the code shows the colour behind it.
// A null QImage when the text holds a character outside ASCII, is too long
// for a QR code, or the size is not at least 1 × 1. Thread-safe.
QImage makeQRCodeImage(std::string_view text, double width, double height);

}  // namespace pexamo
