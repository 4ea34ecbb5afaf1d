/*
 * Draws a QR code in two colours as a Qt Quick item. Changes to the text or the size re-evaluate
 * whether a code can be made, while colours and radius only ask for a repaint. Painting fetches
 * the mask for the window's pixel ratio from a one-entry cache, composes it with the two colours
 * and fills a rounded rectangle with the result. composedImage gives the same composition without
 * the rounding and without touching the cache.
 */
#include "app/qr_mask_item.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <cmath>

#include "app/qr_code_image.h"

namespace pexamo {

QRCodeMaskItem::QRCodeMaskItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void QRCodeMaskItem::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // Handlers of textChanged run before the availability is refreshed, so imageAvailable_ still
  // describes the previous text at that moment.
  emit textChanged();
  refreshAvailability();
  update();
}

void QRCodeMaskItem::setForegroundColor(const QColor& color) {
  if (foregroundColor_ == color) return;
  foregroundColor_ = color;
  emit foregroundColorChanged();
  // The mask does not depend on the colours, so the cached one stays valid and a repaint is
  // enough.
  update();
}

void QRCodeMaskItem::setBackgroundColor(const QColor& color) {
  if (backgroundColor_ == color) return;
  backgroundColor_ = color;
  emit backgroundColorChanged();
  update();
}

void QRCodeMaskItem::setCornerRadius(qreal radius) {
  if (qFuzzyCompare(cornerRadius_, radius)) return;
  cornerRadius_ = radius;
  emit cornerRadiusChanged();
  update();
}

void QRCodeMaskItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // A mere move keeps the mask's pixel size, so the availability cannot change.
  if (newGeometry.size() != oldGeometry.size()) refreshAvailability();
}

void QRCodeMaskItem::refreshAvailability() {
  // Asking at ratio 1 also fills the cache. It holds a single mask, so a paint at a ratio that
  // gives another pixel size replaces it.
  const bool available = !text_.isEmpty() && !maskAt(1.0).isNull();
  if (available == imageAvailable_) return;
  imageAvailable_ = available;
  emit imageAvailableChanged();
}

const QImage& QRCodeMaskItem::maskAt(qreal devicePixelRatio) {
  // The mask is made in device pixels: an item 200 wide at ratio 1.5 gets 300 columns.
  const QSize pixels(static_cast<int>(std::lround(width() * devicePixelRatio)),
                     static_cast<int>(std::lround(height() * devicePixelRatio)));
  if (maskText_ != text_ || maskPixels_ != pixels) {
    const QByteArray utf8 = text_.toUtf8();
    mask_ = text_.isEmpty() ? QImage()
                            : makeQRCodeImage(std::string_view(utf8.constData(), utf8.size()),
                                              pixels.width(), pixels.height());
    // The keys are stored even when the mask is null, so text that cannot be encoded is not tried
    // again until the text or the pixel size changes.
    maskText_ = text_;
    maskPixels_ = pixels;
  }
  // The reference is to the cache itself: a later call with another text or size changes the image
  // behind it.
  return mask_;
}

namespace {

// The fill where the mask is opaque (light modules and the quiet zone) over
// the foreground colour, which shows through on the dark modules.
QImage compose(const QImage& mask, const QColor& foreground, const QColor& background,
               qreal devicePixelRatio) {
  QImage fill(mask.size(), QImage::Format_ARGB32_Premultiplied);
  fill.fill(background);
  {
    QPainter masking(&fill);
    // DestinationIn multiplies the fill by the mask's alpha: it stays where the mask is opaque and
    // vanishes on the dark modules. A half-transparent background stays half-transparent, so the
    // foreground then shows through the light modules too.
    masking.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    masking.drawImage(0, 0, mask);
  }
  QImage composed(mask.size(), QImage::Format_ARGB32_Premultiplied);
  composed.fill(foreground);
  {
    // The inner blocks end each painter before its image is used further.
    QPainter over(&composed);
    over.drawImage(0, 0, fill);
  }
  // The ratio is set only after the drawing, which therefore works pixel for pixel.
  composed.setDevicePixelRatio(devicePixelRatio);
  return composed;
}

}  // namespace

QImage QRCodeMaskItem::composedImage(qreal devicePixelRatio) const {
  const QByteArray utf8 = text_.toUtf8();
  // This const method cannot call maskAt, which updates the cache, so it encodes the text anew on
  // each call.
  const QImage mask = text_.isEmpty()
                          ? QImage()
                          : makeQRCodeImage(std::string_view(utf8.constData(), utf8.size()),
                                            std::lround(width() * devicePixelRatio),
                                            std::lround(height() * devicePixelRatio));
  if (mask.isNull()) return QImage();
  return compose(mask, foregroundColor_, backgroundColor_, devicePixelRatio);
}

void QRCodeMaskItem::paint(QPainter* painter) {
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QImage& mask = maskAt(ratio);
  if (mask.isNull()) return;
  const QImage composed = compose(mask, foregroundColor_, backgroundColor_, ratio);
  // Rounded corners through a brush, so that the edge is antialiased (clip
  // paths are not).
  QBrush brush(composed);
  brush.setTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
  painter->setRenderHint(QPainter::Antialiasing);
  // Without a pen no outline is added around the filled shape.
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawRoundedRect(QRectF(0, 0, width(), height()), cornerRadius_, cornerRadius_);
}

}  // namespace pexamo
