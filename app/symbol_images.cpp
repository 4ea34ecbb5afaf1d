/*
 * Draws named symbols into fresh transparent images, for QML through requestImage() or directly
 * through drawSymbol(). requestImage() splits the id into name and query, settles the colours and
 * a positive size, and calls drawSymbol(), which scales the painter so that the helpers can work
 * in grid units. drawOnGrid() picks the helper by name, except for the preview tile, which
 * drawSymbol() handles itself. Each helper sets the pen and brush it needs, since two of them may
 * share one painter.
 */
#include "app/symbol_images.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrlQuery>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace pexamo {
namespace {

// Symbols are designed on a 24 × 24 grid and scaled to the size asked for.
constexpr qreal kGrid = 24.0;
constexpr int kDefaultSide = 64;
// Width and inset of the drag preview: a 60-point symbol with 16 points of
// padding on a tile with 10-point corners.
constexpr qreal kPreviewSymbol = 60.0;
constexpr qreal kPreviewPadding = 16.0;
constexpr qreal kPreviewRadius = 10.0;

// The width is in grid units, as the pen is scaled along with the painter: 1.8 becomes 4.8 pixels
// at 64 × 64.
QPen outline(const QColor& color, qreal width = 1.8) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// One path holds the outline, with its top right corner cut off, and the flap. On a page 14 wide
// the fold is 4.9, so the cut runs from 4.9 left of the corner to 4.9 below it. Nothing is filled,
// so overlapping pages show through each other.
void drawPage(QPainter& p, const QRectF& page, const QColor& color) {
  const qreal fold = page.width() * 0.35;
  QPainterPath path;
  path.moveTo(page.left(), page.top());
  path.lineTo(page.right() - fold, page.top());
  path.lineTo(page.right(), page.top() + fold);
  path.lineTo(page.right(), page.bottom());
  path.lineTo(page.left(), page.bottom());
  path.closeSubpath();
  path.moveTo(page.right() - fold, page.top());
  path.lineTo(page.right() - fold, page.top() + fold);
  path.lineTo(page.right(), page.top() + fold);
  p.setPen(outline(color));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void drawQRCode(QPainter& p, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const auto finder = [&](qreal x, qreal y) {
    QPainterPath ring;
    ring.addRect(x, y, 7, 7);
    // QPainterPath fills by the odd-even rule, so this inner square is a hole and leaves a frame
    // 1.2 thick.
    ring.addRect(x + 1.2, y + 1.2, 4.6, 4.6);
    p.drawPath(ring);
    p.drawRect(QRectF(x + 2.4, y + 2.4, 2.2, 2.2));
  };
  // The finders are 7 wide and start at 3 or 14, so the symbol spans 3 to 21 of the grid; the
  // loose modules below keep clear of them.
  finder(3, 3);
  finder(14, 3);
  finder(3, 14);
  for (const auto& [x, y] : {std::pair{14.0, 14.0},
                             {18.0, 14.0},
                             {16.0, 16.5},
                             {14.0, 19.0},
                             {19.0, 19.0},
                             {11.0, 3.5},
                             {11.0, 8.0},
                             {3.5, 11.0},
                             {8.0, 11.0},
                             {11.0, 11.0},
                             {11.0, 17.0},
                             {16.5, 11.0}}) {
    p.drawRect(QRectF(x, y, 2, 2));
  }
}

void drawCounterclockwiseArrow(QPainter& p, const QColor& color) {
  p.setPen(outline(color, 2.0));
  p.setBrush(Qt::NoBrush);
  const QPointF center(12, 13);
  const qreal radius = 8;
  // The circle runs anticlockwise from the upper left round to the top, where
  // the head points on along the way (Qt's angles grow anticlockwise).
  constexpr qreal kEnd = 100.0;
  constexpr qreal kSpan = 290.0;
  // drawArc() takes sixteenths of a degree. The start is -190, the same as 170, and the positive
  // span of 290 runs anticlockwise.
  p.drawArc(QRectF(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius),
            static_cast<int>((kEnd - kSpan) * 16), static_cast<int>(kSpan * 16));
  const qreal angle = qDegreesToRadians(kEnd);
  const QPointF end(center.x() + radius * std::cos(angle), center.y() - radius * std::sin(angle));
  const QPointF along(-std::sin(angle), -std::cos(angle));  // direction of travel
  const QPointF outward(std::cos(angle), -std::sin(angle));
  // The head reaches 3.2 ahead of the arc's end and 1.2 behind it, which hides the round cap of
  // the stroke.
  const QPointF tip = end + 3.2 * along;
  const QPointF base = end - 1.2 * along;
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPolygon(QPolygonF{tip, base + 3.4 * outward, base - 3.4 * outward});
}

void drawEllipsis(QPainter& p, const QColor& color) {
  p.setPen(outline(color, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  for (const qreal x : {7.0, 12.0, 17.0}) p.drawEllipse(QPointF(x, 12), 1.5, 1.5);
}

void drawGear(QPainter& p, const QPointF& center, qreal radius, const QColor& color) {
  p.save();
  p.translate(center);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  // Each bar crosses the centre and makes two teeth, so eight steps of 22.5 degrees, half a turn,
  // give sixteen.
  for (int i = 0; i < 8; ++i) {
    p.drawRect(QRectF(-radius * 0.22, -radius * 1.25, radius * 0.44, radius * 2.5));
    p.rotate(22.5);
  }
  p.drawEllipse(QPointF(0, 0), radius, radius);
  p.setBrush(Qt::transparent);
  // Clear mode erases to transparency, page lines under the hub included. It needs an image with
  // an alpha channel, and restore() ends it together with the translation.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.drawEllipse(QPointF(0, 0), radius * 0.42, radius * 0.42);
  p.restore();
}

void drawBookAndWrench(QPainter& p, const QColor& color) {
  p.setPen(outline(color));
  p.setBrush(Qt::NoBrush);
  QPainterPath book;
  book.moveTo(12, 6);
  book.cubicTo(9, 4, 5, 4, 2.5, 5);
  book.lineTo(2.5, 19);
  book.cubicTo(5, 18, 9, 18, 12, 20);
  book.cubicTo(15, 18, 19, 18, 21.5, 19);
  book.lineTo(21.5, 5);
  book.cubicTo(19, 4, 15, 4, 12, 6);
  book.lineTo(12, 20);
  p.drawPath(book);
  // A small wrench across the right page.
  p.setPen(outline(color, 1.6));
  p.drawLine(QPointF(14.5, 16), QPointF(18.5, 10.5));
  // The arc covers 250 degrees from 200 on, which leaves the jaw open at the upper left.
  p.drawArc(QRectF(17, 7.5, 3.5, 3.5), 200 * 16, 250 * 16);
}

void drawQuestionMark(QPainter& p, const QColor& color) {
  QFont font = p.font();
  // Set in pixels, not points, so that the font measures 18 grid units and follows the painter's
  // scale.
  font.setPixelSize(18);
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(color);
  p.drawText(QRectF(0, 0, kGrid, kGrid), Qt::AlignCenter, QStringLiteral("?"));
}

// Returns false, with nothing drawn, for a name it does not know. A new symbol needs a branch here
// and an entry in symbolNames().
bool drawOnGrid(QPainter& p, const QString& name, const QColor& color) {
  if (name == QLatin1String("qrcode")) {
    drawQRCode(p, color);
  } else if (name == QLatin1String("arrow.counterclockwise")) {
    drawCounterclockwiseArrow(p, color);
  } else if (name == QLatin1String("doc")) {
    drawPage(p, QRectF(5, 2.5, 14, 19), color);
  } else if (name == QLatin1String("doc.on.doc")) {
    drawPage(p, QRectF(8, 2, 12.5, 16), color);
    drawPage(p, QRectF(3.5, 6, 12.5, 16), color);
  } else if (name == QLatin1String("doc.badge.gearshape")) {
    drawPage(p, QRectF(3, 2.5, 13, 18), color);
    drawGear(p, QPointF(17.5, 17.5), 3.6, color);
  } else if (name == QLatin1String("book.and.wrench")) {
    drawBookAndWrench(p, color);
  } else if (name == QLatin1String("questionmark")) {
    drawQuestionMark(p, color);
  } else if (name == QLatin1String("ellipsis")) {
    drawEllipsis(p, color);
  } else {
    return false;
  }
  return true;
}

// Full decoding turns "%23ff0000" back into "#ff0000" before it is parsed. A missing or unreadable
// colour gives the fallback.
QColor colorArgument(const QUrlQuery& query, const QString& key, const QColor& fallback) {
  if (!query.hasQueryItem(key)) return fallback;
  const QColor color = QColor::fromString(query.queryItemValue(key, QUrl::FullyDecoded));
  return color.isValid() ? color : fallback;
}

}  // namespace

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QStringList SymbolImageProvider::symbolNames() {
  return {QStringLiteral("qrcode"),
          QStringLiteral("qrcode.preview"),
          QStringLiteral("arrow.counterclockwise"),
          QStringLiteral("doc"),
          QStringLiteral("doc.on.doc"),
          QStringLiteral("doc.badge.gearshape"),
          QStringLiteral("book.and.wrench"),
          QStringLiteral("questionmark"),
          QStringLiteral("ellipsis")};
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const qsizetype mark = id.indexOf(QLatin1Char('?'));
  const QString name = mark < 0 ? id : id.left(mark);
  const QUrlQuery query(mark < 0 ? QString() : id.mid(mark + 1));
  const QColor color = colorArgument(query, QStringLiteral("color"), Qt::black);
  const QColor background = colorArgument(query, QStringLiteral("background"), Qt::white);
  QSize target = requestedSize;
  // Without a requested size the preview comes out at its natural 60 + 2 × 16 = 92 pixels a side.
  if (name == QLatin1String("qrcode.preview") && !target.isValid()) {
    const int side = static_cast<int>(kPreviewSymbol + 2 * kPreviewPadding);
    target = QSize(side, side);
  }
  // A side that is missing or zero copies the other: (48, 0) gives 48 × 48, and (0, 0) gives 64 ×
  // 64.
  if (target.width() <= 0) target.setWidth(target.height() > 0 ? target.height() : kDefaultSide);
  if (target.height() <= 0) target.setHeight(target.width());
  const QImage image = drawSymbol(name, target, color, background);
  if (size) *size = image.size();
  return image;
}

QImage drawSymbol(const QString& name, QSize size, const QColor& color, const QColor& background) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // The pixels of a new QImage are uninitialised, so the fill has to come before any drawing.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (name == QLatin1String("qrcode.preview")) {
    const qreal side = kPreviewSymbol + 2 * kPreviewPadding;
    p.scale(size.width() / side, size.height() / side);
    p.setPen(Qt::NoPen);
    p.setBrush(background.isValid() ? background : QColor(Qt::white));
    p.drawRoundedRect(QRectF(0, 0, side, side), kPreviewRadius, kPreviewRadius);
    p.translate(kPreviewPadding, kPreviewPadding);
    // One grid unit is now 2.5 tile units, so the first finder, at 3, starts at 16 + 7.5 = 23.5.
    p.scale(kPreviewSymbol / kGrid, kPreviewSymbol / kGrid);
    drawQRCode(p, color);
    return image;
  }
  // Width and height scale separately, so a size that is not square stretches the symbol.
  p.scale(size.width() / kGrid, size.height() / kGrid);
  (void)drawOnGrid(p, name, color);  // an unknown name stays transparent
  return image;
}

}  // namespace pexamo
