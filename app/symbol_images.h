// The window's small symbols (refresh arrow, documents, QR code, ...), drawn
// with QPainter at the size asked for, so they stay sharp at any scale and need
// no image files or icon theme.
//
// QML asks for "image://symbol/<name>" or "image://symbol/<name>?color=<c>";
// <c> is a colour name or "#rrggbb"/"#aarrggbb" (percent-encoded). Without a
// colour the symbol is black, which Qt Quick Controls tint with icon.color.
// "qrcode.preview" is the drag preview of the QR code: the symbol inset on a
// rounded tile, whose colour is given by "background=<c>".
//
// requestImage() may run on Qt Quick's image-loading threads: it touches no
// shared state.
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace pexamo {

inline constexpr const char* kSymbolImageProviderName = "symbol";

class SymbolImageProvider final : public QQuickImageProvider {
 public:
  SymbolImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The names that can be drawn.
  static QStringList symbolNames();
};

// Draws one symbol; a transparent image for an unknown name.
QImage drawSymbol(const QString& name, QSize size, const QColor& color,
                  const QColor& background = QColor());

}  // namespace pexamo
